// The program from start to finish on a real display (Xvfb, started by gui_test.sh)
// against a stand-in server on loopback, as a person uses it: started with a folder
// on the command line, signed in through the page's form, the folder attached, jobs
// answered, quit from the File menu, and nothing left running afterwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "config.hpp"
#include "display_test_util.hpp"
#include "gtk_backend.hpp"
#include "main.hpp"
#include "runners.hpp"
#include "update.hpp"
#include "quor_runner/test_server.hpp"

// Last: the X headers define macros (None, Bool, Status) that clash with other headers.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

namespace quor_app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- Processes and threads, read from /proc.

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
  std::string exe;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A process that ends while its /proc entry is read makes the read fail (ESRCH); it
  // then reads as gone.
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

std::vector<Proc> all_processes() {
  std::vector<Proc> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses itself.
    auto stat = read_all(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    Proc p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.comm = stat.substr(open + 1, close - open - 1);
    p.state = stat[close + 2];
    p.ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    p.exe = fs::read_symlink(entry.path() / "exe", ec).string();
    out.push_back(std::move(p));
  }
  return out;
}

// The web engine's own helper processes live as long as the engine, not as long as a
// folder; they are not the program's to stop at quit.
bool engine_helper(const Proc& p) {
  for (const char* mark : {"webkit2gtk", "WebKit", "bwrap", "xdg-dbus-proxy"})
    if (p.exe.find(mark) != std::string::npos || p.comm.find(mark) != std::string::npos) return true;
  return false;
}

// Every live process below this one, the engine's helpers (and what they started) left
// out. Ended processes that came to us as their last parent are reaped on the way.
std::vector<Proc> our_descendants() {
  auto procs = all_processes();
  std::vector<Proc> out;
  std::set<pid_t> parents{::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : procs) {
      if (!parents.contains(p.ppid) || parents.contains(p.pid) || engine_helper(p)) continue;
      if (p.state == 'Z') {
        if (p.ppid == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
        continue;
      }
      parents.insert(p.pid);
      out.push_back(p);
      grew = true;
    }
  }
  return out;
}

std::string describe(const std::vector<Proc>& procs) {
  std::string s;
  for (const auto& p : procs) s += std::to_string(p.pid) + " " + p.comm + " (" + p.exe + "); ";
  return s;
}

std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    auto comm = read_all(t.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name;
  }
  return n;
}

// A bounded wait off the event loop: true once `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::seconds most = 30s) {
  for (auto until = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// ---- What the test does through the page.

// A person's sign-in: both fields typed, then the form sent with its button.
constexpr const char* kSignIn = R"JS(
(function(){
  function type(id, text){ var e = document.getElementById(id); e.focus(); e.value = text;
    e.dispatchEvent(new Event('input', {bubbles: true})); }
  type('login-id', 'kim');
  type('password', 'pw');
  document.querySelector('#login-form button[type=submit]').click();
  return 'sent';
})()
)JS";

// What the page shows: its status line, the toast, the signed-in account (null while the
// sign-in form shows, empty while neither shows), the reason it gives for a problem, and
// the folder list's rows.
constexpr const char* kLook = R"JS(
JSON.stringify({
  status: document.getElementById('status').textContent,
  toast: document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent,
  account: !document.getElementById('login-form').hidden ? null
      : document.getElementById('account').hidden ? '' : document.getElementById('account-name').textContent,
  problem: document.getElementById('problem').hidden ? '' : document.getElementById('problem').textContent,
  mode: document.getElementById('mode').value,
  folders: Array.prototype.map.call(document.querySelectorAll('#folder-list li[data-slot]'), function(li){
    var mode = li.querySelector('select.folder-mode');
    return { path: li.querySelector('.path').textContent, state: li.querySelector('.state').className.split(' ')[1],
             runner: li.dataset.runner || '', mode: mode ? mode.value : '' };
  })
})
)JS";

// The person's own controls on the page.
std::string choose(const std::string& selector, const std::string& value) {
  return "(function(){ var s = document.querySelector(" + json(selector).dump() + "); s.value = " + json(value).dump() +
         "; s.dispatchEvent(new Event('change', {bubbles: true})); return 'chosen'; })()";
}
std::string click(const std::string& selector) {
  return "(function(){ document.querySelector(" + json(selector).dump() + ").click(); return 'clicked'; })()";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A process that loses its parent comes to us, so the walk below still finds it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    root = fs::temp_directory_path() / ("quor-e2e-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* d : {"config", "data", "project"}) fs::create_directories(root / d);
    for (const char* d : {"", "config", "data"}) ::chmod((root / d).c_str(), 0700);
    ::setenv("QUOR_CONFIG_DIR", (root / "config").c_str(), 1);
    ::setenv("QUOR_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("QUOR_SHELL_ENV", "off", 1);
    folder = fs::canonical(root / "project");
    std::ofstream(folder / "notes.txt") << "hello from the folder\n";
    std::ofstream(folder / "config.txt") << "colour = red\n";
    server = std::make_unique<quor_runner::test::TestServer>();
    // This version is the newest, so no update window comes up in the middle of it all.
    server->can("/api/clients/latest", {200, json{{"version", update::kVersion}}.dump()});
    auto cfg = root / "config" / "desktop.json";
    std::ofstream(cfg) << json{{"server", server->url()}}.dump();
    ::chmod(cfg.c_str(), 0600);
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(root);
  }

  // A configuration file as the program writes it: readable by its owner only.
  void write_private(const std::string& name, const std::string& text) {
    auto p = root / "config" / name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0600);
  }

  // A returning user: a saved login, and a second folder (made here) remembered open in
  // `mode`. Gives the second folder.
  fs::path returning_user(const std::string& mode) {
    fs::path other = root / "other";
    fs::create_directories(other);
    other = fs::canonical(other);
    write_private("desktop-session.json",
                  json{{server->url(), {{"cookie", "quor_session=saved"}, {"user", "kim"}}}}.dump());
    write_private("desktop-folders.json", config::folders_text({{server->url(), "kim", other.string(), mode, true}}));
    return other;
  }

  // The server answers who is signed in (after `wait`) as it does for a login made with
  // this computer's device proof, so that a saved login is restored, not renewed.
  void knows_this_device(std::chrono::milliseconds wait = 0ms) {
    server->handle("/api/me", [wait](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(wait);
      if (req.get_header_value("Cookie").find("quor_session=") == std::string::npos) {
        res.status = 401;
        res.set_content(R"({"error":"login"})", "application/json");
        return;
      }
      res.set_content(R"({"user":"kim","device":{"id":"this-pc"}})", "application/json");
    });
  }

  fs::path root;
  fs::path folder;
  std::unique_ptr<quor_runner::test::TestServer> server;
};

// The jobs the stand-in server sends: a read, a command and an edit, then a command
// that is still running when the user quits.
const json kRead = {{"id", 1}, {"op", "read"}, {"path", "notes.txt"}, {"max_bytes", 1000}};
const json kExec = {{"id", 2},        {"op", "exec"},     {"cmd", "cat notes.txt; echo sum=$((6*7))"},
                    {"timeout_s", 30}, {"approved", false}, {"run_id", 1}};
const json kEdit = {{"id", 3},      {"op", "edit"},     {"path", "config.txt"}, {"old", "red"},
                    {"new", "blue"}, {"all", false},     {"approved", false},    {"run_id", 1}};
const json kLong = {{"id", 4},
                    {"op", "exec"},
                    {"cmd", "echo up > started.txt; sleep 120; echo never"},
                    {"timeout_s", 300},
                    {"approved", false},
                    {"run_id", 1}};

// A job in the background that outlives its own start, as a server or a watcher does.
const json kBackground = {{"id", 5},          {"op", "exec"},     {"cmd", "echo up > bg-started.txt; sleep 120"},
                          {"timeout_s", 300}, {"approved", true}, {"run_id", 1},
                          {"background", true}};

std::map<std::uint64_t, json> replies(const quor_runner::test::TestServer& server) {
  std::map<std::uint64_t, json> out;
  for (const auto& posted : server.results())
    if (posted.contains("results"))
      for (const auto& r : posted["results"]) out[r["id"].get<std::uint64_t>()] = r["reply"];
  return out;
}

TEST_F(EndToEnd, AttachesTheLaunchFolderAnswersJobsAndQuitsClean) {
  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  // The folder supervisor as the program makes it at start.
  auto runners = std::make_shared<main::FolderRunners>((*platform)->proxy());
  auto app = main::start(**platform, {"quor-desktop", folder.string()}, runners);
  ASSERT_TRUE(app);

  enum class Step { Loading, SigningIn, Attaching, Working, Quitting } step = Step::Loading;
  // What the page showed at the last look; shared with the look's answer, which the
  // engine delivers on the loop whenever it is ready.
  auto page = std::make_shared<json>();
  std::string runner_id;
  std::set<std::string> toasts;
  auto polled = [&](const std::string& id) {
    for (const auto& s : server->seen())
      if (s.method == "GET" && s.path.starts_with("/api/runners/" + id + "/jobs")) return true;
    return false;
  };
  int code = test::run_loop(**platform, *app, [&](bool loaded, [[maybe_unused]] platform::Control& c) {
    c.wait_until = platform::Clock::now() + 100ms;
    if (loaded) app->webview->eval(kLook, [page](quor_remote::Result<std::string> r) {
      if (r) *page = json::parse(*r, nullptr, false);
    });
    if (!page->is_object()) return;
    if (auto toast = (*page)["toast"].get<std::string>(); !toast.empty()) toasts.insert(toast);
    auto status = (*page)["status"].get<std::string>();
    const auto& shown = (*page)["folders"];
    switch (step) {
      case Step::Loading:
        if (status.starts_with("서버: ") && (*page)["account"].is_null()) {
          app->webview->eval(kSignIn);
          step = Step::SigningIn;
        }
        break;
      case Step::SigningIn:
        if (status == "로그인했습니다.") step = Step::Attaching;
        break;
      case Step::Attaching:
        // Attached as the user sees it: the page lists the runner, the title counts the
        // folder; and the runner polls the server under that id.
        if (shown.size() == 1 && shown[0]["state"] == "attached" && polled(shown[0]["runner"]) &&
            app->window->title() == "Malvora Quor — 로컬 폴더 1개 · 전체 자동 실행") {
          runner_id = shown[0]["runner"];
          for (const auto& job : {kRead, kExec, kEdit, kLong}) server->queue_job(job);
          step = Step::Working;
        }
        break;
      case Step::Working:
        if (replies(*server).size() >= 3 && fs::exists(folder / "started.txt")) {
          app->proxy.post(UserEvent::Menu{"quit"});
          step = Step::Quitting;
        }
        break;
      case Step::Quitting:
        break;
    }
  });
  ASSERT_EQ(code, 0) << "timed out at step " << static_cast<int>(step) << "; the page shows "
                     << page->dump() << ", the title is " << app->window->title();

  // The login went to the server with what was typed into the page's form.
  std::optional<json> sent;
  for (const auto& s : server->seen())
    if (s.method == "POST" && s.path == "/api/login") sent = json::parse(s.body, nullptr, false);
  ASSERT_TRUE(sent && sent->is_object());
  EXPECT_EQ((*sent)["login_id"], "kim");
  EXPECT_EQ((*sent)["password"], "pw");

  // The user was told, in the page's toast, that the folder is open.
  EXPECT_TRUE(toasts.contains("폴더를 열었습니다: " + folder.string() + " (전체 자동 실행).")) << testing::PrintToString(toasts);

  // The runner registered this folder as the desktop's, in the configured mode.
  std::optional<json> registered;
  for (const auto& s : server->seen())
    if (s.method == "POST" && s.path == "/api/runners") registered = json::parse(s.body, nullptr, false);
  ASSERT_TRUE(registered && registered->is_object());
  EXPECT_EQ((*registered)["info"]["folder"], folder.string());
  EXPECT_EQ((*registered)["info"]["client"], "desktop");
  EXPECT_EQ((*registered)["mode"], "auto");

  // Each reply carries what the job did in the folder.
  auto got = replies(*server);
  EXPECT_EQ(got[1]["kind"], "text") << got[1];
  EXPECT_EQ(got[1]["text"], "hello from the folder\n") << got[1];
  EXPECT_EQ(got[2]["kind"], "exec") << got[2];
  EXPECT_EQ(got[2]["exit"], 0) << got[2];
  EXPECT_EQ(got[2]["stdout"], "hello from the folder\nsum=42\n") << got[2];
  EXPECT_EQ(got[3]["kind"], "wrote") << got[3];
  EXPECT_EQ(got[3]["count"], 1) << got[3];
  EXPECT_EQ(read_all(folder / "config.txt"), "colour = blue\n");

  // Quitting detached the runner from the server once and stopped what it ran: the
  // long command, its loop thread and every process started on the folder's behalf.
  auto deletes = [&] {
    std::size_t n = 0;
    for (const auto& s : server->seen()) n += s.method == "DELETE" && s.path == "/api/runners/" + runner_id;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return deletes() >= 1; }));
  EXPECT_EQ(deletes(), 1u);
  EXPECT_TRUE(eventually([] { return threads_named("quor-runner") == 0; }));
  EXPECT_TRUE(eventually([] { return our_descendants().empty(); })) << describe(our_descendants());
  EXPECT_FALSE(got.contains(4)) << "the long command finished before quit: " << got[4];
}

// A returning user whose server is slow to answer: the page asks who is signed in while
// the saved login is still being checked. It offers no sign-in form meanwhile, its
// question goes with the saved login's cookie, and the account shows once the server
// answers. The server holds its answers until the test has seen the page waiting.
TEST_F(EndToEnd, ASlowCheckOfTheSavedLoginOffersNoSignInMeanwhile) {
  auto p = root / "config" / "desktop-session.json";
  std::ofstream(p) << json{{server->url(), {{"cookie", "quor_session=saved"}, {"user", "kim"}}}}.dump();
  ::chmod(p.c_str(), 0600);
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  bool released = false;
  auto release = [&] {
    if (!std::exchange(released, true)) answer.set_value();
  };
  struct ReleaseAtEnd {
    std::function<void()> f;
    ~ReleaseAtEnd() { f(); }
  } at_end{release};
  server->handle("/api/me", [answered](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Cookie").find("quor_session=") == std::string::npos) {
      res.status = 401;
      res.set_content(R"({"error":"login"})", "application/json");
      return;
    }
    answered.wait_for(120s);
    res.set_content(R"({"user":"kim","device":{"id":"this-pc"}})", "application/json");
  });

  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::FolderRunners>((*platform)->proxy()));
  ASSERT_TRUE(app);
  auto page = std::make_shared<json>();
  std::vector<std::string> offered;  // the statuses at which the sign-in form showed
  int code = test::run_loop(
      **platform, *app,
      [&](bool loaded, platform::Control& c) {
        c.wait_until = platform::Clock::now() + 100ms;
        if (loaded) app->webview->eval(kLook, [page](quor_remote::Result<std::string> r) {
          if (r) *page = json::parse(*r, nullptr, false);
        });
        if (!page->is_object()) return;
        if ((*page)["account"].is_null()) offered.push_back((*page)["status"]);
        // The page has asked, and waits: now the server answers.
        if ((*page)["status"].get<std::string>().starts_with("서버: ")) release();
        if ((*page)["account"] == "kim") app->proxy.post(UserEvent::Menu{"quit"});
      },
      60s);
  ASSERT_EQ(code, 0) << "the account never showed; the page shows " << page->dump();
  EXPECT_TRUE(offered.empty()) << "the sign-in form showed: " << testing::PrintToString(offered);
  for (const auto& s : server->seen())
    if (s.path == "/api/me") {
      EXPECT_EQ(s.header("Cookie"), "quor_session=saved");
    }
}

// ---- A returning user: the saved login restored at start, and every way of quitting.

// The menu bar of a shown top-level window, if it carries one.
GtkWidget* menu_bar_of(GtkWidget* w) {
  if (!gtk_widget_get_visible(w) || !GTK_IS_BIN(w) || !GTK_IS_CONTAINER(gtk_bin_get_child(GTK_BIN(w)))) return nullptr;
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(w))));
  for (GList* k = kids; k && !found; k = k->next)
    if (GTK_IS_MENU_BAR(k->data)) found = GTK_WIDGET(k->data);
  g_list_free(kids);
  return found;
}

// The main window's widget: the shown top-level window that carries the menu bar.
GtkWidget* main_widget() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next)
    if (menu_bar_of(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The menu item with the label, anywhere below the menu shell.
GtkWidget* menu_item(GtkWidget* shell, const std::string& label) {
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* k = kids; k && !found; k = k->next) {
    if (!GTK_IS_MENU_ITEM(k->data) || GTK_IS_SEPARATOR_MENU_ITEM(k->data)) continue;
    auto* item = GTK_MENU_ITEM(k->data);
    const char* l = gtk_menu_item_get_label(item);
    if (l && label == l) found = GTK_WIDGET(item);
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) found = menu_item(sub, label);
  }
  g_list_free(kids);
  return found;
}

// Runs `f` on a later turn of the main loop, outside the handler that asks for it.
void later(std::function<void()> f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

enum class Quit { MenuItem, Shortcut, CloseWindow, Term, Interrupt, Hangup };

struct Return {
  const char* name;
  std::chrono::milliseconds me_answer;  // how long the server takes to answer the saved login's check
  Quit quit;
};

void ask_to_quit(Quit how) {
  GtkWidget* w = main_widget();
  ASSERT_TRUE(w);
  switch (how) {
    case Quit::MenuItem:
      later([w] {
        GtkWidget* quit = menu_item(menu_bar_of(w), "Malvora Quor 끝내기");
        ASSERT_TRUE(quit);
        gtk_menu_item_activate(GTK_MENU_ITEM(quit));
      });
      break;
    case Quit::Shortcut:
      later([w] { test::press_ctrl_q(w); });
      break;
    case Quit::CloseWindow: {
      // The window manager's close, as the X server carries it to the window.
      Display* d = gdk_x11_get_default_xdisplay();
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = gdk_x11_window_get_xid(gtk_widget_get_window(w));
      e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
      XFlush(d);
      break;
    }
    case Quit::Term:
      ::kill(::getpid(), SIGTERM);
      break;
    case Quit::Interrupt:
      ::kill(::getpid(), SIGINT);
      break;
    case Quit::Hangup:
      // What the terminal that started the program sends when it is closed.
      ::kill(::getpid(), SIGHUP);
      break;
  }
}

class ReturningUser : public EndToEnd, public ::testing::WithParamInterface<Return> {};

// Started with folder A on the command line, a saved login (the 로그인 기억 box) and
// folder B remembered open from the last run. Whether the server answers the saved
// login's check at once or late, the login counts: both folders open, the release
// check runs, and the page warns that the old "ask" of desktop.json became "auto". Then
// a command and a background job are running when the user quits, by whichever way
// (the closed terminal's hang-up among them): every way runs the quit sequence, so each
// runner is detached once and nothing is left.
TEST_P(ReturningUser, TheSavedLoginCountsAndEveryQuitEndsEverything) {
  const auto& c = GetParam();
  fs::path other = returning_user("ask");
  // Written before modes had versions: its "ask" is read as "auto", and the user is told.
  write_private("desktop.json", json{{"server", server->url()}, {"mode", "ask"}}.dump());
  knows_this_device(c.me_answer);

  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto runners = std::make_shared<main::FolderRunners>((*platform)->proxy());
  auto app = main::start(**platform, {"quor-desktop", folder.string()}, runners);
  ASSERT_TRUE(app);

  auto registered = [&] {
    std::map<std::string, std::string> folders;  // folder → mode
    for (const auto& s : server->seen())
      if (s.method == "POST" && s.path == "/api/runners") {
        auto b = json::parse(s.body, nullptr, false);
        if (b.is_object()) folders[b["info"]["folder"].get<std::string>()] = b["mode"].get<std::string>();
      }
    return folders;
  };
  auto release_checked = [&] {
    for (const auto& s : server->seen())
      if (s.method == "GET" && s.path.starts_with("/api/clients/latest") && s.path.find("runners=") == std::string::npos)
        return true;
    return false;
  };
  bool started = false, asked = false;
  auto toasts = std::make_shared<std::set<std::string>>();
  auto warned = [&] {
    return std::any_of(toasts->begin(), toasts->end(), [](const std::string& t) {
      return t.contains("예전 기본이던 실행 전 승인을 전체 자동 실행으로 옮겼습니다");
    });
  };
  int code = test::run_loop(
      **platform, *app,
      [&](bool loaded, platform::Control& ctl) {
        ctl.wait_until = platform::Clock::now() + 100ms;
        if (loaded)
          app->webview->eval("document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent",
                             [toasts](quor_remote::Result<std::string> r) {
                               if (r && !r->empty()) toasts->insert(*r);
                             });
        if (asked) return;
        // The page is there and has shown the warning before the work starts.
        if (!started && warned() && registered().size() == 2 && release_checked() &&
            runners->open_runner_ids().size() == 2) {
          // Approved on the server, so that it runs in either folder's mode.
          auto approved = kLong;
          approved["approved"] = true;
          server->queue_job(approved);
          server->queue_job(kBackground);
          started = true;
        }
        auto running = [&](const char* marker) { return fs::exists(folder / marker) || fs::exists(other / marker); };
        if (started && running("started.txt") && running("bg-started.txt")) {
          asked = true;
          ask_to_quit(c.quit);
        }
      },
      60s);
  ASSERT_EQ(code, 0) << "the folders opened: " << testing::PrintToString(registered())
                     << ", the page's toasts: " << testing::PrintToString(*toasts)
                     << ", release checked: " << release_checked() << ", the command queued: " << started
                     << ", asked to quit: " << asked;
  EXPECT_EQ(registered(), (std::map<std::string, std::string>{{folder.string(), "auto"}, {other.string(), "ask"}}));
  EXPECT_EQ(json::parse(read_all(root / "config" / "desktop.json"), nullptr, false).value("mode_v", 0), 2);

  std::map<std::string, std::size_t> deletes;
  auto count = [&] {
    deletes.clear();
    for (const auto& s : server->seen())
      if (s.method == "DELETE" && s.path.starts_with("/api/runners/")) ++deletes[s.path];
    return deletes.size();
  };
  EXPECT_TRUE(eventually([&] { return count() == 2; }));
  for (const auto& [path, n] : deletes) EXPECT_EQ(n, 1u) << path;
  EXPECT_TRUE(eventually([] { return threads_named("quor-runner") == 0; }));
  EXPECT_TRUE(eventually([] { return our_descendants().empty(); })) << describe(our_descendants());
  // The saved login stays saved for the next start.
  EXPECT_NE(read_all(root / "config" / "desktop-session.json").find("quor_session=saved"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReturningUser,
                         ::testing::Values(Return{"MenuQuitLoginAnsweredAtOnce", 0ms, Quit::MenuItem},
                                           Return{"ShortcutLoginAnsweredLate", 2500ms, Quit::Shortcut},
                                           Return{"WindowCloseLoginAnsweredAtOnce", 0ms, Quit::CloseWindow},
                                           Return{"TerminationSignal", 0ms, Quit::Term},
                                           Return{"InterruptSignalLoginAnsweredLate", 2500ms, Quit::Interrupt},
                                           Return{"HangupSignal", 0ms, Quit::Hangup}),
                         [](const ::testing::TestParamInfo<Return>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quor_app

namespace quor_app {
namespace {

// ---- A person's whole path through the page, over two starts of the program.

// The first start: signed in through the page with 로그인 기억 checked, the launch
// folder attached. The second start: the saved login is back (the page shows the
// account, the folder reopens); the folder's mode is changed and the folder closed
// from its row, the mode for new folders is chosen on the page; logged out from the
// page, a folder dropped meanwhile opens at the next sign-in in that mode; Ctrl+Q with
// its command running leaves nothing running.
TEST_F(EndToEnd, ThePagesControlsCarryAPersonFromSignInToQuit) {
  knows_this_device();
  fs::path later_folder = root / "later";
  fs::create_directories(later_folder);
  later_folder = fs::canonical(later_folder);
  auto seen = [&](const std::string& method, const std::string& path) {
    for (const auto& s : server->seen())
      if (s.method == method && s.path == path) return true;
    return false;
  };
  auto look = [](main::App& app, const std::shared_ptr<json>& page) {
    app.webview->eval(kLook, [page](quor_remote::Result<std::string> r) {
      if (r) *page = json::parse(*r, nullptr, false);
    });
  };

  {
    auto platform = gtk::open();
    ASSERT_TRUE(platform) << platform.error().message();
    auto runners = std::make_shared<main::FolderRunners>((*platform)->proxy());
    auto app = main::start(**platform, {"quor-desktop", folder.string()}, runners);
    ASSERT_TRUE(app);
    auto page = std::make_shared<json>();
    int step = 0;
    int code = test::run_loop(**platform, *app, [&](bool loaded, platform::Control& c) {
      c.wait_until = platform::Clock::now() + 100ms;
      if (loaded) look(*app, page);
      if (!page->is_object()) return;
      const auto& rows = (*page)["folders"];
      if (step == 0 && (*page)["status"].get<std::string>().starts_with("서버: ") && (*page)["account"].is_null()) {
        app->webview->eval(kSignIn);
        step = 1;
      } else if (step == 1 && (*page)["account"] == "kim" && rows.size() == 1 && rows[0]["state"] == "attached") {
        app->proxy.post(UserEvent::Menu{"quit"});
        step = 2;
      }
    });
    ASSERT_EQ(code, 0) << "first start, step " << step << ": the page shows " << page->dump();
  }
  ASSERT_NE(read_all(root / "config" / "desktop-session.json").find("quor_session="), std::string::npos);
  // This process still holds the first start's lock; a fresh lock file stands for a new process.
  fs::remove(root / "config" / "desktop.lock");

  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto runners = std::make_shared<main::FolderRunners>((*platform)->proxy());
  auto app = main::start(**platform, {"quor-desktop"}, runners);
  ASSERT_TRUE(app);
  enum class Step { Restored, Moding, Raising, Defaulting, Closing, LoggingOut, SigningIn, Running, Quitting } step =
      Step::Restored;
  auto page = std::make_shared<json>();
  std::string first_runner, later_runner, later_mode;
  std::chrono::steady_clock::time_point row_acted;
  // The modes the first folder's row asked the server for, in order.
  auto mode_posts = [&] {
    std::vector<std::string> modes;
    for (const auto& s : server->seen())
      if (s.method == "POST" && s.path == "/api/runners/" + first_runner + "/mode")
        modes.push_back(json::parse(s.body, nullptr, false).value("mode", ""));
    return modes;
  };
  int code = test::run_loop(
      **platform, *app,
      [&](bool loaded, platform::Control& c) {
        c.wait_until = platform::Clock::now() + 100ms;
        if (loaded) look(*app, page);
        if (!page->is_object()) return;
        const auto& rows = (*page)["folders"];
        bool one_attached = rows.size() == 1 && rows[0]["state"] == "attached";
        switch (step) {
          case Step::Restored:
            if ((*page)["account"] == "kim" && one_attached && rows[0]["path"] == folder.string() &&
                rows[0]["mode"] == "auto") {
              first_runner = rows[0]["runner"];
              app->webview->eval(choose("#folder-list li[data-slot] select.folder-mode", "read_only"));
              row_acted = std::chrono::steady_clock::now();
              step = Step::Moding;
            }
            break;
          case Step::Moding:
            // A row's actions come as a person's would, more than a second apart.
            if (seen("POST", "/api/runners/" + first_runner + "/mode") && one_attached && rows[0]["mode"] == "read_only" &&
                std::chrono::steady_clock::now() - row_acted > 1500ms) {
              app->webview->eval(choose("#folder-list li[data-slot] select.folder-mode", "auto"));
              row_acted = std::chrono::steady_clock::now();
              step = Step::Raising;
            }
            break;
          case Step::Raising:
            // A raise is only asked of the server: the row keeps its mode, and the page says so.
            if ((*page)["status"] == "실행 권한을 올려 달라고 서버에 요청했습니다. 서버가 허락하면 적용됩니다." &&
                mode_posts().size() == 2 && one_attached && rows[0]["mode"] == "read_only") {
              app->webview->eval(choose("#mode", "ask"));
              step = Step::Defaulting;
            }
            break;
          case Step::Defaulting:
            // A row's actions are window actions: a second one within a second of the
            // last is dropped, for a person as for a script.
            if (auto saved = json::parse(read_all(root / "config" / "desktop.json"), nullptr, false);
                saved.is_object() && saved.value("mode", "") == "ask" &&
                std::chrono::steady_clock::now() - row_acted > 1500ms) {
              app->webview->eval(click("#folder-list li[data-slot] .folder-close"));
              step = Step::Closing;
            }
            break;
          case Step::Closing:
            if (seen("DELETE", "/api/runners/" + first_runner) &&
                std::none_of(rows.begin(), rows.end(), [](const json& r) { return r["state"] == "attached"; })) {
              app->webview->eval(click("#logout"));
              step = Step::LoggingOut;
            }
            break;
          case Step::LoggingOut:
            if (seen("POST", "/api/logout") && (*page)["account"].is_null()) {
              app->proxy.post(UserEvent::OpenFolder{later_folder.string()});  // dropped on the window
              app->webview->eval(kSignIn);
              step = Step::SigningIn;
            }
            break;
          case Step::SigningIn:
            for (const auto& row : rows)
              if ((*page)["account"] == "kim" && row["state"] == "attached" && row["path"] == later_folder.string())
                later_runner = row["runner"], later_mode = row["mode"];
            if (!later_runner.empty()) {
              EXPECT_EQ(later_mode, "ask");
              // The person approved it on the server.
              auto approved = kLong;
              approved["approved"] = true;
              server->queue_job(approved);
              step = Step::Running;
            }
            break;
          case Step::Running:
            if (fs::exists(later_folder / "started.txt")) {
              ask_to_quit(Quit::Shortcut);
              step = Step::Quitting;
            }
            break;
          case Step::Quitting:
            break;
        }
      },
      120s);
  ASSERT_EQ(code, 0) << "second start, step " << static_cast<int>(step) << ": the page shows " << page->dump();

  EXPECT_EQ(mode_posts(), (std::vector<std::string>{"read_only", "auto"}));
  auto deletes = [&] {
    std::size_t n = 0;
    for (const auto& s : server->seen()) n += s.method == "DELETE" && s.path == "/api/runners/" + later_runner;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return deletes() >= 1; }));
  EXPECT_EQ(deletes(), 1u);
  EXPECT_TRUE(eventually([] { return threads_named("quor-runner") == 0; }));
  EXPECT_TRUE(eventually([] { return our_descendants().empty(); })) << describe(our_descendants());
}

}  // namespace
}  // namespace quor_app

extern char** environ;

namespace quor_app {
namespace {

// ---- The program itself, ended in ways it does not choose.

// A process started by the test: the program, or an X server of its own.
struct Started {
  pid_t pid = 0;
  std::optional<int> status;  // once it has ended and was reaped

  // Every signal back to its default in the child (a test run in the background may
  // have SIGQUIT ignored, and the child would inherit that); standard error to `err`.
  Started(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& err,
          int keep_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, keep_fd);  // clears close-on-exec
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, a[0], &fa, &attr, a.data(), e.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Started() {
    if (!ended()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool ended() {
    int raw = 0;
    if (!status && pid > 0 && ::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
    return status.has_value() || pid <= 0;
  }
};

// The environment of this process with some entries replaced.
std::vector<std::string> env_with(const std::map<std::string, std::string>& changed) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!changed.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changed) out.push_back(name + "=" + value);
  return out;
}

class WholeProgram : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    other = returning_user("auto");
    knows_this_device();
    // A core image of an ended program is of no use here.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }

  // The ids of the runners that polled the server.
  std::set<std::string> runners_polling() const {
    std::set<std::string> out;
    for (const auto& s : server->seen())
      if (s.method == "GET" && s.path.starts_with("/api/runners/") && s.path.find("/jobs") != std::string::npos)
        out.insert(s.path.substr(13, s.path.find("/jobs") - 13));
    return out;
  }
  std::set<std::string> runners_left() const {
    std::set<std::string> out;
    for (const auto& s : server->seen())
      if (s.method == "DELETE" && s.path.starts_with("/api/runners/")) out.insert(s.path.substr(13));
    return out;
  }

  // Both folders attached, then, in each, a command running in the foreground and a
  // job in the background; each command also starts a process that leaves its process
  // group and session. The server hands a job to whichever runner asks first, so jobs
  // are queued one at a time until each folder has both kinds. False on a timeout.
  bool busy_in_both_folders(Started& program) {
    if (!eventually([&] { return runners_polling().size() == 2 || program.ended(); }, 90s) || program.ended())
      return false;
    int n = 0;
    std::string waiting_for;  // the marker of the job last queued
    auto has = [&](const fs::path& f, const std::string& kind) {
      for (const auto& e : fs::directory_iterator(f))
        if (e.path().filename().string().starts_with(kind)) return true;
      return false;
    };
    return eventually(
        [&] {
          // The last one runs, or was answered (refused: a limit of the folder that took it).
          if (!waiting_for.empty() && !fs::exists(folder / waiting_for) && !fs::exists(other / waiting_for) &&
              !replies(*server).contains(static_cast<std::uint64_t>(100 + n)))
            return false;
          std::string need;
          for (const char* kind : {"fg-", "bg-"})
            if (!has(folder, kind) || !has(other, kind)) need = kind;
          if (need.empty()) return true;
          ++n;
          waiting_for = need + std::to_string(n);
          json job = {{"id", 100 + n}, {"op", "exec"},   {"timeout_s", 300},           {"approved", true},
                      {"run_id", n},    {"conv", n},      {"background", need == "bg-"}};
          job["cmd"] = "setsid sleep 1000 & echo up > " + waiting_for + "; sleep 1000";
          server->queue_job(job);
          return false;
        },
        90s);
  }

  // What the server saw, for a failure's message.
  std::string requests() const {
    std::string out;
    for (const auto& s : server->seen()) out += s.method + " " + s.path + "\n";
    return out;
  }

  fs::path other;
};

// However the program ends unasked, nothing that the folders' commands started runs on
// after it; where a signal can be answered, the answer is the quit sequence (each
// runner leaves the server) and never a crash.
struct Unasked {
  const char* name;
  int signal;
  bool quits;  // answered with the quit sequence, status 0
};

void PrintTo(const Unasked& u, std::ostream* os) { *os << u.name; }

class AnUnaskedEnd : public WholeProgram, public ::testing::WithParamInterface<Unasked> {};

TEST_P(AnUnaskedEnd, LeavesNothingOfTheFoldersRunning) {
  const auto& c = GetParam();
  fs::path err = root / "program.err";
  Started program({QUOR_DESKTOP_BIN, folder.string()}, env_with({}), err);
  ASSERT_TRUE(busy_in_both_folders(program)) << read_all(err) << requests();
  ASSERT_EQ(::kill(program.pid, c.signal), 0);
  ASSERT_TRUE(eventually([&] { return program.ended(); }, 60s)) << read_all(err);
  if (c.quits) {
    EXPECT_TRUE(WIFEXITED(*program.status) && WEXITSTATUS(*program.status) == 0)
        << "status " << *program.status << "; " << read_all(err);
    EXPECT_EQ(runners_left(), runners_polling());
  } else {
    EXPECT_TRUE(WIFSIGNALED(*program.status) && WTERMSIG(*program.status) == c.signal) << *program.status;
  }
  EXPECT_TRUE(eventually([] { return our_descendants().empty(); }, 10s)) << describe(our_descendants());
}

INSTANTIATE_TEST_SUITE_P(Ends, AnUnaskedEnd,
                         ::testing::Values(Unasked{"Killed", SIGKILL, false},
                                           Unasked{"QuitSignal", SIGQUIT, false},
                                           Unasked{"FirstUserSignal", SIGUSR1, true},
                                           Unasked{"SecondUserSignal", SIGUSR2, true},
                                           Unasked{"AlarmSignal", SIGALRM, true}),
                         [](const ::testing::TestParamInfo<Unasked>& i) { return std::string(i.param.name); });

// The X server goes away under the program (a logout, a dropped ssh -X): it takes the
// quit path, so each runner leaves the server and nothing of the folders runs on.
TEST_F(WholeProgram, ALostDisplayTakesTheQuitPath) {
  fs::path err = root / "program.err";
  int shown[2];
  ASSERT_EQ(::pipe2(shown, O_CLOEXEC), 0);
  Started x({"/usr/bin/Xvfb", "-displayfd", std::to_string(shown[1]), "-nolisten", "tcp", "-screen", "0",
             "1280x1024x24"},
            env_with({}), root / "x.err", shown[1]);
  ::close(shown[1]);
  std::string number;
  for (char ch; ::read(shown[0], &ch, 1) == 1 && ch != '\n';) number += ch;
  ::close(shown[0]);
  ASSERT_FALSE(number.empty()) << read_all(root / "x.err");

  Started program({QUOR_DESKTOP_BIN, folder.string()}, env_with({{"DISPLAY", ":" + number}}), err);
  ASSERT_TRUE(busy_in_both_folders(program)) << read_all(err) << requests();
  ASSERT_EQ(::kill(x.pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return program.ended(); }, 60s)) << read_all(err);
  EXPECT_TRUE(WIFEXITED(*program.status) && WEXITSTATUS(*program.status) == 0)
      << "status " << *program.status << "; " << read_all(err);
  EXPECT_EQ(runners_left(), runners_polling());
  EXPECT_TRUE(x.ended());
  EXPECT_TRUE(eventually([] { return our_descendants().empty(); }, 10s)) << describe(our_descendants());
}

// The web engine's page processes below the program (its helpers' own children
// included).
std::vector<pid_t> page_processes_of(pid_t program) {
  auto procs = all_processes();
  std::map<pid_t, pid_t> parent;
  for (const auto& p : procs) parent[p.pid] = p.ppid;
  std::vector<pid_t> out;
  for (const auto& p : procs) {
    if (!p.comm.starts_with("WebKitWebProces") || p.state == 'Z') continue;
    for (pid_t up = p.ppid; up > 1; up = parent.contains(up) ? parent[up] : 0)
      if (up == program) {
        out.push_back(p.pid);
        break;
      }
  }
  return out;
}

// The page's process ends, and so does the one that replaces it, as soon as it shows
// (before it has said who it is to the engine, which is when a launch that fails is
// hardest to take), again and again: the program lives on, its runners keep answering
// and a later quit is clean.
TEST_F(WholeProgram, OutlivesItsPageProcessEndingAgainAtOnce) {
  fs::path err = root / "program.err";
  Started program({QUOR_DESKTOP_BIN, folder.string()}, env_with({}), err);
  ASSERT_TRUE(eventually([&] { return runners_polling().size() == 2 || program.ended(); }, 90s) && !program.ended())
      << read_all(err) << requests();
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds && !program.ended(); ++round) {
    std::vector<pid_t> first;
    ASSERT_TRUE(eventually([&] { return !(first = page_processes_of(program.pid)).empty() || program.ended(); }, 60s))
        << read_all(err);
    for (pid_t pid : first) ::kill(pid, SIGKILL);
    // Its replacement ended the moment it is seen: this looks without a pause.
    std::set<pid_t> gone(first.begin(), first.end());
    bool ended_again = false;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !ended_again && !program.ended() && std::chrono::steady_clock::now() < until;) {
      for (pid_t pid : page_processes_of(program.pid))
        if (!gone.contains(pid)) {
          ::kill(pid, SIGKILL);
          ended_again = true;
        }
    }
    ASSERT_TRUE(ended_again || program.ended()) << "no page process came back; " << read_all(err);
  }
  ASSERT_FALSE(program.ended()) << "status " << *program.status << "; " << read_all(err);
  // Its runners still take jobs.
  server->queue_job({{"id", 900}, {"op", "exec"}, {"cmd", "echo still-here"}, {"timeout_s", 30}, {"approved", true},
                     {"run_id", 9}});
  ASSERT_TRUE(eventually([&] { return replies(*server).contains(900) || program.ended(); }, 60s)) << read_all(err);
  EXPECT_NE(replies(*server)[900].dump().find("still-here"), std::string::npos) << replies(*server)[900].dump();
  ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return program.ended(); }, 60s)) << read_all(err);
  EXPECT_TRUE(WIFEXITED(*program.status) && WEXITSTATUS(*program.status) == 0)
      << "status " << *program.status << "; " << read_all(err);
  EXPECT_EQ(runners_left(), runners_polling());
}

// What a command leaves behind that hides from the watcher's look at environments (an
// agent started the usual way, a daemon whose new title writes over its environment)
// goes however the program ends; so it does when the watching process was killed
// first: the program says so and starts another.
struct Hidden {
  const char* name;
  int signal;
  bool watcher_killed_first;
};

void PrintTo(const Hidden& h, std::ostream* os) { *os << h.name; }

class HiddenLeftovers : public WholeProgram, public ::testing::WithParamInterface<Hidden> {};

std::vector<pid_t> watchers_of(pid_t program) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes())
    if (p.comm == "quor-sentinel" && p.ppid == program && p.state != 'Z') out.push_back(p.pid);
  return out;
}

TEST_P(HiddenLeftovers, GoWithTheProgram) {
  const auto& c = GetParam();
  fs::path err = root / "program.err";
  Started program({QUOR_DESKTOP_BIN, folder.string()}, env_with({}), err);
  ASSERT_TRUE(eventually([&] { return runners_polling().size() == 2 || program.ended(); }, 90s) && !program.ended())
      << read_all(err) << requests();
  server->queue_job({{"id", 700},
                     {"op", "exec"},
                     {"cmd",
                      "eval $(ssh-agent -s) > /dev/null; "
                      "setsid perl -e '$0 = \"x\" x 4000; sleep 1000' < /dev/null > /dev/null 2>&1 & "
                      "echo started"},
                     {"timeout_s", 30},
                     {"approved", true},
                     {"run_id", 7}});
  ASSERT_TRUE(eventually([&] { return replies(*server).contains(700) || program.ended(); }, 60s)) << read_all(err);
  if (c.watcher_killed_first) {
    std::vector<pid_t> first;
    ASSERT_TRUE(eventually([&] { return !(first = watchers_of(program.pid)).empty(); }, 30s));
    for (pid_t w : first) ::kill(w, SIGKILL);
    ASSERT_TRUE(eventually([&] {
      auto now = watchers_of(program.pid);
      return read_all(err).find("quor-sentinel " + std::to_string(first.front())) != std::string::npos && !now.empty() &&
             now.front() != first.front();
    }, 30s)) << read_all(err);
    // Collected: no zombie of it is left.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first.front())));
  }
  ASSERT_EQ(::kill(program.pid, c.signal), 0);
  ASSERT_TRUE(eventually([&] { return program.ended(); }, 60s)) << read_all(err);
  EXPECT_TRUE(eventually([] { return our_descendants().empty(); }, 10s)) << describe(our_descendants());
}

INSTANTIATE_TEST_SUITE_P(Ends, HiddenLeftovers,
                         ::testing::Values(Hidden{"Quit", SIGTERM, false}, Hidden{"Killed", SIGKILL, false},
                                           Hidden{"WatcherKilledFirst", SIGKILL, true}),
                         [](const ::testing::TestParamInfo<Hidden>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quor_app
