#pragma once
// The one narrow interface between the application logic and the window system: the
// main loop, windows, monitors, the pointer, web views with their scheme handlers and
// hooks, menus, dialogs and handing files and links to the desktop. The GTK backend
// (gtk_backend.hpp) and the headless backend used by the tests (headless.hpp) sit
// behind it. Everything here is called on the main thread unless it says otherwise.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "events.hpp"
#include "page_text.hpp"
#include "quor_remote/error.hpp"

namespace quor_app::platform {

using WindowId = std::uint64_t;
using Clock = std::chrono::steady_clock;

struct Size {
  double w = 0;
  double h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One monitor: its origin in global logical points (top-left origin), its size in
// device pixels and its scale factor.
struct Monitor {
  Point origin;
  double px_w = 0;
  double px_h = 0;
  double scale = 1;
};

// ---- Events of the main loop ----

struct WaitReached {};                   // the time set in Control was reached
struct OtherWake {};                     // woke for another cause
struct WindowMoved { WindowId id = 0; };
struct WindowResized { WindowId id = 0; };
struct CloseRequested { WindowId id = 0; };
struct AllHandled {};                    // every pending event of one pass was handled
struct LoopDestroyed {};
struct Opened { std::vector<std::string> urls; };  // the desktop asks us to open these
// The desktop asks the application to quit: the standard Quit item or its shortcut, or
// a termination signal.
struct QuitRequested {};
// The window system has gone (the X server ended: a logout, a dropped ssh -X). Nothing
// of it may be touched any more, and the process ends once the handler returns.
struct DisplayLost {};

using Event = std::variant<WaitReached, OtherWake, WindowMoved, WindowResized, CloseRequested, UserEvent, AllHandled,
                           LoopDestroyed, Opened, QuitRequested, DisplayLost>;

// What the handler wants of the loop after an event: wait until a time, or exit.
struct Control {
  Clock::time_point wait_until = Clock::now();
  std::optional<int> exit_code;
};

using Handler = std::function<void(Event&&, Control&)>;

// ---- Windows ----

struct WindowSpec {
  std::string title;
  Size content;                       // logical points
  double min_height = 0;              // of the content; no minimum width
  std::optional<Point> position;      // logical points; none = the window system places it
  bool maximized = false;
  bool focused = true;                // takes the keyboard focus when shown
};

class Window {
 public:
  virtual ~Window() = default;
  virtual WindowId id() const = 0;
  virtual std::string title() const = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual double scale() const = 0;
  // Sizes in logical points: the whole frame with its decoration, and the content.
  virtual Size frame_size() const = 0;
  virtual Size content_size() const = 0;
  // The frame's outer position in device pixels; none when unknown.
  virtual std::optional<Point> outer_position_px() const = 0;
  // The content's origin on the screen in device pixels; none when unknown.
  virtual std::optional<Point> content_origin_px() const = 0;
  virtual bool minimized() const = 0;
  virtual bool maximized() const = 0;
  virtual bool fullscreen() const = 0;
  virtual bool visible() const = 0;
  // The window system has put its frame (the decoration) around the shown window, so
  // that frame_size() includes it.
  virtual bool framed() const { return true; }
  // The window has the keyboard focus.
  virtual bool active() const = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
};

// ---- Web views ----

struct SchemeRequest {
  std::string method;  // upper case as the engine gives it
  std::string url;     // the whole address, fragment removed by the engine
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

enum class LoadStage { Started, Finished };
enum class DropStage { Enter, Over, Leave, Drop };

// The web view's calls into the application, all on the main thread.
struct WebHooks {
  std::function<void(const std::string& page_url, PageText text)> on_ipc;
  std::function<bool(const std::string& url)> allow_navigation;
  std::function<void(const std::string& url)> on_new_window;  // always refused
  std::function<void(const std::string& url)> on_download;    // always refused
  std::function<void(LoadStage, const std::string& url)> on_page_load;
  // True when the application took the drop; false leaves it to the web view.
  std::function<bool(DropStage, const std::vector<std::filesystem::path>&)> on_drop;
  // The engine's process that showed the page ended without being asked to (the
  // system ran short of memory and ended it, or it crashed): the view shows nothing
  // until a page is loaded again.
  std::function<void()> on_process_ended;
};

struct WebViewSpec {
  std::vector<std::pair<std::string, SchemeHandler>> schemes;  // registered as secure
  std::string start_url;
  std::filesystem::path data_dir;
  std::string store_id;  // the persistent data store's identifier
  WebHooks hooks;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // None when the address cannot be read.
  virtual std::optional<std::string> url() const = 0;
  virtual void load(const std::string& url) = 0;
  // Runs a script in the page; `done`, when given, gets the result as text or the
  // failure, on the main thread, and never once this object is gone.
  virtual void eval(const std::string& script,
                    std::function<void(quor_remote::Result<std::string>)> done = nullptr) = 0;
  // A notice in the window itself, above the page (for when the page cannot show one),
  // with one button that calls `again`; it goes at the next load or when the button is
  // pressed.
  virtual void show_stopped(const std::string& text, const std::string& button, std::function<void()> again) = 0;
};

// ---- Menus ----

struct MenuItem {
  enum class Kind { Plain, Check, Separator, Submenu, Standard };
  Kind kind = Kind::Plain;
  std::string id;     // empty for items the application does not handle
  std::string text;   // for Standard: the standard item's name ("about", "quit", "undo", ...)
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;
};

// ---- Dialogs ----

struct Dialogs {
  virtual ~Dialogs() = default;
  // These four may be called from any thread but the main one: the dialog is shown
  // on the main thread and the caller waits for the answer. Each returns none, or
  // false, when the dialog was cancelled or the loop has ended.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& name) = 0;
  virtual bool confirm(const std::string& title, const std::string& message, const std::string& accept) = 0;
};

// ---- The backend ----

class Platform {
 public:
  virtual ~Platform() = default;

  // The channel of application events; its proxy may be copied to any thread.
  virtual Proxy proxy() = 0;
  // Every monitor, the primary one first.
  virtual std::vector<Monitor> monitors() const = 0;
  // The pointer's position on the screen in device pixels; none when unknown.
  virtual std::optional<Point> pointer_px() const = 0;

  // Dropping the last handle of a window closes it (and the web view in it).
  virtual quor_remote::Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
  virtual quor_remote::Result<std::shared_ptr<WebView>> create_webview(Window& window, WebViewSpec spec) = 0;

  // The menu bar; `on_item` gets the id of each chosen item, on the main thread.
  virtual quor_remote::Result<void> set_menu_bar(Window& window, const std::vector<MenuItem>& items) = 0;
  // Changes to the menu bar once it is set: the whole content of the submenu with the
  // id, and the text of the item with the id. An unknown id is an error.
  virtual quor_remote::Result<void> set_menu_items(std::string_view submenu_id, const std::vector<MenuItem>& items) = 0;
  virtual quor_remote::Result<void> set_menu_text(std::string_view item_id, const std::string& text) = 0;
  virtual void set_menu_callback(std::function<void(const std::string& id)> on_item) = 0;
  // A context menu of the window, at a logical position of its content, or at the
  // pointer when none is given. It stays alive until the next one is shown.
  virtual quor_remote::Result<void> show_context_menu(Window& window, const std::vector<MenuItem>& items,
                                                      std::optional<Point> at) = 0;

  // A modal error message with one OK button; returns when it is closed, or at once
  // when the application is asked to quit (a termination signal) before or while it
  // shows. Main thread, before or instead of the loop.
  virtual void error_dialog(const std::string& title, const std::string& message) = 0;
  // Waits on the main thread before the loop runs, the window system's events handled
  // meanwhile. True once the time has passed; false, as soon as it comes, when the
  // application is asked to quit (also when it was asked before the wait).
  virtual bool wait_unless_quit(std::chrono::milliseconds how_long) = 0;
  virtual Dialogs& dialogs() = 0;

  // The program and arguments that show a file in the file manager, or open an
  // address in the default browser.
  virtual std::vector<std::string> reveal_command(const std::filesystem::path& path) const = 0;
  virtual std::vector<std::string> browser_command(const std::string& url) const = 0;

  // Hands the main thread to the loop until the handler sets an exit code; returns it.
  virtual int run(Handler handler) = 0;
};

}  // namespace quor_app::platform
