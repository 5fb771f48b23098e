// The folder supervisor against a loopback server: opening up to the limit, duplicate
// and focus cases, closing while connecting, mode changes told to the server, loops
// that end, quitting, the place message and the title. Events are read from a real
// event channel.
#include "runners.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sstream>
#include <set>

#include "quor_remote/text.hpp"
#include "quor_runner/connect.hpp"
#include "quor_runner/jobs.hpp"
#include "quor_runner/test_server.hpp"
#include "quor_sys/test_util.hpp"
#include "test_util.hpp"

namespace quor_app::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quor_remote::Mode;
using quor_runner::test::Canned;
using quor_runner::test::TestServer;
using Kind = menus::SlotState;
using Clock = std::chrono::steady_clock;

constexpr const char* kStoppedTail = ". 작업 환경 메뉴에서 다시 여십시오.";

class Supervisor : public test::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    // Every runner holds a long poll, every kept-alive connection a thread.
    server = std::make_unique<TestServer>(std::nullopt, 64);
    channel = std::make_shared<EventChannel>();
    make({});
  }
  void TearDown() override {
    release_registration();  // a test that failed while it held one
    if (runners) {
      runners->quit_runners();
      EXPECT_TRUE(runners->wait_threads(120s)) << "threads left running";
    }
    runners.reset();
    server.reset();
    ConfigDir::TearDown();
  }

  // A supervisor with these hooks; pauses are only counted unless the test says.
  void make(SupervisorHooks hooks) {
    if (runners) {
      runners->quit_runners();
      ASSERT_TRUE(runners->wait_threads(120s));
    }
    if (!hooks.sleep)
      hooks.sleep = [this](std::chrono::milliseconds d) {
        std::lock_guard lock(mu);
        sleeps.push_back(d);
      };
    hooks.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    runners = std::make_unique<FolderRunners>(Proxy(channel), std::move(hooks));
    HostLink link;
    link.session = [this]() -> std::expected<host::Session, std::string> {
      std::lock_guard lock(mu);
      if (!logged_in) return std::unexpected(std::string("먼저 로그인하십시오."));
      return host::Session{server->url(), "quor_session=s1", "kim"};
    };
    link.check_me = [this] {
      std::lock_guard lock(mu);
      ++checks;
    };
    link.post = [this](const json& message) {
      std::lock_guard lock(mu);
      posted.push_back(message.dump());
    };
    runners->set_link(std::move(link));
  }

  fs::path folder(const std::string& name) {
    auto p = dir_.path / name;
    fs::create_directories(p);
    return p;
  }

  // Reads events until `done` holds, keeping the toasts; false when nothing came for a
  // long while (a hang guard, not a timing).
  bool wait_for(const std::function<bool()>& done) {
    while (!done()) {
      auto e = channel->pop_until(Clock::now() + 60s);
      if (!e) return false;
      keep(*e);
    }
    return true;
  }
  bool saw_toast(const std::string& text) {
    return wait_for([&] { return std::find(toasts.begin(), toasts.end(), text) != toasts.end(); });
  }
  // Every event left, once the supervisor's threads other than serving loops are over.
  void drain() {
    ASSERT_TRUE(runners->settle(120s));
    while (auto e = channel->try_pop()) keep(*e);
  }
  void keep(const UserEvent& e) {
    if (const auto* t = std::get_if<UserEvent::Toast>(&e.value)) {
      toasts.push_back(t->text);
      if (t->keep) failures.push_back(t->text);
    }
    if (std::holds_alternative<UserEvent::FoldersChanged>(e.value)) ++changes;
  }

  std::size_t requests(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& s : server->seen()) n += s.method == method && s.path == path;
    return n;
  }
  std::optional<FolderSlot> slot_of(const fs::path& p) {
    for (auto& s : runners->slots())
      if (s.path == p.string()) return s;
    return std::nullopt;
  }
  static std::string opened(const fs::path& p, const std::string& label = "전체 자동 실행") {
    return "폴더를 열었습니다: " + p.string() + " (" + label + ").";
  }
  std::vector<std::string> place_posts() {
    std::lock_guard lock(mu);
    return posted;
  }
  // The server holds its answer to a runner's registration (runner "77") until it is
  // released; registration_held is true once one has arrived, release_registration
  // only the first time.
  void hold_registration() {
    server->handle("/api/runners", [this, released = let_register_.get_future().share()](const httplib::Request&,
                                                                                        httplib::Response& res) {
      registration_arrived_.set_value();
      released.wait_for(120s);
      res.set_content(R"({"runner_id":"77","key":"k77"})", "application/json");
    });
  }
  bool registration_held() {
    return registration_arrived_.get_future().wait_for(120s) == std::future_status::ready;
  }
  bool release_registration() {
    if (registration_released_.exchange(true)) return false;
    let_register_.set_value();
    return true;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mu);
    now += by;
  }

  quor_sys::testing::TempDir dir_;
  std::unique_ptr<TestServer> server;
  std::shared_ptr<EventChannel> channel;
  std::unique_ptr<FolderRunners> runners;
  std::vector<std::string> toasts;
  std::vector<std::string> failures;  // the toasts kept as failures, which outlive the others
  std::size_t changes = 0;

  std::mutex mu;
  bool logged_in = true;
  int checks = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> posted;
  Clock::time_point now = Clock::now();

 private:
  std::promise<void> registration_arrived_, let_register_;
  std::atomic<bool> registration_released_ = false;
};

TEST(SupervisorTitle, CountsRunningAndDisconnectedFolders) {
  auto running = [](Mode m) { return std::make_pair(SlotState{Kind::Running, {}}, std::optional<Mode>(m)); };
  auto stopped = std::make_pair(SlotState{Kind::Stopped, "끊겼습니다"}, std::optional<Mode>());
  auto connecting = std::make_pair(SlotState{}, std::optional<Mode>());
  struct Case {
    std::vector<std::pair<SlotState, std::optional<Mode>>> rows;
    std::string title;
  };
  std::vector<Case> cases = {
      {{}, "Malvora Quor"},
      {{connecting}, "Malvora Quor"},
      {{running(Mode::Auto), running(Mode::Ask)}, "Malvora Quor — 로컬 폴더 2개 · 여러 권한"},
      {{running(Mode::Ask), running(Mode::Ask), connecting}, "Malvora Quor — 로컬 폴더 2개 · 실행 전 승인"},
      {{stopped, running(Mode::ReadOnly), stopped},
       "Malvora Quor — 로컬 폴더 1개 · 읽기 전용 · 연결 해제됨 2개"},
      {{stopped}, "Malvora Quor · 연결 해제됨 1개"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_text(c.rows), c.title);
}

TEST(SupervisorLogSink, ConnectionLinesBecomeToastsAndEveryLineGoesToStandardError) {
  struct Case {
    std::string line;
    bool toast;
    bool notice;
  };
  std::vector<Case> cases = {
      {"서버에 닿지 않습니다. 다시 시도합니다: 연결 거부", true, false},
      {"서버에 다시 닿았습니다.", true, false},
      {"다시 연결하지 못했습니다: 서버 답 500", true, false},
      {"다시 연결했습니다.", true, false},
      {"알림: 서버 버전(1.0.0)과 이 실행 파일의 버전(0.9.8)이 다릅니다.", false, true},
      {"  - read src/a.txt", false, false},
      {"서버", false, false},
      {" 서버에 닿지 않습니다", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto channel = std::make_shared<EventChannel>();
    std::atomic<bool> notice{false};
    ::testing::internal::CaptureStderr();
    log_sink(Proxy(channel), "/w/app", notice, c.line);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quor-desktop[실행기]: " + c.line + "\n");
    auto e = channel->try_pop();
    ASSERT_EQ(e.has_value(), c.toast);
    if (e) {
      EXPECT_EQ(std::get<UserEvent::Toast>(e->value).text, "로컬 러너(/w/app): " + c.line);
    }
    EXPECT_EQ(notice.load(), c.notice);
  }
}

// The jobs of several folders log at once; a reader of standard error (and the tools
// that collect it) must get each line whole, never one cut into another.
TEST(SupervisorLogSink, LinesFromConcurrentJobsStayWhole) {
  auto channel = std::make_shared<EventChannel>();
  std::atomic<bool> notice{false};
  constexpr int kThreads = 8, kLines = 300;
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> jobs;
    for (int t = 0; t < kThreads; ++t)
      jobs.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n)
          log_sink(Proxy(channel), "/w/app", notice, "job " + std::to_string(t) + " step " + std::to_string(n));
      });
  }
  std::istringstream err(::testing::internal::GetCapturedStderr());
  std::set<std::string> whole;
  for (std::string line; std::getline(err, line);) {
    EXPECT_TRUE(line.starts_with("quor-desktop[실행기]: job ")) << line;
    whole.insert(line);
  }
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < kLines; ++n)
      ASSERT_TRUE(whole.contains("quor-desktop[실행기]: job " + std::to_string(t) + " step " + std::to_string(n)))
          << t << " " << n;
}

TEST_F(Supervisor, EightFoldersOpenANinthIsRefusedAndStoppedOnesDoNotCount) {
  std::vector<fs::path> dirs;
  for (int i = 1; i <= 10; ++i) dirs.push_back(folder("f" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(runners->open_folder(dirs[i].string(), Mode::Auto, false)) << i;
  const std::string limit = "폴더는 8개까지 열 수 있습니다. 하나를 닫은 뒤 다시 여십시오.";
  EXPECT_EQ(runners->open_folder(dirs[8].string(), Mode::Auto, false), std::unexpected(limit));

  EXPECT_EQ(runners->title_suffix(), "Malvora Quor — 로컬 폴더 8개 · 전체 자동 실행");
  EXPECT_EQ(runners->runner_ids(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  auto entries = runners->menu_folder_entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[2].path, dirs[2].string());
  EXPECT_EQ(entries[2].runner_id, "3");
  EXPECT_EQ(entries[2].mode, Mode::Auto);
  EXPECT_EQ(runners->open_roots().front(), dirs[0]);
  ASSERT_TRUE(saw_toast(opened(dirs[7])));

  // The eighth closes; the ninth gets runner 9, whose first poll finds the login ended.
  server->can("/api/runners/9/jobs", Canned{401, R"({"error":"login"})"});
  runners->close_folder(slot_of(dirs[7])->id);
  ASSERT_TRUE(wait_for([&] { return !slot_of(dirs[7]); }));
  ASSERT_TRUE(runners->open_folder(dirs[8].string(), Mode::Auto, false));
  const std::string ended =
      "로컬 러너가 중지되었습니다(" + dirs[8].string() + "): 로그인이 끝났습니다(다시 로그인해야 합니다)" + kStoppedTail;
  ASSERT_TRUE(saw_toast(ended));
  // A stopped runner is a failure; an opened folder is not.
  EXPECT_EQ(failures, std::vector<std::string>{ended});
  auto stopped = slot_of(dirs[8]);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state.kind, Kind::Stopped);
  EXPECT_FALSE(stopped->runner);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(checks, 1);
  }

  // Seven open and one disconnected: an eighth opens, then nothing more.
  ASSERT_TRUE(runners->open_folder(dirs[9].string(), Mode::Auto, false));
  EXPECT_EQ(runners->title_suffix(), "Malvora Quor — 로컬 폴더 8개 · 전체 자동 실행 · 연결 해제됨 1개");
  EXPECT_EQ(runners->open_folder(dirs[8].string(), Mode::Auto, false), std::unexpected(limit));

  // With room again, the disconnected folder opens in place of its old slot.
  runners->close_folder(slot_of(dirs[9])->id);
  ASSERT_TRUE(wait_for([&] { return !slot_of(dirs[9]); }));
  server->can("/api/runners/11/jobs", Canned{401, R"({"error":"login"})"});
  ASSERT_TRUE(runners->open_folder(dirs[8].string(), Mode::Auto, false));
  auto again = slot_of(dirs[8]);
  ASSERT_TRUE(again);
  EXPECT_GT(again->id, stopped->id);
  auto all = runners->slots();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const FolderSlot& s) { return s.path == dirs[8].string(); }), 1);
  EXPECT_EQ(requests("DELETE", "/api/runners/8"), 1u);
}

TEST_F(Supervisor, ReopeningAnOpenFolderFocusesItOrIsRefused) {
  auto a = folder("a");
  ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, true));
  const std::string place = R"({"opened":true,"runner":"1","type":"place"})";
  EXPECT_EQ(place_posts(), std::vector<std::string>{place});
  auto before = runners->slots();

  // Through a symbolic link it is the same folder.
  fs::create_directory_symlink(a, dir_.path / "link");
  EXPECT_TRUE(runners->open_folder((dir_.path / "link").string(), Mode::ReadOnly, true));
  EXPECT_EQ(place_posts(), (std::vector<std::string>{place, place}));
  EXPECT_EQ(runners->open_folder(a.string(), Mode::Auto, false), std::unexpected(std::string("이미 열었거나 여는 중인 폴더입니다")));
  auto after = runners->slots();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[0].runner->worker->mode(), Mode::Auto);
  drain();
  EXPECT_EQ(std::count(toasts.begin(), toasts.end(), opened(a)), 1);
  EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(Supervisor, ClosingAConnectingFolderDetachesTheRunnerRegisteredMeanwhile) {
  hold_registration();
  auto a = folder("a");
  runners->spawn_open_folder(a.string(), Mode::Auto, true, false);
  ASSERT_TRUE(registration_held());

  auto connecting = runners->slots();
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0].state.kind, Kind::Connecting);
  EXPECT_EQ(connecting[0].server, server->url());
  EXPECT_EQ(runners->title_suffix(), "Malvora Quor");
  for (bool focus : {true, false})
    EXPECT_EQ(runners->open_folder(a.string(), Mode::Auto, focus),
              std::unexpected(std::string("이미 열었거나 여는 중인 폴더입니다")));

  runners->close_folder(connecting[0].id);
  EXPECT_TRUE(runners->slots().empty());
  release_registration();
  ASSERT_TRUE(saw_toast("폴더를 열지 못했습니다: 연결하는 동안 연결을 해제했습니다"));
  drain();
  EXPECT_EQ(requests("DELETE", "/api/runners/77"), 1u);
  EXPECT_EQ(requests("POST", "/api/logout"), 1u);
  EXPECT_TRUE(runners->slots().empty());
  EXPECT_TRUE(place_posts().empty());
}

TEST_F(Supervisor, FailedOpensRemoveTheirSlotAndSayWhy) {
  struct Case {
    std::string name;
    std::optional<Canned> session_answer;
    bool logged_in;
    std::string text;
    int checks;
  };
  std::vector<Case> cases = {
      {"nobody logged in", std::nullopt, false, "먼저 로그인하십시오.", 0},
      {"login ended", Canned{401, R"({"error":"login"})"}, true, "로그인이 끝났습니다(다시 로그인해야 합니다)", 1},
      {"no cookie", Canned{200, R"({"user":"kim"})"}, true, "서버가 러너용 세션을 주지 않았습니다", 0},
      {"cookie not text", Canned{200, R"({"cookie":5})"}, true, "서버가 러너용 세션을 주지 않았습니다", 0},
      {"cookie without =", Canned{200, R"({"cookie":"abc"})"}, true, "서버가 러너용 세션을 주지 않았습니다", 0},
      {"cookie with ;", Canned{200, R"({"cookie":"a=b; Path=/"})"}, true, "서버가 러너용 세션을 주지 않았습니다", 0},
      {"cookie with line feed", Canned{200, "{\"cookie\":\"a=b\\nX: y\"}"}, true, "서버가 러너용 세션을 주지 않았습니다", 0},
      {"server error", Canned{500, R"({"error":"서버가 바쁩니다"})"}, true, "서버가 바쁩니다", 0},
  };
  auto a = folder("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      logged_in = c.logged_in;
      checks = 0;
      posted.clear();
    }
    server->can("/api/me/runner-session", c.session_answer.value_or(Canned{}));
    toasts.clear();
    failures.clear();
    runners->spawn_open_folder(a.string(), Mode::Auto, true, false);
    ASSERT_TRUE(saw_toast("폴더를 열지 못했습니다: " + c.text));
    drain();
    EXPECT_TRUE(runners->slots().empty());
    EXPECT_EQ(toasts.size(), 1u);
    EXPECT_EQ(failures, toasts);
    std::lock_guard lock(mu);
    EXPECT_EQ(checks, c.checks);
    // A login the server refused: the page asks again who is signed in.
    EXPECT_EQ(std::count(posted.begin(), posted.end(), R"({"type":"account"})"), c.checks);
  }
  EXPECT_EQ(requests("POST", "/api/runners"), 0u);

  // The folder check fails before any slot exists, with the whole chain of the failure.
  auto missing = dir_.path / "gone";
  auto refused = runners->open_folder(missing.string(), Mode::Auto, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("폴더를 찾을 수 없습니다: " + missing.string() + ": ")) << refused.error();
  std::ofstream(dir_.path / "file") << "x";
  EXPECT_EQ(runners->open_folder((dir_.path / "file").string(), Mode::Auto, true),
            std::unexpected("폴더가 아닙니다: " + (dir_.path / "file").string()));
}

TEST_F(Supervisor, TheOpenToastCarriesTheVersionNoticeLoggedDuringTheAttach) {
  server->handle("/api/runners", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"runner_id":"5","key":"k5","server_version":"9.9.9"})", "application/json");
  });
  server->handle("/api/runners/5/jobs", [this](const httplib::Request&, httplib::Response& res) {
    server->wait_released();
    res.set_content(R"({"jobs":[]})", "application/json");
  });
  auto a = folder("a");
  {
    // A folder in the home folder is shown as the page's list shows it.
    quor_sys::testing::EnvVar home("HOME", fs::canonical(dir_.path).string());
    runners->spawn_open_folder(a.string(), Mode::Allowlist, true, false);
    ASSERT_TRUE(saw_toast("폴더를 열었습니다: ~/a (허용 목록 자동 실행). 이 앱의 버전(0.9.8)이 서버와 다릅니다. 파일 "
                          "메뉴의 업데이트 확인에서 새 버전을 확인할 수 있습니다."));
  }
  auto remembered = config::recent_folders_for(server->url(), "kim");
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0].folder, a.string());
  EXPECT_EQ(remembered[0].mode, "allowlist");
  EXPECT_TRUE(remembered[0].open);
}

TEST_F(Supervisor, ModeChangesAreToldToTheServer) {
  struct Case {
    std::string name;
    Mode from;
    Mode to;
    std::vector<int> statuses;  // the server's answers in turn
    std::size_t attempts;
    Mode local;
    std::string toast;
    int checks;
  };
  std::vector<Case> cases = {
      {"lowering accepted", Mode::Auto, Mode::Ask, {200}, 1, Mode::Ask, "실행 권한을 '실행 전 승인'으로 내렸습니다.", 0},
      {"lowering on the second try", Mode::Auto, Mode::ReadOnly, {503, 204}, 2, Mode::ReadOnly,
       "실행 권한을 '읽기 전용'으로 내렸습니다.", 0},
      {"lowering never accepted", Mode::Allowlist, Mode::ReadOnly, {500, 502, 503}, 3, Mode::ReadOnly,
       "이 컴퓨터에서는 실행 권한을 '읽기 전용'으로 내렸지만 서버에 알리지 못했습니다(서버 답 503). 서버와 화면에는 "
       "이전 권한이 표시될 수 있으며, 이 컴퓨터에서는 내린 권한으로만 실행합니다. 일치시키려면 폴더를 닫은 뒤 다시 "
       "여십시오.",
       0},
      {"lowering with the login ended", Mode::Auto, Mode::Ask, {401}, 1, Mode::Ask,
       "이 컴퓨터에서는 실행 권한을 '실행 전 승인'으로 내렸지만 서버에 알리지 못했습니다(로그인이 끝났습니다(다시 "
       "로그인해야 합니다)). 서버와 화면에는 이전 권한이 표시될 수 있으며, 이 컴퓨터에서는 내린 권한으로만 "
       "실행합니다. 일치시키려면 폴더를 닫은 뒤 다시 여십시오.",
       1},
      {"raise refused", Mode::ReadOnly, Mode::Auto, {403}, 1, Mode::ReadOnly, "실행 권한을 올리지 못했습니다(서버 답 403).", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto id = std::to_string(i + 1);
    auto path = "/api/runners/" + id + "/mode";
    auto answers = std::make_shared<std::vector<int>>(c.statuses);
    auto bodies = std::make_shared<std::vector<std::string>>();
    auto bodies_mu = std::make_shared<std::mutex>();
    server->handle(path, [answers, bodies, bodies_mu](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(*bodies_mu);
      bodies->push_back(req.body);
      res.status = answers->empty() ? 500 : answers->front();
      if (!answers->empty()) answers->erase(answers->begin());
      res.set_content(res.status == 401 ? R"({"error":"login"})" : "{}", "application/json");
    });
    {
      std::lock_guard lock(mu);
      sleeps.clear();
      checks = 0;
    }
    toasts.clear();
    auto f = folder("m" + id);
    ASSERT_TRUE(runners->open_folder(f.string(), c.from, false));
    auto slot = *slot_of(f);
    ASSERT_EQ(slot.runner->id(), id);
    runners->set_folder_mode(slot.id, c.to);
    // A lowering holds here before the server is asked; a raise waits for it.
    EXPECT_EQ(slot.runner->worker->mode(), c.to < c.from ? c.to : c.from);
    ASSERT_TRUE(saw_toast(c.toast));
    drain();
    EXPECT_EQ(slot.runner->worker->mode(), c.local);
    EXPECT_EQ(requests("POST", path), c.attempts);
    {
      std::lock_guard lock(*bodies_mu);
      ASSERT_FALSE(bodies->empty());
      EXPECT_EQ(json::parse(bodies->front()), (json{{"mode", std::string(c.to.name())}}));
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.attempts - 1, 5s));
    EXPECT_EQ(checks, c.checks);
  }
  // Slots and runners that are not there change nothing.
  runners->set_folder_mode(9999, Mode::ReadOnly);
  drain();
  EXPECT_EQ(requests("POST", "/api/runners/9999/mode"), 0u);
}

// A mode the server sets reaches the page's row, the menus and the title at once: the
// folder list is sent again, as it is for the desktop's own changes.
TEST_F(Supervisor, ModesTheServerSetsAreShownAtOnce) {
  struct Case {
    std::string name;
    Mode from;
    std::function<void()> send;
    Mode to;
  };
  const Case cases[] = {
      {"raise_mode", Mode::ReadOnly, [&] { server->queue_job({{"id", 1}, {"op", "raise_mode"}, {"mode", "auto"}, {"by", "kim"}}); },
       Mode::Auto},
      {"set_mode", Mode::Auto, [&] { server->queue_job({{"id", 2}, {"op", "set_mode"}, {"mode", "ask"}}); }, Mode::Ask},
      {"a poll's lower mode", Mode::Auto,
       [&] {
         // The answer that carries it comes with the next job.
         server->poll_mode("read_only");
         server->queue_job({{"id", 3}, {"op", "read"}, {"path", "none.txt"}, {"max_bytes", 10}});
       },
       Mode::ReadOnly},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = folder("s" + std::to_string(++n));
    ASSERT_TRUE(runners->open_folder(f.string(), c.from, false));
    drain();
    const auto before = changes;
    c.send();
    ASSERT_TRUE(wait_for([&] { return changes > before; })) << "the folder list was not sent again";
    auto entries = runners->menu_folder_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mode, c.to);
    runners->close_folder(slot_of(f)->id);
    ASSERT_TRUE(wait_for([&] { return !slot_of(f); }));
  }
}

TEST_F(Supervisor, QuittingStopsEveryRunnerAndRemembersTheFolders) {
  // Real pauses here: the runners end while quitting waits, well within its fifty. Its
  // first pause lasts until they have taken leave of the server, which a busy machine
  // may take longer than fifty pauses to let them do.
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  make({[this, quitting](std::chrono::milliseconds d) {
          {
            std::lock_guard lock(mu);
            sleeps.push_back(d);
          }
          if (*quitting)
            quor_sys::testing::eventually([&] {
              std::size_t left = 0;
              for (int id = 1; id <= 3; ++id) left += requests("DELETE", "/api/runners/" + std::to_string(id)) == 0;
              return left == 0;
            });
          std::this_thread::sleep_for(d);
        },
        {},
        {}});
  std::vector<fs::path> dirs = {folder("a"), folder("b"), folder("c")};
  for (const auto& d : dirs) ASSERT_TRUE(runners->open_folder(d.string(), Mode::Ask, false));
  runners->set_folder_mode(runners->slots()[1].id, Mode::ReadOnly);
  ASSERT_TRUE(saw_toast("실행 권한을 '읽기 전용'으로 내렸습니다."));
  *quitting = true;
  runners->quit_runners();
  EXPECT_TRUE(runners->slots().empty());
  {
    std::lock_guard lock(mu);
    EXPECT_LT(sleeps.size(), 50u);
  }
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(requests("DELETE", "/api/runners/" + std::to_string(id)), 1u) << id;
  auto remembered = config::recent_folders_for(server->url(), "kim");
  ASSERT_EQ(remembered.size(), 3u);
  for (const auto& r : remembered) {
    EXPECT_TRUE(r.open) << r.folder;
    EXPECT_EQ(r.mode, r.folder == dirs[1].string() ? "read_only" : "ask") << r.folder;
  }
  drain();
  EXPECT_EQ(std::count_if(toasts.begin(), toasts.end(), [](const std::string& t) { return t.starts_with("로컬 러너"); }),
            0);
}

// A folder still connecting when the user quits: quitting waits for it, so that the
// runner the server registered meanwhile takes its leave before the program ends.
TEST_F(Supervisor, QuittingWaitsForAFolderStillConnectingToTakeLeave) {
  hold_registration();
  // Quitting's first pause lets the registration through and lasts until the runner
  // has taken leave; the pauses after it pass at once. (Quitting that did not wait
  // would not pause at all.)
  std::atomic<bool> quitting = false;
  make({[&](std::chrono::milliseconds d) {
          {
            std::lock_guard lock(mu);
            sleeps.push_back(d);
          }
          if (!quitting || !release_registration()) return;
          quor_sys::testing::eventually([&] {
            return requests("DELETE", "/api/runners/77") == 1 && requests("POST", "/api/logout") == 1;
          });
        },
        {},
        {}});
  auto a = folder("a");
  runners->spawn_open_folder(a.string(), Mode::Auto, true, false);
  ASSERT_TRUE(registration_held());
  quitting = true;
  runners->quit_runners();
  EXPECT_EQ(requests("DELETE", "/api/runners/77"), 1u);
  EXPECT_TRUE(runners->slots().empty());
  release_registration();
}

TEST_F(Supervisor, QuittingGivesUpOnALoopThatDoesNotEnd) {
  std::promise<void> end;
  auto ended = end.get_future().share();
  make({{}, {}, [ended](quor_runner::connect::Attached&) -> quor_remote::Result<void> {
          ended.wait_for(120s);
          return {};
        }});
  auto a = folder("a");
  ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, false));
  runners->quit_runners();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(50, 100ms));
  }
  ASSERT_EQ(runners->slots().size(), 1u);
  EXPECT_TRUE(runners->slots()[0].runner->stop->load());

  // When it does end, the slot goes without a word: the user asked for it.
  end.set_value();
  ASSERT_TRUE(wait_for([&] { return runners->slots().empty(); }));
  drain();
  EXPECT_EQ(toasts, std::vector<std::string>{opened(a)});
}

TEST_F(Supervisor, ALoopThatEndsLeavesTheFolderDisconnectedWithItsReason) {
  struct Case {
    std::string name;
    std::function<quor_remote::Result<void>()> serve;
    std::string reason;
    bool toasted;
  };
  std::vector<Case> cases = {
      {"ended by itself", [] { return quor_remote::Result<void>(); }, "끊겼습니다", false},
      {"failed",
       [] {
         return quor_remote::Result<void>(
             std::unexpected(quor_remote::Error("디스크가 가득 찼습니다").with("결과를 보내지 못했습니다")));
       },
       "결과를 보내지 못했습니다: 디스크가 가득 찼습니다", true},
      {"fault", []() -> quor_remote::Result<void> { throw std::runtime_error("boom"); }, "러너에서 오류(panic)가 났습니다",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make({{}, {}, [serve = c.serve](quor_runner::connect::Attached&) { return serve(); }});
    toasts.clear();
    auto a = folder("a");
    ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, true));
    ASSERT_TRUE(wait_for([&] { return runners->slots().at(0).state.kind == Kind::Stopped; }));
    drain();
    // Only a failure is worth a toast; the title tells of the rest.
    std::vector<std::string> told = {opened(a)};
    if (c.toasted) told.push_back("로컬 러너가 중지되었습니다(" + a.string() + "): " + c.reason + kStoppedTail);
    EXPECT_EQ(toasts, told);
    auto slots = runners->slots();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].state.kind, Kind::Stopped);
    EXPECT_EQ(slots[0].state.reason, c.reason);
    EXPECT_EQ(runners->title_suffix(), "Malvora Quor · 연결 해제됨 1개");
    EXPECT_TRUE(runners->runner_ids().empty());
    EXPECT_TRUE(runners->open_roots().empty());
    auto items = runners->folder_items_snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state, Kind::Stopped);
    runners->close_folder(slots[0].id);
    EXPECT_TRUE(runners->slots().empty());
  }
}

TEST_F(Supervisor, TheServerEndingTheLoginStopsTheRunnerWithItsExplanation) {
  struct Case {
    std::string name;
    std::string answer;
    std::string toast;  // with {} for the folder
  };
  std::vector<Case> cases = {
      {"login ended", R"({"error":"login"})",
       "로컬 러너가 중지되었습니다({}): 로그인이 끝났습니다(다시 로그인해야 합니다). 작업 환경 메뉴에서 다시 여십시오."},
      {"account closed", R"({"error":"계정이 정지되었습니다","detail":{"reason":"account_disabled"}})",
       "로컬 러너를 중지했습니다({}). 계정이 정지되었습니다. 진행 중이던 요청도 중지되었습니다."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    server->can("/api/runners/" + std::to_string(i + 1) + "/jobs", Canned{401, c.answer});
    auto f = folder("s" + std::to_string(i));
    ASSERT_TRUE(runners->open_folder(f.string(), Mode::Auto, false));
    ASSERT_TRUE(saw_toast(quor_remote::fill(c.toast, f.string())));
    EXPECT_EQ(requests("DELETE", "/api/runners/" + std::to_string(i + 1)), 1u);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(checks, 2);
}

TEST_F(Supervisor, ClosingARunningFolderRemovesItWithoutAToast) {
  auto a = folder("a");
  auto b = folder("b");
  ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, false));
  ASSERT_TRUE(runners->open_folder(b.string(), Mode::Ask, false));
  EXPECT_EQ(runners->title_suffix(), "Malvora Quor — 로컬 폴더 2개 · 여러 권한");
  runners->close_folder(slot_of(a)->id);
  ASSERT_TRUE(wait_for([&] { return !slot_of(a); }));
  drain();
  EXPECT_EQ(toasts, (std::vector<std::string>{opened(a), opened(b, "실행 전 승인")}));
  EXPECT_EQ(requests("DELETE", "/api/runners/1"), 1u);
  EXPECT_EQ(runners->open_roots(), std::vector<fs::path>{b});
  auto remembered = config::recent_folders_for(server->url(), "kim");
  ASSERT_EQ(remembered.size(), 2u);
  EXPECT_EQ(remembered[0].folder, a.string());
  EXPECT_FALSE(remembered[0].open);
  EXPECT_EQ(remembered[0].mode, "auto");

  // Logging out stops the rest the same way.
  runners->stop_all_runners();
  ASSERT_TRUE(wait_for([&] { return runners->slots().empty(); }));
  drain();
  EXPECT_EQ(toasts.size(), 2u);
}

// A runner takes leave of the server with its removal, then its logout, both within one
// bound: the logout follows the removal's answer, and a removal the server holds past
// the bound leaves no time for a logout of its own (a quit would wait for both).
TEST_F(Supervisor, ARunnersGoodbyesGoInOrderWithinOneBound) {
  auto index_of = [&](const std::string& method, const std::string& path, std::size_t from = 0) {
    auto seen = server->seen();
    for (std::size_t i = from; i < seen.size(); ++i)
      if (seen[i].method == method && seen[i].path == path) return i;
    return seen.size();
  };
  auto a = folder("a");
  ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, false));
  runners->close_folder(slot_of(a)->id);
  ASSERT_TRUE(wait_for([&] { return !slot_of(a); }));
  auto removed = index_of("DELETE", "/api/runners/1");
  ASSERT_LT(removed, server->seen().size());
  EXPECT_LT(index_of("POST", "/api/logout", removed), server->seen().size()) << "no logout after the removal";
  EXPECT_EQ(requests("POST", "/api/logout"), 1u);

  std::promise<void> go;
  auto released = go.get_future().share();
  server->handle("/api/runners/2", [released](const httplib::Request&, httplib::Response& res) {
    released.wait_for(120s);
    res.status = 204;
  });
  auto b = folder("b");
  ASSERT_TRUE(runners->open_folder(b.string(), Mode::Auto, false));
  runners->close_folder(slot_of(b)->id);
  ASSERT_TRUE(wait_for([&] { return !slot_of(b); }));
  EXPECT_EQ(requests("DELETE", "/api/runners/2"), 1u);
  EXPECT_EQ(requests("POST", "/api/logout"), 1u) << "the logout had a wait of its own after the held removal";
  go.set_value();
}

TEST_F(Supervisor, ARunnerTheServerForgotRegistersAgainAndTheUserIsTold) {
  auto a = folder("a");
  ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, false));
  EXPECT_EQ(runners->runner_ids(), std::vector<std::string>{"1"});
  // A restarted server: the held poll ends with a job, the next one finds the runner unknown.
  server->forget_runners();
  server->queue_job(json{{"id", 1}, {"op", "no_such_op"}});
  ASSERT_TRUE(saw_toast("로컬 러너(" + a.string() + "): 다시 연결했습니다."));
  ASSERT_TRUE(wait_for([&] { return runners->runner_ids() == std::vector<std::string>{"2"}; }));
  auto slots = runners->slots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].state.kind, Kind::Running);
  EXPECT_EQ(runners->menu_folder_entries().at(0).runner_id, "2");
}

TEST_F(Supervisor, ThePlaceMessageIsRepeatedOnceWithinAMinute) {
  const std::string place = R"({"opened":true,"runner":"1","type":"place"})";
  auto a = folder("a");
  ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, true));
  advance(59s);
  runners->repost_place();
  runners->repost_place();
  EXPECT_EQ(place_posts(), (std::vector<std::string>{place, place}));

  // A new focus, then a page load a minute later: too late.
  ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, true));
  advance(60s);
  runners->repost_place();
  EXPECT_EQ(place_posts().size(), 3u);

  // A focus whose runner has gone is not repeated.
  ASSERT_TRUE(runners->open_folder(a.string(), Mode::Auto, true));
  runners->close_folder(runners->slots()[0].id);
  ASSERT_TRUE(wait_for([&] { return runners->slots().empty(); }));
  runners->repost_place();
  EXPECT_EQ(place_posts().size(), 4u);
}

}  // namespace
}  // namespace quor_app::main
