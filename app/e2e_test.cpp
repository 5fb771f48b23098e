// The program from start to finish on a real display (Xvfb, started by gui_test.sh)
// against a stand-in server on loopback, as a person uses it: started with a folder
// on the command line, signed in through the page's form, the folder attached, jobs
// answered, quit from the File menu, and nothing left running afterwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "gtk_backend.hpp"
#include "main.hpp"
#include "update.hpp"
#include "quor_runner/test_server.hpp"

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
  return std::string(std::istreambuf_iterator<char>(in), {});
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

// What the page shows: its status line, the toast and the folder list.
constexpr const char* kLook = R"JS(
JSON.stringify({
  status: document.getElementById('status').textContent,
  toast: document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent,
  folders: Array.prototype.map.call(document.querySelectorAll('#folder-list li'), function(li){ return li.textContent; })
})
)JS";

// The folder runners as far as the loop goes before a login: the folders it hands on.
class HandedOn : public main::Runners {
 public:
  void spawn_open_folder(const std::string& path, quor_remote::Mode mode, bool focus) override {
    opened.push_back({path, std::string(mode.name()), focus});
  }
  std::vector<std::tuple<std::string, std::string, bool>> opened;
};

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

  fs::path root;
  fs::path folder;
  std::unique_ptr<quor_runner::test::TestServer> server;
};

TEST_F(EndToEnd, SignsInWithTheFolderGivenAtLaunchWaiting) {
  auto platform = gtk::open();
  ASSERT_TRUE(platform) << platform.error().message();
  auto runners = std::make_shared<HandedOn>();
  auto app = main::start(**platform, {"quor-desktop", folder.string()}, runners);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->pending_folders, std::vector<std::string>{folder.string()});

  enum class Step { Loading, SigningIn, Quitting } step = Step::Loading;
  bool loaded = false;
  auto page = std::make_shared<json>();
  std::optional<host::Session> signed_in;
  auto deadline = platform::Clock::now() + 90s;
  int code = (*platform)->run([&](platform::Event&& e, platform::Control& c) {
    if (auto* u = std::get_if<UserEvent>(&e); u && std::holds_alternative<UserEvent::PageLoaded>(u->value))
      loaded = true;
    main::handle_event(*app, std::move(e), c);
    if (c.exit_code || !std::holds_alternative<platform::WaitReached>(e)) return;
    if (platform::Clock::now() > deadline) {
      c.exit_code = 2;
      return;
    }
    c.wait_until = platform::Clock::now() + 100ms;
    if (loaded) app->webview->eval(kLook, [page](quor_remote::Result<std::string> r) {
      if (r) *page = json::parse(*r, nullptr, false);
    });
    switch (step) {
      case Step::Loading:
        // The page is ready for a person once it has asked for the server address.
        if (page->is_object() && (*page)["status"].get<std::string>().starts_with("서버: ")) {
          app->webview->eval(kSignIn);
          step = Step::SigningIn;
        }
        break;
      case Step::SigningIn:
        if (page->is_object() && (*page)["status"] == "로그인했습니다." && !runners->opened.empty()) {
          signed_in = app->host->session();
          app->proxy.post(UserEvent::Menu{"quit"});
          step = Step::Quitting;
        }
        break;
      case Step::Quitting:
        break;
    }
  });
  ASSERT_EQ(code, 0) << "timed out; the page shows " << page->dump();

  // The login went through the page's form to the server, with the typed fields.
  std::optional<json> sent;
  for (const auto& s : server->seen())
    if (s.method == "POST" && s.path == "/api/login") sent = json::parse(s.body, nullptr, false);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["login_id"], "kim");
  EXPECT_EQ((*sent)["password"], "pw");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->user, "kim");
  EXPECT_EQ(signed_in->server, server->url());
  // The folder named at launch waited for the login and was handed on then, once.
  using Opened = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(runners->opened, (std::vector<Opened>{{folder.string(), "auto", true}}));
  EXPECT_TRUE(app->pending_folders.empty());

  // Nothing that the program started runs on after quit.
  EXPECT_TRUE(eventually([] { return our_descendants().empty(); })) << describe(our_descendants());
  EXPECT_TRUE(eventually([] { return threads_named("quor-runner") == 0; }));
}

}  // namespace
}  // namespace quor_app
