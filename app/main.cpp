#include "main.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "quor_runner/os.hpp"
#include "quor_sys/background.hpp"
#include "quor_runner/shellenv.hpp"
#include "quor_remote/host.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "gitlogin.hpp"
#include "host_bridge.hpp"
#include "menus.hpp"
#include "open.hpp"
#include "runners.hpp"
#include "quor_runner/update.hpp"
#include "update.hpp"
#include "webview.hpp"
#include "window.hpp"

namespace quor_app::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Malvora Quor";
constexpr const char* kPageStopped =
    "화면을 그리던 프로세스가 거듭 끝나 화면이 멈췄습니다. 폴더의 작업은 그대로 계속됩니다. 화면을 다시 띄우려면 "
    "「다시 띄우기」를 누르거나 앱을 다시 시작하십시오.";
constexpr const char* kPageAgain = "다시 띄우기";
constexpr const char* kAlreadyRunning = "Malvora Quor 데스크톱 앱이 이미 실행 중입니다. 열려 있는 창을 사용하십시오.";

void log(std::string_view line) { std::cerr << "quor-desktop: " << line << "\n"; }

void load_main_page(App& app) {
  app.page_loaded = false;
  app.reload_at.reset();
  app.webview->load(assets::main_page());
}

// Enough for every toast of a start; a page that never loads does not make the list grow.
constexpr std::size_t kMaxHeldToasts = 8;

// How long a toast shows (the toast script hides it after 9 seconds).
constexpr auto kToastShown = std::chrono::seconds(9);

// Holds a toast until the page is there. When the list is full the oldest ordinary
// toast makes room: a kept warning or failure, or a sticky one, is never the one to go
// (a list of those only takes the newcomer into its last).
void hold_toast(App& app, std::string text, bool sticky, bool keep) {
  auto& held = app.held_toasts;
  if (held.size() >= kMaxHeldToasts) {
    auto oldest = std::ranges::find_if(held, [](const App::HeldToast& h) { return !h.keep && !h.sticky; });
    if (oldest == held.end()) {
      held.back().text += "\n" + text;
      held.back().sticky = held.back().sticky || sticky;
      return;
    }
    held.erase(oldest);
  }
  held.push_back({std::move(text), sticky, keep});
}

// `keep`: a warning that must stay readable; toasts that come while it shows go below it.
// A document that is not ours (a load that ended with no address, replaced by the one
// that follows) never gets it either: it waits, like one sent while the page loads.
void show_toast(App& app, std::string text, bool sticky, bool keep = false) {
  if (!app.page_loaded || !page_is_ours(*app.webview)) {
    hold_toast(app, std::move(text), sticky, keep);
    return;
  }
  auto now = platform::Clock::now();
  // A kept one that still shows stays above whatever comes, another kept one included.
  bool kept_showing = app.kept_toast && now < app.kept_toast->until;
  if (kept_showing && !text.starts_with(app.kept_toast->text)) text = app.kept_toast->text + "\n" + text;
  if (keep) {
    app.kept_toast = App::KeptToast{text, now + kToastShown};
  } else if (kept_showing) {
    app.kept_toast->until = now + kToastShown;
  }
  app.webview->eval(toast_script(text, sticky));
  app.last_toast = App::ShownToast{std::move(text), sticky, now + kToastShown};
}

// The toasts held while the page loaded, as one: each would replace the one before it,
// and the first may be the one that matters (a changed permission mode). With none
// held, the toast whose time still runs comes back on the page that replaced its own.
void show_held_toasts(App& app) {
  if (app.held_toasts.empty()) {
    if (app.last_toast && platform::Clock::now() < app.last_toast->until && page_is_ours(*app.webview))
      app.webview->eval(toast_script(app.last_toast->text, app.last_toast->sticky));
    return;
  }
  std::string text, kept;
  bool sticky = false;
  for (auto& held : std::exchange(app.held_toasts, {})) {
    if (held.keep) {
      kept += (kept.empty() ? "" : "\n") + held.text;
      continue;
    }
    text += (text.empty() ? "" : "\n") + held.text;
    sticky = sticky || held.sticky;
  }
  if (!kept.empty()) show_toast(app, kept, sticky && text.empty(), true);
  if (!text.empty()) show_toast(app, std::move(text), sticky);
}

// Asks the user on a thread of its own (the dialog waits for the main loop); a main
// window without the keyboard focus is refused at once, so no offer pops up unseen.
void confirm_git_login(App& app, const std::shared_ptr<gitlogin::LoginRequest>& request) {
  if (!request) return;
  if (!app.window || !app.window->active() || app.platform == nullptr) {
    gitlogin::answer(request, false);
    return;
  }
  auto* platform = app.platform;
  try {
    std::thread([platform, request] {
      bool yes = platform->dialogs().confirm("이 PC의 Git 로그인을 사용하시겠습니까?", request->dialog, "사용");
      gitlogin::answer(request, yes);
    }).detach();
  } catch (const std::system_error&) {
    gitlogin::answer(request, false);
  }
}

// `close_windows`: the app windows go first (closing the main window, relaunching);
// the File menu's quit leaves them to the end of the process.
void quit_sequence(App& app, platform::Control& control, const std::optional<std::string>& relaunch,
                   bool close_windows) {
  window::save_window_geometry(*app.window, app.last_geometry, app.saved_geometry);
  app.window->hide();
  if (close_windows) {
    app.app_windows.clear();
    app.settings_window.reset();
  }
  // A runner still starting may wait for the login shell's environment: a slow profile
  // must not hold the quit.
  quor_runner::shellenv::stop_probe();
  app.runners->quit_runners();
  app.host->shutdown();
  if (relaunch) app.runners->relaunch(*relaunch);
  control.exit_code = 0;
}

void periodic(App& app) {
  auto now = platform::Clock::now();
  if (app.geometry_changed_at && now - *app.geometry_changed_at >= 1s) {
    app.geometry_changed_at.reset();
    window::save_window_geometry(*app.window, app.last_geometry, app.saved_geometry);
  }
  if (app.reload_at && now >= *app.reload_at) load_main_page(app);
  if (now - app.last_tick < 1s) return;
  app.last_tick = now;
  auto title = app.runners->title_suffix();
  if (title != app.window->title()) app.window->set_title(title);
  auto url = app.webview->url();
  if (url && !url->empty() && !assets::is_page_url(*url)) {
    log("문서 주소가 우리 화면이 아니라 다시 띄웁니다: " + assets::short_url(*url));
    load_main_page(app);
  }
}

// A folder dialog on a thread of its own: the dialog itself runs on the main thread,
// this thread waits for it and posts the chosen folder.
void start_folder_dialog(App& app, std::string title) {
  if (app.dialog_open->exchange(true)) return;
  std::thread([dialogs = &app.platform->dialogs(), flag = app.dialog_open, proxy = app.proxy, title] {
    auto chosen = dialogs->pick_folder(title);
    // The flag drops only once the post (and its wake of the loop) is over, so that
    // whoever waits for it knows this thread no longer touches the loop.
    if (chosen) proxy.post(UserEvent::OpenFolder{chosen->string()});
    flag->store(false);
  }).detach();
}

// The synced folders: the page's "filesync" messages through the bridge, and a run of
// every folder of the current server each 45 seconds.
std::shared_ptr<filesync::Sync> start_sync(const std::shared_ptr<host::Bridge>& bridge, platform::Platform& platform,
                                           Proxy proxy) {
  std::weak_ptr<host::Bridge> weak = bridge;
  filesync::Env env;
  env.config_dir = quor_runner::os::config_dir();
  env.session = [weak]() -> std::expected<host::Session, std::string> {
    auto b = weak.lock();
    if (!b) return std::unexpected(std::string("먼저 로그인하십시오."));
    return b->session_or_error();
  };
  env.post = [weak](const nlohmann::json& message) {
    if (auto b = weak.lock()) b->post(b->generation(), message);
  };
  env.send = [proxy](UserEvent event) { proxy.post(std::move(event)); };
  env.reveal = [p = &platform](const fs::path& path) { return open::reveal(p->reveal_command(path), path); };
  auto sync = filesync::Sync::create(std::move(env));
  bridge->set_filesync([sync](const nlohmann::json& message) { sync->on_message(message); });
  sync->start_scheduler([](std::chrono::seconds period) {
    std::this_thread::sleep_for(period);
    return true;
  });
  return sync;
}

// ---- The settings and update windows ----

constexpr const char* kUpdateWindowTitle = "Malvora Quor 업데이트";

void open_settings(App& app) {
  if (app.settings_window)
    if (auto it = app.app_windows.find(*app.settings_window); it != app.app_windows.end()) {
      it->second.window->focus();
      return;
    }
  auto made = appwin::open_window(*app.platform, app.proxy, appwin::kSettings, "Malvora Quor 설정", {620, 720}, true);
  if (!made) {
    app.proxy.post(UserEvent::Toast{"설정 창을 띄우지 못했습니다: " + made.error(), true});
    return;
  }
  auto id = made->window->id();
  app.app_windows.insert_or_assign(id, std::move(*made));
  app.settings_window = id;
}

void show_update(App& app, bool focus) {
  for (auto& [id, w] : app.app_windows) {
    if (w.kind != appwin::kUpdate) continue;
    if (auto data = app.updater->window_data()) appwin::push(w, *data);
    if (focus) w.window->focus();
    return;
  }
  // The new page's "ready" brings the data.
  auto made = appwin::open_window(*app.platform, app.proxy, appwin::kUpdate, kUpdateWindowTitle, {560, 480}, focus);
  if (!made) {
    app.proxy.post(UserEvent::Toast{"업데이트 안내 창을 띄우지 못했습니다: " + made.error(), true});
    return;
  }
  auto id = made->window->id();
  app.app_windows.insert_or_assign(id, std::move(*made));
}

void close_app_window(App& app, platform::WindowId id) {
  app.app_windows.erase(id);
  if (app.settings_window == id) app.settings_window.reset();
}

void on_update_page(App& app, platform::WindowId id, const nlohmann::json& message) {
  if (message.contains("ready")) {
    if (auto data = app.updater->window_data()) appwin::push(app.app_windows.at(id), *data);
    return;
  }
  auto action = message.find("do");
  if (action == message.end() || !action->is_string()) return;
  const auto& what = action->get_ref<const std::string&>();
  if (what == "now") {
    app.updater->install_now();
    close_app_window(app, id);
  } else if (what == "page") {
    app.updater->open_page("/site/download");
    close_app_window(app, id);
  } else if (what == "changes") {
    app.updater->open_page("/site/updates");
  } else if (what == "later") {
    close_app_window(app, id);
  }
}

void on_settings_page(App& app, platform::WindowId id, const nlohmann::json& message) {
  if (message.contains("ready")) {
    appwin::push(app.app_windows.at(id), appwin::settings_data(app.host->config_snapshot()));
  } else if (message.contains("close")) {
    close_app_window(app, id);
  } else if (message.contains("save")) {
    auto in_force = app.host->config_snapshot();
    if (auto failed = appwin::save_settings(message["save"], in_force)) {
      appwin::push(app.app_windows.at(id), *failed);
      return;
    }
    close_app_window(app, id);
    app.host->check_session();
    load_main_page(app);
    // Held until the reloaded page is there; shown now, it would go with the old page.
    show_toast(app, "설정을 저장했습니다.", false);
  }
}

// Only the window's own page is heard; anything else, or a window already closed, is
// dropped without a trace.
void on_app_window_message(App& app, const UserEvent::AppWindowMessage& m) {
  auto it = app.app_windows.find(m.window);
  if (it == app.app_windows.end() || !appwin::is_own_page(it->second.kind, m.url)) return;
  auto message = quor_remote::parse_json(m.text).value_or(nlohmann::json());
  if (message.is_discarded() || !message.is_object()) return;
  if (it->second.kind == appwin::kUpdate)
    on_update_page(app, m.window, message);
  else
    on_settings_page(app, m.window, message);
}

// ---- Menus ----

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void on_menu(App& app, const std::string& id, platform::Control& control) {
  auto command = menus::parse_command(id);
  if (!command) return;
  namespace c = menus::command;
  std::visit(Overloaded{
                 [&](const c::Attach&) { start_folder_dialog(app, "열 폴더 선택"); },
                 [&](const c::Close& e) { app.runners->close_folder(e.slot); },
                 [&](const c::Settings&) { open_settings(app); },
                 [&](const c::Update&) { app.updater->check_now(); },
                 [&](const c::Logout&) {
                   app.host->logout();
                   load_main_page(app);
                 },
                 [&](const c::Quit&) { quit_sequence(app, control, std::nullopt, false); },
                 [&](const c::Vm&) {
                   host::post(app.proxy, app.host->generation(), {{"type", "place"}, {"vm", true}});
                 },
                 [&](const c::Slot& e) {
                   for (const auto& entry : app.runners->menu_folder_entries())
                     if (entry.slot == e.slot) {
                       host::post(app.proxy, app.host->generation(),
                                  {{"type", "place"}, {"runner", entry.runner_id}});
                       return;
                     }
                 },
                 [&](const c::Recent& e) {
                   auto session = app.host->session();
                   if (!session) return;
                   for (const auto& r : config::recent_folders_for(session->server, session->user))
                     if (menus::recent_id(r.folder) == e.id) {
                       app.runners->spawn_open_folder(
                           r.folder, quor_remote::Mode::parse(r.mode).value_or(quor_remote::Mode::Auto), true, false);
                       return;
                     }
                 },
                 [&](const c::SetMode& e) { app.runners->set_folder_mode(e.slot, e.mode); },
             },
             *command);
}

void on_place_menu(App& app, const std::shared_ptr<const nlohmann::json>& value) {
  if (!value || !app.window->active()) return;
  bool inside = window::pointer_in_window(*app.window, app.platform->pointer_px());
  if (quor_remote::host::menu_request(*value)) {
    start_folder_dialog(app, "열 폴더 선택");
    return;
  }
  std::string current;
  if (auto it = value->find("current"); value->is_object() && it != value->end() && it->is_string())
    current = it->get<std::string>();
  std::vector<config::RecentFolder> recent;
  if (auto session = app.host->session(); session && inside)
    recent = config::recent_folders_for(session->server, session->user);
  auto items = menus::build_place_menu(app.runners->menu_folder_entries(), recent, current);
  std::optional<platform::Point> at;
  if (!inside) {
    auto size = window::window_inner_size(*app.window);
    at = platform::Point{size.w / 2, size.h / 2};
  }
  if (auto shown = app.platform->show_context_menu(*app.window, items, at); !shown)
    log("작업 환경 메뉴를 만들지 못했습니다: " + shown.error().message());
}

void on_logged_in(App& app) {
  app.updater->start_checker();
  auto cfg = app.host->config_snapshot();
  if (cfg.mode_migrated && cfg.address()) {
    // Kept in view: the folders that open next say so in toasts of their own, and the
    // user must not miss that commands now run without asking.
    if (config::save(cfg.server_text, cfg.insecure_http, cfg.mode, cfg.editor, cfg.reopen))
      show_toast(app,
                 "실행 권한의 기본이 전체 자동 실행으로 바뀌어, 예전 기본이던 실행 전 승인을 전체 자동 실행으로 "
                 "옮겼습니다. 명령을 묻지 않고 실행합니다. 설정에서 바꿀 수 있습니다.",
                 false, true);
  }
  cfg = app.host->config_snapshot();
  auto taken = std::exchange(app.pending_folders, {});
  // The folders a login opens say so together: each toast stays with the others.
  for (const auto& path : taken) app.runners->spawn_open_folder(path, cfg.mode, true, true);
  if (!app.reopened) {
    app.reopened = true;
    auto session = app.host->session();
    if (cfg.reopen && session) {
      std::vector<std::string> shown;
      for (const auto& p : taken) {
        std::error_code ec;
        auto canon = fs::canonical(p, ec);
        shown.push_back(quor_runner::os::show_path(ec ? fs::path(p) : canon));
      }
      std::size_t opened = 0;
      for (const auto& r : config::recent_folders_for(session->server, session->user)) {
        if (opened == kMaxReopened) break;
        if (!r.open || std::find(shown.begin(), shown.end(), r.folder) != shown.end()) continue;
        app.runners->spawn_open_folder(r.folder, quor_remote::Mode::parse(r.mode).value_or(quor_remote::Mode::Auto),
                                       false, true);
        ++opened;
      }
    }
  }
  post_folders(app);
}

void on_user_event(App& app, UserEvent&& event, platform::Control& control) {
  std::visit(
      [&]<class E>(E& e) {
        using T = UserEvent;
        if constexpr (std::is_same_v<E, T::PostToPage>) {
          if (e.generation == app.host->generation() && page_is_ours(*app.webview))
            app.webview->eval("window.postMessage(" + escape_line_separators(e.json) + ", '*')");
        } else if constexpr (std::is_same_v<E, T::Toast>) {
          show_toast(app, std::move(e.text), false, e.keep);
        } else if constexpr (std::is_same_v<E, T::StickyToast>) {
          show_toast(app, std::move(e.text), true);
        } else if constexpr (std::is_same_v<E, T::PageStopped>) {
          app.webview->show_stopped(kPageStopped, kPageAgain, [proxy = app.proxy] { proxy.post(UserEvent::ReloadPage{}); });
        } else if constexpr (std::is_same_v<E, T::ReloadPage>) {
          if (e.after > 0ms)
            app.reload_at = platform::Clock::now() + e.after;
          else
            load_main_page(app);
        } else if constexpr (std::is_same_v<E, T::FoldersChanged>) {
          app.window->set_title(app.runners->title_suffix());
          if (app.menu_bar)
            (void)app.platform->set_menu_items("detach", menus::build_folder_items(app.runners->folder_items_snapshot()));
          post_folders(app);
        } else if constexpr (std::is_same_v<E, T::LoggedOut>) {
          app.runners->stop_all_runners();
          app.reopened = false;
        } else if constexpr (std::is_same_v<E, T::ShowNotice>) {
          if (auto text = app.host->take_notice()) app.proxy.post(UserEvent::Toast{*text});
        } else if constexpr (std::is_same_v<E, T::Menu>) {
          on_menu(app, e.id, control);
        } else if constexpr (std::is_same_v<E, T::OpenFolder>) {
          if (!app.host->session()) {
            if (app.pending_folders.size() >= kMaxPendingFolders) return;
            app.pending_folders.push_back(e.path);
            app.proxy.post(UserEvent::Toast{"로그인하면 그 폴더를 엽니다."});
          } else {
            app.runners->spawn_open_folder(e.path, app.host->config_snapshot().mode, true, false);
          }
        } else if constexpr (std::is_same_v<E, T::PageLoaded>) {
          if (app.settings_pending) {
            app.settings_pending = false;
            app.proxy.post(UserEvent::Menu{"settings"});
          }
          app.page_loaded = true;
          show_held_toasts(app);
          post_folders(app);
          app.runners->repost_place();
        } else if constexpr (std::is_same_v<E, T::LoggedIn>) {
          on_logged_in(app);
        } else if constexpr (std::is_same_v<E, T::Relaunch>) {
          quit_sequence(app, control, e.path, true);
        } else if constexpr (std::is_same_v<E, T::AppWindowMessage>) {
          on_app_window_message(app, e);
        } else if constexpr (std::is_same_v<E, T::PlaceMenu>) {
          on_place_menu(app, e.value);
        } else if constexpr (std::is_same_v<E, T::UpdateMenuText>) {
          if (app.menu_bar) (void)app.platform->set_menu_text("update", e.text);
        } else if constexpr (std::is_same_v<E, T::ShowUpdate>) {
          show_update(app, e.focus);
        } else if constexpr (std::is_same_v<E, T::OpenFile>) {
          platform::Platform* platform = app.platform;
          open_file_thread({app.runners->open_roots(), e.path, e.line, app.host->config_snapshot().editor,
                            [platform](const fs::path& p) { return platform->reveal_command(p); }, app.proxy});
        } else if constexpr (std::is_same_v<E, T::OpenWeb>) {
          open_web_thread(app.proxy, app.platform->browser_command(e.url), e.url);
        } else if constexpr (std::is_same_v<E, T::PickSyncFolder>) {
          if (!app.sync) return;
          pick_sync_folder(app.platform->dialogs(), app.dialog_open,
                           [sync = app.sync, ns = static_cast<std::int64_t>(e.ns), ro = e.read_only](const fs::path& f) {
                             sync->folder_picked(ns, f, ro);
                           });
        } else if constexpr (std::is_same_v<E, T::Download>) {
          if (app.download) save_download(app.platform->dialogs(), app.proxy, app.download, e.path, e.name);
        } else if constexpr (std::is_same_v<E, T::ConfirmGitLogin>) {
          confirm_git_login(app, e.request);
        } else {
          static_assert(std::is_same_v<E, void>, "every application event has its handling");
        }
      },
      event.value);
}

}  // namespace

void Runners::relaunch(const std::string& path) { update::relaunch(path); }

std::string escape_line_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string toast_script(std::string_view text, bool sticky) {
  std::string lit = escape_line_separators(nlohmann::json(quor_remote::unicode::lossy(text)).dump());
  return "(function(){var t=document.getElementById('toast');if(!t)return;clearTimeout(window.quorToast);t.textContent=" +
         lit + ";t.className='toast';t.hidden=false;if(" + (sticky ? "true" : "false") +
         "){var b=document.createElement('button');b.type='button';b.className='btn btn-sm';b.textContent='닫기';b."
         "onclick=function(){t.hidden=true;};t.append(' ',b);}else{window.quorToast=setTimeout(function(){t.hidden=true;"
         "},9000);}})()";
}

bool page_is_ours(const platform::WebView& webview) {
  auto url = webview.url();
  return url && assets::is_page_url(*url);
}

void post_folders(App& app) {
  // "items" is what the page lists: every folder with its state and, once its runner
  // is there, the runner and the mode.
  auto entries = app.runners->menu_folder_entries();
  std::vector<std::string> open;
  for (const auto& e : entries) open.push_back(e.runner_id);
  auto items = nlohmann::json::array();
  for (const auto& item : app.runners->folder_items_snapshot()) {
    nlohmann::json row = {{"slot", item.slot},
                          {"path", quor_remote::visible(menus::home_short(item.path))},
                          {"state", item.state == menus::SlotState::Connecting ? "connecting"
                                    : item.state == menus::SlotState::Running  ? "attached"
                                                                               : "stopped"}};
    for (const auto& e : entries)
      if (e.slot == item.slot) {
        row["runner"] = e.runner_id;
        row["mode"] = std::string(e.mode.name());
      }
    items.push_back(std::move(row));
  }
  host::post(app.proxy, app.host->generation(),
             {{"type", "folders"}, {"open", std::move(open)}, {"items", std::move(items)}});
}

void handle_event(App& app, platform::Event&& event, platform::Control& control) {
  control.wait_until = platform::Clock::now() + 1s;
  std::visit(
      [&]<class E>(E& e) {
        if constexpr (std::is_same_v<E, platform::WaitReached> || std::is_same_v<E, platform::AllHandled>) {
          periodic(app);
        } else if constexpr (std::is_same_v<E, platform::WindowMoved> || std::is_same_v<E, platform::WindowResized>) {
          if (e.id == app.main_window_id) app.geometry_changed_at = platform::Clock::now();
        } else if constexpr (std::is_same_v<E, platform::CloseRequested>) {
          if (e.id == app.main_window_id)
            quit_sequence(app, control, std::nullopt, true);
          else
            close_app_window(app, e.id);
        } else if constexpr (std::is_same_v<E, UserEvent>) {
          on_user_event(app, std::move(e), control);
        } else if constexpr (std::is_same_v<E, platform::LoopDestroyed>) {
          window::save_window_geometry(*app.window, app.last_geometry, app.saved_geometry);
        } else if constexpr (std::is_same_v<E, platform::Opened>) {
          for (auto& path : opened_folders(e.urls)) app.proxy.post(UserEvent::OpenFolder{path});
        } else if constexpr (std::is_same_v<E, platform::QuitRequested>) {
          // However the user asks, quitting ends the folders' runners the same way.
          if (!control.exit_code) quit_sequence(app, control, std::nullopt, false);
        } else if constexpr (std::is_same_v<E, platform::DisplayLost>) {
          // The quit sequence less what needs the window system: no geometry to save, no
          // window to hide or close.
          if (!control.exit_code) {
            quor_runner::shellenv::stop_probe();
            app.runners->quit_runners();
            app.host->shutdown();
            control.exit_code = 0;
          }
        }
      },
      event);
}

std::expected<int, LockFailure> single_instance_lock(const fs::path& config_dir) {
  // Private before anything goes in it; a failure shows in the open below.
  (void)quor_runner::os::make_private_dir(config_dir);
  auto path = config_dir / "desktop.lock";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(LockFailure{false, std::strerror(errno)});
  // One an older version made took the umask's mode.
  (void)::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(LockFailure{true, {}});
    return std::unexpected(LockFailure{false, std::strerror(err)});
  }
  return fd;
}

namespace {

std::optional<std::string> folder_arg(const std::string& text) {
  if (text.starts_with("-")) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(text, ec)) return std::nullopt;
  auto abs = fs::absolute(text, ec);
  return ec ? text : abs.string();
}

// The path of a file URL with no host or the host "localhost", percent-decoded.
std::optional<std::string> file_url_path(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.size() < scheme.size() || quor_remote::unicode::ascii_lower(url.substr(0, scheme.size())) != scheme)
    return std::nullopt;
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = url.substr(0, slash);
  if (!host.empty() && quor_remote::unicode::ascii_lower(host) != "localhost") return std::nullopt;
  url.remove_prefix(slash);
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> launch_folder(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (auto f = folder_arg(quor_remote::unicode::lossy(args[i]))) out.push_back(*f);
  return out;
}

std::vector<std::string> opened_folders(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls)
    if (auto path = file_url_path(url))
      if (auto f = folder_arg(*path)) out.push_back(*f);
  return out;
}

void fatal_dialog(platform::Platform& platform, const std::string& title, const std::string& message) {
  log(message);
  platform.error_dialog(title, message);
}

void clear_engine_environment() {
  for (const char* name :
       {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_PIPE",
        "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_USER_DATA_FOLDER",
        "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", "GTK_DEBUG", "GOBJECT_DEBUG",
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_FORCE_SANDBOX"})
    ::unsetenv(name);
}

std::expected<App, int> start(platform::Platform& platform, const std::vector<std::string>& args,
                              const std::shared_ptr<Runners>& runners) {
  clear_engine_environment();
  bool after_update = std::find(args.begin(), args.end(), "--after-update") != args.end();

  auto dir = quor_runner::os::config_dir();
  auto lock = single_instance_lock(dir);
  // A signal during the wait ends it, as it ends the dialog below.
  for (int i = 0; !lock && after_update && i < 60 && platform.wait_unless_quit(500ms); ++i)
    lock = single_instance_lock(dir);
  if (!lock) {
    std::string message = kAlreadyRunning;
    if (!lock.error().held_elsewhere)
      message = "잠금 파일(" + quor_runner::os::show_path(dir / "desktop.lock") +
                ")을 열지 못해 앱을 시작하지 않았습니다: " + lock.error().reason;
    fatal_dialog(platform, kTitle, message);
    return std::unexpected(1);
  }
  // Held for the life of the process: the lock ends only when the process does.

  // The folders that the web views and the runners keep their data in are the user's
  // alone; what an older version left open to others is closed now, before anything
  // uses it (the settings and update windows' data may wait long for that), and the
  // web engine would make them with the umask's mode. A link in the place of one stops
  // the start as one in the lock's place does: followed, it would take the data
  // wherever it points.
  struct Own {
    fs::path folder;
    bool narrowed;
    bool make;
  };
  for (const auto& own : {Own{dir / "desktop-web", true, true}, Own{dir / "desktop-appwin", true, false},
                          Own{quor_runner::os::run_base(), false, true}}) {
    if (auto refused = config::own_folder(own.folder, own.narrowed, own.make)) {
      fatal_dialog(platform, kTitle, *refused + " 앱을 시작하지 않았습니다.");
      return std::unexpected(1);
    }
  }

  // An update that ended between its two moves left no application in its place.
  if (auto exe = quor_runner::update::current_exe()) {
    if (update::repair(*exe)) log("지난 업데이트가 끝나지 않아 이전 앱을 제자리에 돌려놓았습니다");
  }

  quor_runner::shellenv::start_probe();

  App app;
  app.platform = &platform;
  app.proxy = platform.proxy();
  auto bridge = host::make_bridge(app.proxy);
  // A logout must reach the server after the folder runners have detached from it.
  bridge->set_stop_runners([runners] { runners->quit_runners(); });
  runners->set_host(bridge);
  bridge->set_git_login([weak = std::weak_ptr<host::Bridge>(bridge), proxy = app.proxy](
                            std::uint64_t g, const nlohmann::json& id, const nlohmann::json& message) {
    if (auto b = weak.lock()) gitlogin::on_message(b, proxy, g, id, message);
  });
  app.host = bridge;
  app.runners = runners;
  std::weak_ptr<Runners> weak_runners = runners;
  app.updater.emplace(app.proxy, bridge,
                      update::Busy{[weak_runners] {
                                     auto r = weak_runners.lock();
                                     return r ? r->open_runner_ids() : std::vector<std::string>{};
                                   },
                                   [weak_runners]() -> std::uint64_t {
                                     auto r = weak_runners.lock();
                                     return r ? r->running_jobs() : 0;
                                   }});
  app.download = [weak = std::weak_ptr<host::Bridge>(bridge)](const std::string& path, const fs::path& dest)
      -> std::expected<std::uint64_t, std::string> {
    auto b = weak.lock();
    if (!b) return std::unexpected(std::string("앱을 닫는 중입니다"));
    return b->download(path, dest);
  };
  app.sync = start_sync(bridge, platform, app.proxy);

  auto restored = window::fits_on_monitor(config::load_window(), platform.monitors());
  window::forget_window_chrome();
  auto win = platform.create_window(window::main_window_spec(restored));
  if (!win) {
    fatal_dialog(platform, kTitle, "창을 만들지 못했습니다: " + win.error().message());
    return std::unexpected(1);
  }
  app.window = *win;
  window::measure_window_chrome(*app.window);
  platform.set_menu_callback(webview::on_menu_event(app.proxy));
  if (auto made = platform.set_menu_bar(*app.window, menus::build_menu_bar()); !made)
    log("메뉴를 만들지 못했습니다: " + made.error().message());
  else
    app.menu_bar = true;

  auto page = std::make_shared<assets::Prepared>(assets::prepare_index());
  if (const auto* err = std::get_if<quor_remote::Error>(page.get())) log(err->message());

  platform::WebViewSpec spec;
  spec.schemes.emplace_back("quor", [page](const platform::SchemeRequest& r) { return assets::serve_main(r, *page); });
  spec.start_url = assets::main_page();
  spec.data_dir = dir / "desktop-web";
  spec.store_id = "rgnwemv-jiny-tpa";
  spec.hooks = webview::main_hooks(app.host, app.proxy);
  auto view = platform.create_webview(*app.window, std::move(spec));
  if (!view) {
    auto cfg = app.host->config_snapshot();
    fatal_dialog(platform, "Malvora Quor: 화면을 띄우지 못했습니다",
                 "웹뷰를 만들지 못했습니다: " + view.error().message() +
                     "\n\n필요한 것: Windows 는 Microsoft Edge WebView2 런타임, Linux 는 "
                     "WebKitGTK 4.1(libwebkit2gtk-4.1-0).\n\n우회: 웹 브라우저로 서버 화면(" +
                     (cfg.server_text.empty() ? std::string("서버 주소") : cfg.server_text) +
                     ")을 열거나, 터미널에서 그 폴더로 가서 `quor` 를 실행합니다.");
    return std::unexpected(1);
  }
  app.webview = *view;

  app.settings_pending = !app.host->config_snapshot().address() && config::is_missing();
  auto folders = launch_folder(args);
  if (!folders.empty()) app.pending_folders.push_back(folders.front());
  if (restored) {
    app.last_geometry = restored;
    app.last_geometry->max = false;
  }
  app.saved_geometry = restored;
  app.last_tick = platform::Clock::now();
  app.main_window_id = app.window->id();
  return app;
}

int run(platform::Platform& platform, const std::vector<std::string>& args) {
  auto app = start(platform, args, std::make_shared<FolderRunners>(platform.proxy()));
  if (!app) return app.error();
  return platform.run([&app](platform::Event&& e, platform::Control& c) { handle_event(*app, std::move(e), c); });
}

int program(const std::vector<std::string>& args, const OpenPlatform& open) {
  auto platform = open();
  // Goes first on the way out: the threads end before the window system and, once
  // this returns, the static objects they read are destroyed.
  quor_sys::background::StopOnReturn stop_background;
  if (!platform) {
    log(platform.error().message());
    return 1;
  }
  return run(**platform, args);
}

}  // namespace quor_app::main
