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

#include "display_test_util.hpp"
#include "gtk_backend.hpp"
#include "main.hpp"
#include "runners.hpp"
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
        if (status.starts_with("서버: ")) {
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
        if (shown.size() == 1 && !shown[0].get<std::string>().empty() && polled(shown[0]) &&
            app->window->title() == "Malvora Quor — 로컬 폴더 1개 · 전체 자동 실행") {
          runner_id = shown[0];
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

}  // namespace
}  // namespace quor_app
