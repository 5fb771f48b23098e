// The application on a real display (Xvfb, started by gui_test.sh): it starts, serves
// its page with the security headers, a page message goes to the application and its
// answer comes back, the window shows something, and a second instance gives up with
// status 1. The menu bar as the widgets show it, and the settings and update windows
// driven through their pages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <map>
#include <thread>

#include "display_test_util.hpp"
#include "gtk_backend.hpp"
#include "main.hpp"
#include "window.hpp"
#include "quor_runner/test_server.hpp"

// Last: the X headers define macros (None, Bool, Status) that clash with other headers.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace quor_app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sent by the test page script once the page has loaded: fetches the page itself for
// its headers and asks the application for the server address over the bridge.
constexpr const char* kProbe = R"JS(
(function(){
  if (window.__probe) return 'again';
  window.__probe = {};
  window.addEventListener('message', function(e){
    if (e.data && e.data.type === 'response' && e.data.id === 4242) window.__probe.reply = e.data;
  });
  fetch('/index.html').then(function(r){
    var h = {};
    ['content-type','content-security-policy','x-content-type-options','cache-control','referrer-policy']
      .forEach(function(k){ h[k] = r.headers.get(k); });
    window.__probe.status = r.status;
    window.__probe.headers = h;
  }, function(err){ window.__probe.fetch_error = String(err); });
  window.quorHostPost(JSON.stringify({type: 'server', id: 4242}));
  return 'sent';
})()
)JS";

// Distinct colours in the window's area of the screen; the picture is saved for a look.
std::size_t screenshot_colours(platform::Window& window, const fs::path& png) {
  auto origin = window.content_origin_px();
  auto size = window.content_size();
  if (!origin) return 0;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, static_cast<int>(origin->x), static_cast<int>(origin->y),
                                             static_cast<int>(size.w), static_cast<int>(size.h));
  if (!pb) return 0;
  gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  std::set<std::uint32_t> colours;
  int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < gdk_pixbuf_get_height(pb); y += 2)
    for (int x = 0; x < gdk_pixbuf_get_width(pb); x += 2) {
      const guchar* p = px + y * stride + x * n;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  g_object_unref(pb);
  return colours.size();
}

// The top-level X window of process `pid`, once it is shown.
std::optional<Window> window_of(Display* d, pid_t pid) {
  Atom net_pid = XInternAtom(d, "_NET_WM_PID", True);
  if (net_pid == None) return std::nullopt;
  Window root_ret, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes attr;
      if (XGetWindowAttributes(d, children[i], &attr) && attr.map_state == IsViewable) found = children[i];
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

// What the user does to close a dialog: the window manager's close request.
void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

constexpr const char* kAlreadyRunningLine =
    "quor-desktop: Malvora Quor 데스크톱 앱이 이미 실행 중입니다. 열려 있는 창을 사용하십시오.\n";

// The program started beside this one, with its standard error kept in a file.
struct Second {
  explicit Second(const std::vector<std::string>& args)
      : err(fs::temp_directory_path() / ("quor-gui-second-" + std::to_string(::getpid()) + ".err")) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<const char*> argv{QUOR_DESKTOP_BIN};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, QUOR_DESKTOP_BIN, &fa, nullptr, const_cast<char**>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Second() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove(err);
  }
  // Its exit status once it has ended, `poll` run while it has not; a start that does
  // not end within a minute is killed and fails the test.
  int wait_exit(const std::function<void()>& poll) {
    int status = -1;
    for (auto until = platform::Clock::now() + 60s; platform::Clock::now() < until;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return status;
      }
      poll();
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the second start did not end";
    return -1;
  }
  std::string log() const {
    std::ifstream in(err);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // It said the application runs already and exited with status 1.
  void expect_gave_up(int status) const {
    EXPECT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                                            : std::string("did not end"));
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    EXPECT_NE(log().find(kAlreadyRunningLine), std::string::npos) << log();
  }
  fs::path err;
  pid_t pid = 0;
};

// A private configuration folder holding desktop.json with the server address.
fs::path private_config(const std::string& name) {
  fs::path root = fs::temp_directory_path() / ("quor-gui-test-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(root);
  fs::create_directories(root / "config");
  ::chmod(root.c_str(), 0700);
  ::chmod((root / "config").c_str(), 0700);
  ::setenv("QUOR_CONFIG_DIR", (root / "config").c_str(), 1);
  ::setenv("QUOR_SHELL_ENV", "off", 1);
  std::ofstream(root / "config" / "desktop.json") << R"({"server":"https://quor.example"})";
  ::chmod((root / "config" / "desktop.json").c_str(), 0600);
  return root;
}

std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* all = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = all; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  return out;
}

GtkWidget* shown_window_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

GtkWidget* menu_bar_of(GtkWidget* window) {
  for (GtkWidget* w : children(gtk_bin_get_child(GTK_BIN(window))))
    if (GTK_IS_MENU_BAR(w)) return w;
  return nullptr;
}

// The items of a menu as the user reads them: "-" for a separator, "(off)" after a
// disabled item.
std::vector<std::string> labels(GtkWidget* shell) {
  std::vector<std::string> out;
  for (GtkWidget* w : children(shell)) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.push_back("-");
      continue;
    }
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    out.push_back(std::string(l ? l : "") + (gtk_widget_get_sensitive(w) ? "" : " (off)"));
  }
  return out;
}

GtkWidget* submenu_of(GtkWidget* shell, const std::string& label) {
  for (GtkWidget* w : children(shell)) {
    if (!GTK_IS_MENU_ITEM(w) || GTK_IS_SEPARATOR_MENU_ITEM(w)) continue;
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (l && label == l) return gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
  }
  return nullptr;
}

class ListedRunners : public main::Runners {
 public:
  std::vector<menus::FolderItem> items;
  bool quit = false;
  std::vector<menus::FolderItem> folder_items_snapshot() override { return items; }
  void quit_runners() override { quit = true; }
};

GtkWidget* item_labelled(GtkWidget* shell, const std::string& label) {
  for (GtkWidget* w : children(shell)) {
    if (!GTK_IS_MENU_ITEM(w) || GTK_IS_SEPARATOR_MENU_ITEM(w)) continue;
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (l && label == l) return w;
  }
  return nullptr;
}

TEST(DesktopOnDisplay, MenusAndTheSettingsAndUpdateWindows) {
  fs::path root = private_config("windows");
  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto runners = std::make_shared<ListedRunners>();
  auto app = main::start(**platform, {"quor-desktop"}, runners);
  ASSERT_TRUE(app);

  GtkWidget* main_window = shown_window_titled("Malvora Quor");
  ASSERT_TRUE(main_window);
  GtkWidget* bar = menu_bar_of(main_window);
  ASSERT_TRUE(bar);
  EXPECT_EQ(labels(bar), (std::vector<std::string>{"Malvora Quor", "파일", "편집"}));
  GtkWidget* file = submenu_of(bar, "파일");
  ASSERT_TRUE(file);
  EXPECT_EQ(labels(file), (std::vector<std::string>{"폴더 열기…", "폴더 닫기", "-", "설정…", "업데이트 확인", "로그아웃",
                                                     "-", "종료"}));
  ASSERT_TRUE(submenu_of(file, "폴더 닫기"));
  EXPECT_EQ(labels(submenu_of(file, "폴더 닫기")), std::vector<std::string>{"열린 폴더 없음 (off)"});
  GtkWidget* app_menu = submenu_of(bar, "Malvora Quor");
  ASSERT_TRUE(app_menu);
  EXPECT_EQ(labels(app_menu), (std::vector<std::string>{"Malvora Quor 정보", "-", "Malvora Quor 끝내기"}));
  ASSERT_TRUE(submenu_of(bar, "편집"));
  EXPECT_EQ(labels(submenu_of(bar, "편집")),
            (std::vector<std::string>{"실행 취소", "다시 실행", "-", "오려두기", "복사", "붙여넣기", "모두 선택"}));

  // What the page script shows and answers, read back as JSON.
  constexpr const char* kSettingsState =
      "JSON.stringify({server: document.getElementById('server').value, mode: document.getElementById('mode').value,"
      "error: document.getElementById('error').textContent, error_hidden: document.getElementById('error').hidden,"
      "warn: document.getElementById('mode-warn').textContent})";
  constexpr const char* kUpdateState =
      "JSON.stringify({head: document.getElementById('head').textContent,"
      "changes: Array.prototype.map.call(document.querySelectorAll('#changes li'), function(li){return li.textContent;}),"
      "now: document.getElementById('now').textContent, hidden: document.getElementById('actions').hidden})";
  auto save_with = [](const std::string& server) {
    return "(function(){document.getElementById('server').value=' " + server +
           " ';document.getElementById('editor').value='code\\n  -g \\n\\n';"
           "document.getElementById('save').click();return 1;})()";
  };

  int step = 0;
  std::optional<nlohmann::json> state;
  std::optional<nlohmann::json> shown_settings, refused, shown_update;
  std::vector<std::string> folder_labels, update_labels;
  auto probe = [&](const appwin::AppWindow& w, const char* script) {
    w.view->eval(script, [&state](quor_remote::Result<std::string> r) {
      if (r) state = nlohmann::json::parse(*r, nullptr, false);
    });
  };
  auto settings = [&]() -> const appwin::AppWindow* {
    if (!app->settings_window) return nullptr;
    auto it = app->app_windows.find(*app->settings_window);
    return it == app->app_windows.end() ? nullptr : &it->second;
  };
  int code = test::run_loop(**platform, *app, [&](bool loaded, [[maybe_unused]] platform::Control& c) {
    switch (step) {
      case 0:  // the main page is there: the folder list changes, the settings open
        if (!loaded) return;
        runners->items = {{3, "/work/a", menus::SlotState::Connecting}};
        app->proxy.post(UserEvent::FoldersChanged{});
        app->proxy.post(UserEvent::Menu{"settings"});
        step = 1;
        return;
      case 1:  // the settings page got its data: a bad address is saved
        if (auto* w = settings()) {
          if (state && state->is_object() && (*state)["server"] == "https://quor.example") {
            shown_settings = state;
            folder_labels = labels(submenu_of(file, "폴더 닫기"));
            state.reset();
            w->view->eval(save_with("https://h/x"));
            step = 2;
          } else {
            probe(*w, kSettingsState);
          }
        }
        return;
      case 2:  // the error is shown: a good address is saved
        if (auto* w = settings()) {
          if (state && state->is_object() && !(*state)["error"].get<std::string>().empty()) {
            refused = state;
            state.reset();
            w->view->eval(save_with("https://new.example"));
            step = 3;
          } else {
            probe(*w, kSettingsState);
          }
        }
        return;
      case 3: {  // the window closed after saving: a release is announced
        if (settings()) return;
        quor_remote::update::Release r;
        r.version = "0.9.9";
        r.file = "quor-desktop-linux-x86_64.tar.gz";
        r.changes = {{"fix", "창이 빨리 뜹니다"}, {"feat", "업데이트 창"}};
        app->updater->announce(r, true);
        step = 4;
        return;
      }
      case 4:  // the update window shows the release: "later" closes it
        for (auto& [id, w] : app->app_windows) {
          if (w.kind != appwin::kUpdate) continue;
          if (state && state->is_object() && (*state)["hidden"] == false) {
            shown_update = state;
            update_labels = labels(file);
            w.view->eval("document.getElementById('later').click()");
            step = 5;
          } else {
            probe(w, kUpdateState);
          }
        }
        return;
      case 5:  // the standard quit item runs the quit sequence as File > 종료 does
        if (!app->app_windows.empty()) return;
        gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(app_menu, "Malvora Quor 끝내기")));
        step = 6;
        return;
    }
  });
  EXPECT_EQ(code, 0) << "stopped at step " << step << ", last state " << (state ? state->dump() : "none");
  EXPECT_EQ(step, 6);
  EXPECT_TRUE(runners->quit);
  EXPECT_TRUE(fs::exists(root / "config" / "desktop-window.json"));

  ASSERT_TRUE(shown_settings);
  EXPECT_EQ((*shown_settings)["mode"], "auto");
  EXPECT_EQ((*shown_settings)["warn"], "전체 자동 실행은 확인 없이 이 컴퓨터에서 명령을 실행합니다.");
  EXPECT_EQ((*shown_settings)["error_hidden"], true);
  EXPECT_EQ(folder_labels, std::vector<std::string>{"닫기: /work/a (여는 중)"});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "서버 주소에는 경로를 붙이지 않습니다: https://h/x");
  EXPECT_EQ((*refused)["error_hidden"], false);
  EXPECT_EQ((*refused)["server"], "https://h/x");  // the typed value stays

  std::ifstream in(root / "config" / "desktop.json");
  auto saved = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["server"], "https://new.example");
  EXPECT_EQ(saved["editor"], (nlohmann::json{"code", "-g"}));

  ASSERT_TRUE(shown_update);
  EXPECT_EQ((*shown_update)["head"].get<std::string>().find("0.9.9") != std::string::npos, true)
      << (*shown_update)["head"];
  EXPECT_EQ((*shown_update)["changes"], (nlohmann::json{"고침: 창이 빨리 뜹니다", "새 기능: 업데이트 창"}));
  EXPECT_EQ((*shown_update)["now"], "지금 업데이트");
  ASSERT_EQ(update_labels.size(), 8u);
  EXPECT_EQ(update_labels[4], "새 버전 0.9.9 업데이트 안내");
  fs::remove_all(root);
}

// The quit shortcut is the application's, whichever of its windows has the focus.
TEST(DesktopOnDisplay, CtrlQQuitsFromTheSettingsWindow) {
  fs::path root = private_config("ctrl-q");
  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto runners = std::make_shared<ListedRunners>();
  auto app = main::start(**platform, {"quor-desktop"}, runners);
  ASSERT_TRUE(app);
  app->proxy.post(UserEvent::Menu{"settings"});
  bool pressed = false;
  int code = test::run_loop(
      **platform, *app,
      [&](bool, platform::Control& c) {
        c.wait_until = platform::Clock::now() + 100ms;
        GtkWidget* settings = shown_window_titled("Malvora Quor 설정");
        if (pressed || !settings || !gtk_widget_get_window(settings)) return;
        test::press_ctrl_q(settings);
        pressed = true;
      },
      60s);
  EXPECT_TRUE(pressed) << "the settings window never showed";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(runners->quit);
  fs::remove_all(root);
}

// Start-up turns the main loop while it builds the window and the web view; what other
// threads post meanwhile (a restored login above all) waits for the loop's handler.
TEST(DesktopOnDisplay, WhatIsPostedBeforeTheLoopRunsIsHandled) {
  fs::path root = private_config("early");
  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
  ASSERT_TRUE(app);
  app->proxy.post(UserEvent::Menu{"quit"});
  for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  int code = test::run_loop(**platform, *app, [](bool, platform::Control&) {}, 20s);
  EXPECT_EQ(code, 0) << "the quit posted before the loop ran was lost";
  fs::remove_all(root);
}

// The web engine's view inside a window.
GtkWidget* web_view_in(GtkWidget* widget) {
  if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "WebKitWebView") return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  for (GtkWidget* w : children(widget))
    if (GtkWidget* v = web_view_in(w)) return v;
  return nullptr;
}

// A load that another replaces before it shows anything has not finished: the page is
// told of one end, the one of the page that shows. (The first load goes to a server that
// never answers, so it is still under way when replaced, however fast the machine.)
TEST(DesktopOnDisplay, ALoadReplacedBeforeItShowsAnythingIsNotAFinishedPage) {
  fs::path root = private_config("replaced");
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // never accepted: the request waits in the backlog
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto win = (*platform)->create_window(window::main_window_spec(std::nullopt));
  ASSERT_TRUE(win) << win.error().message();
  const std::string ours = "quor://localhost/index.html";
  std::vector<std::pair<platform::LoadStage, std::string>> seen;
  platform::WebViewSpec spec;
  spec.schemes.emplace_back("quor", [](const platform::SchemeRequest&) {
    return platform::SchemeResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>ours</p>"};
  });
  spec.start_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  spec.data_dir = root / "web";
  spec.store_id = "replaced-load";
  spec.hooks.on_page_load = [&](platform::LoadStage stage, const std::string& url) { seen.emplace_back(stage, url); };
  auto view = (*platform)->create_webview(**win, std::move(spec));
  ASSERT_TRUE(view) << view.error().message();

  bool replaced = false;
  auto deadline = platform::Clock::now() + 60s;
  int code = (*platform)->run([&](platform::Event&&, platform::Control& c) {
    c.wait_until = platform::Clock::now() + 20ms;
    if (!replaced && !seen.empty()) {  // the first load has started
      replaced = true;
      (*view)->load(ours);
    }
    // The new load has started, and a load has finished since.
    bool started = std::ranges::count(seen, std::pair{platform::LoadStage::Started, ours}) > 0;
    bool finished = !seen.empty() && seen.back().first == platform::LoadStage::Finished;
    if ((started && finished) || platform::Clock::now() > deadline) c.exit_code = started && finished ? 0 : 2;
  });
  ::close(silent);
  ASSERT_EQ(code, 0) << "no load finished";
  std::vector<std::string> ends;
  for (const auto& [stage, url] : seen)
    if (stage == platform::LoadStage::Finished) ends.push_back(url);
  EXPECT_EQ(ends, std::vector<std::string>{ours});
  fs::remove_all(root);
}

// The web engine's page processes below this one (inside its sandbox too).
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    try {
      pid = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    name[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, n] : name) {
    if (!n.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.contains(up) ? parent[up] : 0)
      if (up == ::getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// Asks the application over the bridge for the server address; the answer lands in
// window.__hello.
constexpr const char* kHello = R"JS(
(function(){
  window.__hello = null;
  window.addEventListener('message', function(e){
    if (e.data && e.data.type === 'response' && e.data.id === 77) window.__hello = e.data;
  });
  window.quorHostPost(JSON.stringify({type: 'server', id: 77}));
  return 'sent';
})()
)JS";

GtkInfoBar* info_bar_in(GtkWidget* w) {
  if (GTK_IS_INFO_BAR(w)) return GTK_INFO_BAR(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkInfoBar* found = nullptr;
  GList* all = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = all; l && !found; l = l->next) found = info_bar_in(GTK_WIDGET(l->data));
  g_list_free(all);
  return found;
}

GtkInfoBar* info_bar_in_windows() {
  GtkInfoBar* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) found = info_bar_in(GTK_WIDGET(l->data));
  g_list_free(all);
  return found;
}

// When the engine's processes that show the page end (killed here, as the system's
// out-of-memory killer ends the largest), the page comes back and talks with the
// application again; so it does when they end again soon after it came back.
TEST(DesktopOnDisplay, APageWhoseProcessEndsComesBack) {
  fs::path root = private_config("ended");
  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
  ASSERT_TRUE(app);
  constexpr int kEnds = 2;
  int ends = 0;
  int loads = 0;         // the page's loads
  int loads_before = 0;  // ... when its processes were last ended
  bool asked = false;
  nlohmann::json hello;
  std::string last_killed;
  auto deadline = platform::Clock::now() + 150s;
  int code = (*platform)->run([&](platform::Event&& e, platform::Control& c) {
    if (auto* u = std::get_if<UserEvent>(&e); u && std::holds_alternative<UserEvent::PageLoaded>(u->value)) ++loads;
    bool woke = std::holds_alternative<platform::WaitReached>(e);
    main::handle_event(*app, std::move(e), c);
    if (c.exit_code || !woke) return;
    if (platform::Clock::now() > deadline) {
      c.exit_code = 2;
      return;
    }
    c.wait_until = std::min(c.wait_until, platform::Clock::now() + 100ms);
    if (loads == loads_before) return;  // not (yet) back
    if (!asked) {
      asked = true;
      app->webview->eval(kHello);
    }
    // (an answer read before the last end is not this page's)
    app->webview->eval("JSON.stringify(window.__hello || null)",
                       [&hello, &ends, round = ends](quor_remote::Result<std::string> r) {
                         if (r && round == ends) hello = nlohmann::json::parse(*r, nullptr, false);
                       });
    if (!hello.is_object() || hello.value("server", "") != "https://quor.example") return;
    if (ends == kEnds) {
      // The notice that says the page stopped sits in the window itself; its button does
      // what it was given, and the notice goes.
      bool again = false;
      app->webview->show_stopped("멈춤", "다시", [&again] { again = true; });
      GtkInfoBar* bar = info_bar_in_windows();
      ASSERT_NE(bar, nullptr);
      gtk_info_bar_response(bar, GTK_RESPONSE_ACCEPT);
      EXPECT_TRUE(again);
      EXPECT_EQ(info_bar_in_windows(), nullptr);
      app->proxy.post(UserEvent::Menu{"quit"});
      return;
    }
    auto pids = web_processes();
    if (pids.empty()) return;
    last_killed.clear();
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      last_killed += std::to_string(pid) + " ";
    }
    ++ends;
    loads_before = loads;
    asked = false;
    hello = nullptr;
  });
  EXPECT_EQ(code, 0) << "the page did not come back after " << ends << " ends (last killed: " << last_killed
                     << "); loads " << loads << ", answer " << hello.dump();
  EXPECT_EQ(ends, kEnds);
  fs::remove_all(root);
}

// Keeps the page busy for a while, so that the answer is still on its way when the
// loop ends.
constexpr const char* kBusy = "(function(){var t=Date.now();while(Date.now()-t<1500){}return 'late';})()";

// The page says why there is no server to work with, in the application's words: the
// reason the configuration was refused, what went wrong reaching the server, or that
// its answer to who is signed in is no account (and then shows none).
TEST(DesktopOnDisplay, ThePageShowsWhyThereIsNoServer) {
  struct Case {
    std::string name;
    std::string server;
    std::string shown;  // a part of the reason the page must show
    bool saves = true;  // the configuration takes a new default mode
  };
  // A server whose error page is markup: the page shows its words, not its tags nor
  // what the error page shows only to a browser without scripts.
  quor_runner::test::TestServer html;
  html.can("/api/me", {500, "<html><head><title>500</title><style>h1{}</style></head><body>\n"
                            "<noscript>Enable JavaScript</noscript><h1>Internal Server Error</h1>"
                            "<p>Try again</p></body></html>", "text/html"});
  // Answers of 200 that carry no account: a sign-in page put in between, and bytes.
  quor_runner::test::TestServer portal, bytes;
  portal.can("/api/me", {200, "<html><body><h1>Wi-Fi sign-in</h1></body></html>", "text/html"});
  bytes.can("/api/me", {200, "\x89PNG\r\n not an account", "application/octet-stream"});
  const std::string unreadable = "서버의 답을 계정 정보로 읽지 못했습니다: ";
  for (const auto& c : {Case{"refused", "http://quor.example", "http://quor.example", false},
                        Case{"unreachable", "http://127.0.0.1:1", "서버에 닿지 않습니다: "},
                        Case{"markup", html.url(), "서버가 답했습니다: Internal Server Error Try again (응답 코드 500)"},
                        Case{"a page for an account", portal.url(), unreadable + "Wi-Fi sign-in (응답 코드 200)"},
                        Case{"bytes for an account", bytes.url(), unreadable}}) {
    SCOPED_TRACE(c.name);
    fs::path root = private_config("reason-" + c.name);
    std::ofstream(root / "config" / "desktop.json") << nlohmann::json{{"server", c.server}}.dump();
    auto platform = gtk::open();
    ASSERT_TRUE(platform) << platform.error().message();
    auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
    ASSERT_TRUE(app);
    std::string problem;
    // Then a new default mode, where the configuration cannot take one: the page says
    // why and its selector shows the mode in force again.
    bool chosen = false;
    nlohmann::json mode;
    int code = test::run_loop(
        **platform, *app,
        [&](bool loaded, platform::Control& ctl) {
          ctl.wait_until = platform::Clock::now() + 100ms;
          if (!loaded) return;
          // The reason, with no signed-in account beside it.
          app->webview->eval("document.getElementById('account').hidden ? "
                             "(document.getElementById('problem').hidden ? '' : "
                             "document.getElementById('problem').textContent) : 'an account shows'",
                             [&problem](quor_remote::Result<std::string> r) {
                               if (r) problem = *r;
                             });
          if (problem.find(c.shown) == std::string::npos) return;
          if (c.saves) {
            app->proxy.post(UserEvent::Menu{"quit"});
            return;
          }
          if (!chosen) {
            app->webview->eval("(function(){ var s = document.getElementById('mode'); s.value = 'ask';"
                               " s.dispatchEvent(new Event('change')); return 'chosen'; })()");
            chosen = true;
            return;
          }
          app->webview->eval("JSON.stringify({mode: document.getElementById('mode').value,"
                             " status: document.getElementById('status').textContent})",
                             [&mode](quor_remote::Result<std::string> r) {
                               if (r) mode = nlohmann::json::parse(*r, nullptr, false);
                             });
          if (mode.is_object() && mode.value("mode", "") == "auto" &&
              mode.value("status", "").starts_with("실행 권한의 기본을 바꾸지 못했습니다: "))
            app->proxy.post(UserEvent::Menu{"quit"});
        },
        30s);
    EXPECT_EQ(code, 0) << "the page shows as the problem: " << problem << "; the default mode: " << mode.dump();
    fs::remove_all(root);
  }
}

// The page at a wide and a narrow window, with a long reason beside the address: the
// address stays on one line, no word of the cards or the footer is cut between two
// lines, and scrolled to the end the footer covers no card.
TEST(DesktopOnDisplay, ThePageKeepsWordsWholeAndTheFooterOffTheCards) {
  const char* kLayout = R"JS((function(){
    function pieces(node){ var r = document.createRange(); r.selectNodeContents(node); return r.getClientRects().length; }
    var cut = [];
    document.querySelectorAll('.card, footer').forEach(function(box){
      var walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      while (walk.nextNode()) {
        var t = walk.currentNode, text = t.nodeValue, re = /\S+/g, m;
        if (!t.parentElement || t.parentElement.offsetParent === null) continue;
        while ((m = re.exec(text))) {
          var r = document.createRange(); r.setStart(t, m.index); r.setEnd(t, m.index + m[0].length);
          var tops = {};
          Array.prototype.forEach.call(r.getClientRects(), function(x){ if (x.width > 0) tops[Math.round(x.top)] = 1; });
          if (Object.keys(tops).length > 1) cut.push(m[0]);
        }
      }
    });
    window.scrollTo(0, document.documentElement.scrollHeight);
    var cards = document.querySelectorAll('.card');
    var last = cards[cards.length - 1].getBoundingClientRect();
    var foot = document.querySelector('footer').getBoundingClientRect();
    return JSON.stringify({width: window.innerWidth, server: pieces(document.getElementById('server')),
                           cut: cut, covered: foot.top < last.bottom - 0.5,
                           problem: document.getElementById('problem').hidden ? '' : document.getElementById('problem').textContent});
  })())JS";
  for (int width : {1000, 640}) {
    SCOPED_TRACE(width);
    fs::path root = private_config("layout-" + std::to_string(width));
    std::ofstream(root / "config" / "desktop.json") << R"({"server":"http://127.0.0.1:1"})";
    std::ofstream(root / "config" / "desktop-window.json")
        << nlohmann::json{{"x", 20.0}, {"y", 20.0}, {"w", width}, {"h", 600.0}, {"max", false}}.dump();
    auto platform = gtk::open();
    ASSERT_TRUE(platform) << platform.error().message();
    auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
    ASSERT_TRUE(app);
    nlohmann::json seen;
    int code = test::run_loop(
        **platform, *app,
        [&](bool loaded, platform::Control& ctl) {
          ctl.wait_until = platform::Clock::now() + 100ms;
          if (!loaded) return;
          app->webview->eval(kLayout, [&seen](quor_remote::Result<std::string> r) {
            if (r) seen = nlohmann::json::parse(*r, nullptr, false);
          });
          if (seen.is_object() && seen.value("width", 0) == width &&
              seen.value("problem", "").starts_with("서버에 닿지 않습니다"))
            app->proxy.post(UserEvent::Menu{"quit"});
        },
        60s);
    ASSERT_EQ(code, 0) << "the page did not show the reason at its width: " << seen.dump();
    EXPECT_EQ(seen["server"], 1) << seen.dump();
    EXPECT_EQ(seen["cut"], nlohmann::json::array()) << seen.dump();
    EXPECT_EQ(seen["covered"], false) << seen.dump();
    fs::remove_all(root);
  }
}

// Each run gets its own configuration folder: the first run's single-instance lock
// stays with the process.
TEST(DesktopOnDisplay, StartsAndQuitsTwiceInOneProcess) {
  auto first_gone = std::make_shared<bool>(false);
  auto late = std::make_shared<int>(0);  // answers that came after their view was closed
  // The engine's object behind the first view: it goes only once the engine has
  // delivered (or dropped) the busy script's answer.
  std::unique_ptr<GWeakRef, void (*)(GWeakRef*)> first_engine_view(new GWeakRef{}, [](GWeakRef* r) {
    g_weak_ref_clear(r);
    delete r;
  });
  auto engine_view_alive = [&] {
    gpointer v = g_weak_ref_get(first_engine_view.get());
    if (v) g_object_unref(v);
    return v != nullptr;
  };

  fs::path first_root = private_config("first");
  {
    auto platform = gtk::open();
    ASSERT_TRUE(platform) << platform.error().message();
    auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
    ASSERT_TRUE(app);
    GtkWidget* window = shown_window_titled("Malvora Quor");
    ASSERT_TRUE(window);
    GtkWidget* view = web_view_in(window);
    ASSERT_TRUE(view);
    g_weak_ref_init(first_engine_view.get(), view);

    bool asked = false;
    int code = test::run_loop(**platform, *app, [&](bool loaded, [[maybe_unused]] platform::Control& c) {
      if (loaded && !asked) {
        asked = true;
        app->webview->eval(kBusy, [first_gone, late](quor_remote::Result<std::string>) {
          if (*first_gone) ++*late;
        });
        app->proxy.post(UserEvent::Menu{"quit"});
      }
    });
    ASSERT_EQ(code, 0) << "the first run timed out";
  }
  *first_gone = true;

  fs::path second_root = private_config("second");
  std::optional<std::string> answer;
  {
    auto platform = gtk::open();
    ASSERT_TRUE(platform) << platform.error().message();
    auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
    ASSERT_TRUE(app);
    bool asked = false;
    int code = test::run_loop(**platform, *app, [&](bool loaded, [[maybe_unused]] platform::Control& c) {
      if (loaded && !asked) {
        asked = true;
        app->webview->eval("6*7", [&answer](quor_remote::Result<std::string> r) {
          answer = r ? *r : "failed: " + r.error().message();
        });
      }
      // The loop runs on until the first run's script has come back from the engine.
      if (answer && !engine_view_alive()) app->proxy.post(UserEvent::Menu{"quit"});
    });
    EXPECT_EQ(code, 0) << "the second run timed out; its answer: " << answer.value_or("none")
                       << ", the first view still held: " << engine_view_alive();
  }
  // The second view's script is answered; the first one's answer, which came when its
  // view and everything its caller held were gone, reached no one.
  EXPECT_EQ(answer, "42");
  EXPECT_EQ(*late, 0);
  fs::remove_all(first_root);
  fs::remove_all(second_root);
}

TEST(DesktopOnDisplay, StartsServesTalksShowsAndStaysSingle) {
  fs::path root = private_config("start");
  // What the start and the web engine put in the configuration folder is the user's
  // alone, under the usual umask.
  mode_t umask_before = ::umask(022);

  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
  ASSERT_TRUE(app);

  bool sent = false;
  std::optional<nlohmann::json> probe;
  std::size_t colours = 0;
  fs::path png = QUOR_GUI_SHOT;
  int code = test::run_loop(**platform, *app, [&](bool loaded, [[maybe_unused]] platform::Control& c) {
    if (loaded && !sent) {
      sent = true;
      app->webview->eval(kProbe);
    }
    if (sent)
      app->webview->eval("JSON.stringify(window.__probe || null)", [&](quor_remote::Result<std::string> r) {
        if (r) probe = nlohmann::json::parse(*r, nullptr, false);
      });
    if (probe && probe->contains("reply") && probe->contains("status")) {
      colours = screenshot_colours(*app->window, png);
      if (colours >= 8) app->proxy.post(UserEvent::Menu{"quit"});
    }
  });
  EXPECT_EQ(code, 0) << "timed out; probe: " << (probe ? probe->dump() : "none") << ", colours " << colours;
  ASSERT_TRUE(probe && probe->is_object());
  EXPECT_EQ((*probe)["status"], 200);
  EXPECT_EQ((*probe)["headers"],
            (nlohmann::json{{"content-type", "text/html; charset=utf-8"},
                            {"content-security-policy", std::string(assets::kMainCsp)},
                            {"x-content-type-options", "nosniff"},
                            {"cache-control", "no-store"},
                            {"referrer-policy", "no-referrer"}}));
  EXPECT_EQ((*probe)["reply"], (nlohmann::json{{"type", "response"}, {"id", 4242}, {"server", "https://quor.example"}}));
  EXPECT_GE(colours, 8u) << png;
  std::cerr << "screenshot: " << png << " (" << colours << " colours)\n";
  ::umask(umask_before);
  for (const auto& entry : fs::directory_iterator(root / "config")) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path() << " is open to others: " << std::oct << (st.st_mode & 0777);
  }

  // A second instance finds the lock taken, says so in a dialog and, once the dialog
  // is closed, exits with status 1.
  Second second({});
  Display* d = gdk_x11_get_default_xdisplay();
  bool closed = false;
  int status = second.wait_exit([&] {
    if (!closed)
      if (auto w = window_of(d, second.pid)) {
        close_window(d, *w);
        closed = true;
      }
  });
  EXPECT_TRUE(closed);
  second.expect_gave_up(status);
  fs::remove_all(root);
}

// A second start ends on a signal as on its dialog's OK: terminated, interrupted or hung
// up while the already-running dialog shows, or while it waits for the lock after an
// update, it exits with status 1, as every start that cannot go on does.
TEST(DesktopOnDisplay, ASecondStartEndsOnASignal) {
  fs::path root = private_config("signalled");
  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
  ASSERT_TRUE(app);
  Display* d = gdk_x11_get_default_xdisplay();
  struct Case {
    const char* name;
    bool after_update;
    int signal;
  };
  const Case cases[] = {{"the dialog, SIGTERM", false, SIGTERM},
                        {"the dialog, SIGINT", false, SIGINT},
                        {"the dialog, SIGHUP", false, SIGHUP},
                        {"the wait after an update, SIGTERM", true, SIGTERM},
                        {"the wait after an update, SIGHUP", true, SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock's file closed by the second start: it has tried the lock once and waits.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (root / "config").c_str(), IN_CLOSE_WRITE), 0);
    auto tried_lock = [watch] {
      alignas(inotify_event) char buf[4096];
      for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
          if (auto* e = reinterpret_cast<inotify_event*>(p); e->len > 0 && std::string(e->name) == "desktop.lock")
            return true;
      return false;
    };
    Second second(c.after_update ? std::vector<std::string>{"--after-update"} : std::vector<std::string>{});
    bool sent = false;
    int status = second.wait_exit([&] {
      if (!sent && (c.after_update ? tried_lock() : window_of(d, second.pid).has_value())) {
        kill(second.pid, c.signal);
        sent = true;
      }
    });
    close(watch);
    EXPECT_TRUE(sent);
    second.expect_gave_up(status);
  }
  app->proxy.post(UserEvent::Menu{"quit"});
  EXPECT_EQ(test::run_loop(**platform, *app, [](bool, platform::Control&) {}, 60s), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace quor_app
