#pragma once
// The desktop application's start-up and its main-thread event loop: the
// single-instance lock, the main window and web view, and the handler that every
// window-system event and every posted application event goes through.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appwin.hpp"
#include "assets.hpp"
#include "config.hpp"
#include "dialogs.hpp"
#include "filesync.hpp"
#include "host.hpp"
#include "menus.hpp"
#include "platform.hpp"
#include "update.hpp"

namespace quor_app::host {
class Bridge;
}

namespace quor_app::main {

// The folder runners as the loop sees them. The supervisor plugs in here; `Runners`
// itself has no folders (the tests that need none use it as it is).
class Runners {
 public:
  virtual ~Runners() = default;
  // Start-up hands over the bridge once it exists: the logins and the page messages.
  virtual void set_host(std::weak_ptr<host::Bridge> /*bridge*/) {}
  // The whole window title.
  virtual std::string title_suffix() { return "Malvora Quor"; }
  // The runner ids of the attached folders that have a runner, in list order.
  virtual std::vector<std::string> open_runner_ids() { return {}; }
  // Jobs that the folder runners are carrying out right now.
  virtual std::size_t running_jobs() { return 0; }
  virtual void quit_runners() {}
  virtual void stop_all_runners() {}
  // `kept_toast`: one of several folders opened at once (a login's); the toast saying it
  // opened stays with the others' instead of replacing them.
  virtual void spawn_open_folder(const std::string& /*path*/, quor_remote::Mode /*mode*/, bool /*focus*/,
                                 bool /*kept_toast*/) {}
  virtual void close_folder(std::uint64_t /*slot*/) {}
  virtual void set_folder_mode(std::uint64_t /*slot*/, quor_remote::Mode /*mode*/) {}
  virtual void repost_place() {}
  // The canonical paths of the running folders, in list order.
  virtual std::vector<std::filesystem::path> open_roots() { return {}; }
  // The rows of the File menu's folder list and of the place menu.
  virtual std::vector<menus::FolderItem> folder_items_snapshot() { return {}; }
  virtual std::vector<menus::FolderEntry> menu_folder_entries() { return {}; }
  // Starts the installed new version (the loop exits afterwards).
  virtual void relaunch(const std::string& path);
};

inline constexpr std::size_t kMaxPendingFolders = 4;
inline constexpr std::size_t kMaxReopened = 8;

// The loop's state; only handle_event touches it.
struct App {
  platform::Platform* platform = nullptr;
  std::shared_ptr<host::Host> host;
  Proxy proxy;
  std::shared_ptr<Runners> runners;
  std::optional<config::WindowGeometry> last_geometry;
  std::optional<config::WindowGeometry> saved_geometry;
  std::shared_ptr<platform::WebView> webview;
  std::vector<std::string> pending_folders;
  platform::Clock::time_point last_tick;
  std::optional<platform::Clock::time_point> geometry_changed_at;
  // A reload of the main page asked for later; any load of it meanwhile does instead.
  std::optional<platform::Clock::time_point> reload_at;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<std::atomic<bool>> dialog_open = std::make_shared<std::atomic<bool>>(false);
  platform::WindowId main_window_id = 0;
  std::shared_ptr<filesync::Sync> sync;
  DownloadFn download;
  bool settings_pending = false;
  bool reopened = false;
  // The main page has finished loading since it was last (re)loaded. Until then a toast
  // has no page to show in (the one being replaced would take it along), so it is held
  // in `held_toasts` (text, sticky) and shown once the page is there.
  bool page_loaded = false;
  struct HeldToast {
    std::string text;
    bool sticky = false;
    bool keep = false;
  };
  std::vector<HeldToast> held_toasts;
  // A warning that the toasts following it within its showing time do not wipe out:
  // they are shown below it.
  struct KeptToast {
    std::string text;
    platform::Clock::time_point until;
  };
  std::optional<KeptToast> kept_toast;
  // The toast last shown, while its time runs: a page that loads again meanwhile (a
  // reload, or a load that replaced the one it went to) shows it again.
  struct ShownToast {
    std::string text;
    bool sticky = false;
    platform::Clock::time_point until;
  };
  std::optional<ShownToast> last_toast;
  std::optional<update::Updater> updater;
  // The settings and update windows; dropping an entry closes its window.
  std::map<platform::WindowId, appwin::AppWindow> app_windows;
  std::optional<platform::WindowId> settings_window;
  // The menu bar was made, so its folder list and update item can be changed.
  bool menu_bar = false;
};

void handle_event(App& app, platform::Event&& event, platform::Control& control);

void post_folders(App& app);
std::string toast_script(std::string_view text, bool sticky);
bool page_is_ours(const platform::WebView& webview);
std::string escape_line_separators(std::string_view text);

// The descriptor of desktop.lock holding its exclusive lock, or the reason it was not
// taken (held by another instance, or the file could not be opened).
struct LockFailure {
  bool held_elsewhere = false;
  std::string reason;  // why the file could not be opened, when it was not held
};
std::expected<int, LockFailure> single_instance_lock(const std::filesystem::path& config_dir);

// The folder arguments: existing directories, not beginning with "-", made absolute.
std::vector<std::string> launch_folder(const std::vector<std::string>& args);
// The folders named by file URLs (no host, or "localhost").
std::vector<std::string> opened_folders(const std::vector<std::string>& urls);

// Writes the log line and shows the error dialog; the caller exits.
void fatal_dialog(platform::Platform& platform, const std::string& title, const std::string& message);

// Clears the web engines' debugging and sandbox variables.
void clear_engine_environment();

// Start-up as far as the loop: lock, window, web view, App. The exit status when
// start-up failed (the dialog was shown).
std::expected<App, int> start(platform::Platform& platform, const std::vector<std::string>& args,
                              const std::shared_ptr<Runners>& runners);

// Start-up, then the loop until the application quits.
int run(platform::Platform& platform, const std::vector<std::string>& args);

// The window system, or why there is none.
using OpenPlatform = std::function<quor_remote::Result<std::unique_ptr<platform::Platform>>()>;

// The whole program, as `main` runs it: the window system from `open`, then `run`. On
// every way out (a quit, a relaunch, a failed start, no display) the background work
// is stopped and waited for before this returns, so that `main` returns, and the
// static objects go, only once no thread can still use them.
int program(const std::vector<std::string>& args, const OpenPlatform& open);

}  // namespace quor_app::main
