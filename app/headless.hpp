#pragma once
// A backend without a display, for the tests: windows and web views are plain records
// the test sets and reads, the loop runs on the calling thread, dialogs answer from a
// script.
#include <deque>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"

namespace quor_app::headless {

class FakeWindow : public platform::Window {
 public:
  platform::WindowId win_id = 1;
  platform::WindowSpec spec;
  std::string title_text;
  double scale_factor = 1;
  platform::Size frame;
  platform::Size content;
  std::optional<platform::Point> outer_px;
  std::optional<platform::Point> origin_px;
  bool is_minimized = false, is_maximized = false, is_fullscreen = false, is_visible = true, is_active = true;
  bool is_framed = true;

  platform::WindowId id() const override { return win_id; }
  std::string title() const override { return title_text; }
  void set_title(std::string_view t) override { title_text = t; }
  double scale() const override { return scale_factor; }
  platform::Size frame_size() const override { return frame; }
  platform::Size content_size() const override { return content; }
  std::optional<platform::Point> outer_position_px() const override { return outer_px; }
  std::optional<platform::Point> content_origin_px() const override { return origin_px; }
  bool minimized() const override { return is_minimized; }
  bool maximized() const override { return is_maximized; }
  bool fullscreen() const override { return is_fullscreen; }
  bool visible() const override { return is_visible; }
  bool framed() const override { return is_framed; }
  bool active() const override { return is_active; }
  void hide() override { is_visible = false; }
  void focus() override { is_active = true; }
};

class FakeWebView : public platform::WebView {
 public:
  platform::WebViewSpec spec;
  std::optional<std::string> current;
  std::vector<std::string> loads;
  std::vector<std::string> scripts;

  std::optional<std::string> url() const override { return current; }
  void load(const std::string& url) override {
    loads.push_back(url);
    current = url;
    stopped.reset();
  }
  // The notice above the page, while it shows: its text, its button and what it does.
  struct Stopped {
    std::string text, button;
    std::function<void()> again;
  };
  std::optional<Stopped> stopped;
  void show_stopped(const std::string& text, const std::string& button, std::function<void()> again) override {
    stopped = Stopped{text, button, std::move(again)};
  }
  void eval(const std::string& script, std::function<void(quor_remote::Result<std::string>)> done) override {
    scripts.push_back(script);
    if (done) done(std::string());
  }
  // A request of one of the registered schemes, as the engine would make it.
  platform::SchemeResponse request(const std::string& method, const std::string& url) const;
};

class HeadlessDialogs : public platform::Dialogs {
 public:
  std::optional<std::filesystem::path> folder;
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return folder; }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&) override { return std::nullopt; }
  bool confirm(const std::string&, const std::string&, const std::string&) override { return false; }
};

class HeadlessPlatform : public platform::Platform {
 public:
  HeadlessPlatform();

  std::vector<platform::Monitor> monitor_list{{{0, 0}, 1920, 1080, 1}};
  std::optional<platform::Point> pointer;
  std::shared_ptr<FakeWindow> last_window;
  std::shared_ptr<FakeWebView> last_webview;
  // Every window made, in order; a window the application let go has expired.
  std::vector<std::weak_ptr<FakeWindow>> windows;
  std::vector<std::shared_ptr<FakeWebView>> webviews;
  std::vector<std::pair<std::string, std::string>> error_dialogs;
  std::optional<std::string> fail_window;
  // Like a window manager that frames a new window only after it was shown: windows
  // start without their 28-point title bar until the test frames them.
  bool frame_later = false;
  HeadlessDialogs dialog_answers;
  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();

  Proxy proxy() override { return Proxy(channel); }
  std::vector<platform::Monitor> monitors() const override { return monitor_list; }
  std::optional<platform::Point> pointer_px() const override { return pointer; }
  quor_remote::Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowSpec& spec) override;
  quor_remote::Result<std::shared_ptr<platform::WebView>> create_webview(platform::Window& window,
                                                                         platform::WebViewSpec spec) override;
  quor_remote::Result<void> set_menu_bar(platform::Window&, const std::vector<platform::MenuItem>& items) override {
    menu_bar = items;
    return {};
  }
  quor_remote::Result<void> set_menu_items(std::string_view submenu_id,
                                           const std::vector<platform::MenuItem>& items) override;
  quor_remote::Result<void> set_menu_text(std::string_view item_id, const std::string& text) override;
  void set_menu_callback(std::function<void(const std::string&)> f) override { on_menu = std::move(f); }
  quor_remote::Result<void> show_context_menu(platform::Window&, const std::vector<platform::MenuItem>& items,
                                              std::optional<platform::Point> at) override {
    if (fail_context_menu) return quor_remote::fail(*fail_context_menu);
    context_menu = items;
    context_at = at;
    return {};
  }
  void error_dialog(const std::string& title, const std::string& message) override {
    error_dialogs.emplace_back(title, message);
  }
  // Start-up's waits are written down, not waited; a quit comes during the wait of
  // `quit_in_wait` (counted from 0) when it is set.
  std::vector<std::chrono::milliseconds> waits;
  std::optional<std::size_t> quit_in_wait;
  bool wait_unless_quit(std::chrono::milliseconds how_long) override {
    waits.push_back(how_long);
    return !quit_in_wait || waits.size() <= *quit_in_wait;
  }
  platform::Dialogs& dialogs() override { return dialog_answers; }
  std::vector<std::string> reveal_command(const std::filesystem::path& path) const override {
    return {"true", path.string()};
  }
  std::vector<std::string> browser_command(const std::string& url) const override { return {"true", url}; }
  // Runs the loop on this thread: posted events in order, each pass followed by
  // AllHandled, and WaitReached when the wait runs out.
  int run(platform::Handler handler) override;

  std::function<void(const std::string&)> on_menu;
  std::vector<platform::MenuItem> menu_bar;  // the last one set, with the changes since
  std::optional<std::vector<platform::MenuItem>> context_menu;  // the last one shown
  std::optional<platform::Point> context_at;
  std::optional<std::string> fail_context_menu;

 private:
  platform::WindowId next_id_ = 0;
};

}  // namespace quor_app::headless
