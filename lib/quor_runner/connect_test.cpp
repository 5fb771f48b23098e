// The runner's life against a loopback server: registration, the long poll with a
// batch of jobs, failures of the server and of the login, results and detaching.
#include "quor_runner/connect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quor_runner/test_closing_server.hpp"
#include "quor_runner/test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::connect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::Canned;
using test::TestServer;

using quor_sys::testing::TempDir;

// Log lines and pauses as the runner made them; pauses are recorded, not slept.
struct Trace : std::enable_shared_from_this<Trace> {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> pauses;

  Hooks hooks() {
    Hooks h;
    // Job threads may outlive the test's own view of the runner.
    auto self = shared_from_this();
    h.log = [self](std::string_view line) {
      std::lock_guard lock(self->mu);
      self->lines.emplace_back(line);
    };
    h.sleep = [self](std::chrono::milliseconds ms) {
      std::lock_guard lock(self->mu);
      self->pauses.push_back(ms);
    };
    return h;
  }
  std::size_t paused() {
    std::lock_guard lock(mu);
    return pauses.size();
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Waits for a condition that the runner's threads make true.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

client::Api api_for(const TestServer& server) { return *client::Api::make(server.url(), "quor_session=s1", 60s); }

std::shared_ptr<Attached> attach(const TestServer& server, const TempDir& dir, Trace& trace,
                                 quor_remote::Mode mode = quor_remote::Mode::Auto) {
  Options o;
  o.folder = dir.path.string();
  o.mode = mode;
  auto a = attach_with(api_for(server), o, trace.hooks());
  EXPECT_TRUE(a) << (a ? "" : a.error().text());
  return a ? *a : nullptr;
}

// Stops the runner as its owner does and waits for the loop to end.
Result<void> stop_and_join(Attached& a, std::thread& loop, Result<void>& outcome) {
  a.stop->store(true);
  a.api->shutdown();
  loop.join();
  return outcome;
}

TEST(Attach, RegistersWithRecordModeAndAllowRules) {
  TestServer server;
  TempDir dir;
  auto trace_owner = std::make_shared<Trace>();
  Trace& trace = *trace_owner;
  Options o{dir.path.string(), {"npm test"}, "desk-1", quor_remote::Mode::Ask};
  Hooks h = trace.hooks();
  h.client = "desktop";
  auto a = attach_with(api_for(server), o, h);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)->id(), "1");
  auto body = json::parse(server.last().body);
  EXPECT_EQ(body["mode"], "ask");
  EXPECT_EQ(body["allow"], json::array({"npm test"}));
  EXPECT_EQ(body["info"]["host"], "desk-1");
  EXPECT_EQ(body["info"]["client"], "desktop");
  EXPECT_EQ(server.last().body.find("\"allow\""), 4U) << "keys in ascending order, indented";

  o.allow = {"cat ../../etc/passwd"};
  auto refused = attach_with(api_for(server), o, trace.hooks());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("허용 규칙 `cat ../../etc/passwd` 을 쓸 수 없습니다: "))
      << refused.error().text();
}

TEST(Attach, ServerVersionNoticeOnlyForANewerServer) {
  const std::pair<std::string, bool> cases[] = {{"0.9.9", true}, {"0.9.8", false}, {"0.9.7", false}, {"abc", false}};
  for (const auto& [version, notice] : cases) {
    TestServer server;
    TempDir dir;
    auto trace_owner = std::make_shared<Trace>();
    Trace& trace = *trace_owner;
    server.can("/api/runners", {200, json{{"runner_id", "r9"}, {"key", "k9"}, {"server_version", version}}.dump()});
    auto a = attach(server, dir, trace);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id(), "r9");
    EXPECT_EQ(trace.count("알림: 서버 버전(" + version + ")과 이 실행 파일의 버전(0.9.8)이 다릅니다."), notice ? 1U : 0U)
        << version;
  }
}

TEST(Attach, RegistrationFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"key":"k"})", "서버가 러너 id 를 주지 않았습니다"},
      {R"({"runner_id":5,"key":"k"})", "서버가 러너 id 를 주지 않았습니다"},
      {R"({"runner_id":"5"})", "서버가 열쇠를 주지 않았습니다"},
  };
  for (const auto& [answer, text] : cases) {
    TestServer server;
    TempDir dir;
    auto trace_owner = std::make_shared<Trace>();
    Trace& trace = *trace_owner;
    server.can("/api/runners", {200, answer});
    Options o{dir.path.string(), {}, {}, quor_remote::Mode::Ask};
    auto a = attach_with(api_for(server), o, trace.hooks());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), text);
  }
}

TEST(SessionGone, AccountClosedOnlyForTheThreeReasons) {
  const std::pair<std::string, bool> cases[] = {{"account_disabled", true},
                                                {"account_deleted", true},
                                                {"account_pending", true},
                                                {"expired", false}};
  for (const auto& [reason, closed] : cases) {
    TestServer server;
    TempDir dir;
    auto trace_owner = std::make_shared<Trace>();
    Trace& trace = *trace_owner;
    server.can("/api/runners",
               {401, json{{"detail", {{"reason", reason}}}, {"error", "계정이 정지되었습니다\u200b"}}.dump()});
    Options o{dir.path.string(), {}, {}, quor_remote::Mode::Ask};
    auto a = attach_with(api_for(server), o, trace.hooks());
    ASSERT_FALSE(a);
    EXPECT_TRUE(session_gone(a.error()));
    EXPECT_TRUE(session_gone(quor_remote::Error(a.error()).with("폴더 연결")));
    if (closed) {
      EXPECT_EQ(a.error().text(), "계정이 정지되었습니다\\u{200B}");
      EXPECT_EQ(account_closed(a.error()), "계정이 정지되었습니다\\u{200B}");
    } else {
      EXPECT_EQ(a.error().text(), "로그인 세션이 끝났습니다. `quor login " + server.url() +
                                      "` 로 다시 로그인한 뒤 연결하십시오.");
      EXPECT_EQ(account_closed(a.error()), std::nullopt);
    }
  }
  EXPECT_FALSE(session_gone(quor_remote::Error("다른 실패")));
}

TEST(CheckFolder, RefusesRootHomeAndNonFolders) {
  TempDir dir;
  fs::create_directories(dir.path / "home" / "proj");
  std::ofstream(dir.path / "file.txt") << "x";
  fs::create_symlink(dir.path / "home" / "proj", dir.path / "link");
  const char* old = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  std::string saved = old ? old : "";
  ::setenv("HOME", (dir.path / "home").c_str(), 1);
  auto home = check_folder((dir.path / "home").string());
  auto inside = check_folder((dir.path / "home" / "proj").string());
  auto link = check_folder((dir.path / "link").string());
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");

  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().text(), "홈 폴더 자체는 선택할 수 없습니다(비밀 파일이 많습니다). 작업할 프로젝트 폴더를 선택하십시오.");
  EXPECT_EQ(inside, (dir.path / "home" / "proj").string());
  EXPECT_EQ(link, (dir.path / "home" / "proj").string());
  EXPECT_EQ(check_folder("/").error().text(),
            "파일 시스템의 루트는 선택할 수 없습니다. 작업할 프로젝트 폴더를 선택하십시오.");
  EXPECT_EQ(check_folder((dir.path / "file.txt").string()).error().text(),
            "폴더가 아닙니다: " + (dir.path / "file.txt").string());
  auto missing = check_folder("no/such/dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().context().back(), "폴더를 찾을 수 없습니다: no/such/dir");
}

TEST(Serve, AnswersABatchAfterLoweringTheMode) {
  TestServer server;
  TempDir dir;
  auto trace_owner = std::make_shared<Trace>();
  Trace& trace = *trace_owner;
  std::ofstream(dir.path / "a.txt") << "hello\n";
  auto a = attach(server, dir, trace, quor_remote::Mode::Auto);
  ASSERT_TRUE(a);
  server.poll_mode("read_only");
  server.queue_job(json::parse(R"({"id":1,"op":"read","path":"a.txt","max_bytes":100})"));
  server.queue_job(json::parse(
      R"({"id":2,"op":"write","path":"b.txt","content":"x\n","approved":false,"run_id":2})"));
  server.queue_job(json{{"id", 7}, {"op", "no_such_op"}});
  server.queue_job(json{{"op", "read"}, {"path", "a.txt"}});
  Result<void> outcome;
  std::thread loop([&] { outcome = a->serve(); });
  ASSERT_TRUE(eventually([&] { return server.results().size() >= 3; }));
  ASSERT_TRUE(stop_and_join(*a, loop, outcome));
  EXPECT_EQ(a->worker->mode(), quor_remote::Mode::ReadOnly);

  std::map<std::uint64_t, json> replies;
  for (const auto& r : server.results()) replies[r["results"][0]["id"]] = r["results"][0]["reply"];
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(replies[1]["kind"], "text");
  EXPECT_EQ(replies[2]["kind"], "err") << "written after the lowering: " << replies[2];
  EXPECT_FALSE(fs::exists(dir.path / "b.txt"));
  EXPECT_EQ(replies[7]["kind"], "err");
  EXPECT_EQ(replies[7]["code"], "other");
  EXPECT_TRUE(replies[7]["message"].get<std::string>().starts_with("이 러너가 읽지 못한 할 일입니다("));
  EXPECT_TRUE(replies[7]["message"].get<std::string>().ends_with("). 러너를 업데이트하십시오"));
}

TEST(Serve, ModeIsLoweredNeverRaised) {
  const std::tuple<std::string, quor_remote::Mode> cases[] = {
      {"auto", quor_remote::Mode::Ask}, {"read_only", quor_remote::Mode::ReadOnly}, {"bogus", quor_remote::Mode::Ask}};
  for (const auto& [mode, after] : cases) {
    TestServer server;
    TempDir dir;
    auto trace_owner = std::make_shared<Trace>();
    Trace& trace = *trace_owner;
    auto a = attach(server, dir, trace, quor_remote::Mode::Ask);
    ASSERT_TRUE(a);
    server.poll_mode(mode);
    server.queue_job(json::parse(R"({"id":1,"op":"read","path":"x","max_bytes":1})"));
    Result<void> outcome;
    std::thread loop([&] { outcome = a->serve(); });
    ASSERT_TRUE(eventually([&] { return !server.results().empty(); }));
    ASSERT_TRUE(stop_and_join(*a, loop, outcome));
    EXPECT_EQ(a->worker->mode(), after) << mode;
  }
}

// A server that closes every poll's connection unanswered is down, whatever the
// client's time-out. Each poll's fate follows from the pauses so far: a poll and its
// one resend on a dead kept-alive connection meet the same answer.
TEST(Serve, ServerDownAndUpIsLoggedOnceEachWithGrowingPauses) {
  TempDir dir;
  auto trace = std::make_shared<Trace>();
  std::shared_ptr<Attached> a;
  std::atomic<bool> answered = false;
  // Polls fail until the third pause; one answers; the next fails; the one after fails
  // once the owner stopped.
  test::ClosingServer server([&](const test::Heard& h) -> test::CloseAnswer {
    if (h.method == "POST" && h.target == "/api/runners")
      return std::pair{200, std::string(R"({"runner_id":"1","key":"k1"})")};
    auto paused = trace->paused();
    if (paused == 3 && !answered.exchange(true)) return std::pair{200, std::string(R"({"jobs":[]})")};
    if (paused == 4) a->stop->store(true);
    return std::nullopt;
  });
  const Options o{.folder = dir.path.string(), .mode = quor_remote::Mode::Auto};
  auto made = attach_with(*client::Api::make(server.url(), "quor_session=s1", 60s), o, trace->hooks());
  ASSERT_TRUE(made) << made.error().text();
  a = *made;
  EXPECT_TRUE(a->serve());
  const std::vector<std::chrono::milliseconds> pauses = {2s, 4s, 8s, 2s};
  EXPECT_EQ(trace->pauses, pauses);
  EXPECT_EQ(trace->count("서버에 닿지 않습니다. 다시 시도합니다: 서버(" + server.url() + ")에 연결하지 못했습니다: "), 2U);
  EXPECT_EQ(trace->count("서버에 다시 닿았습니다."), 1U);
  auto lines = trace->copy();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[1], "서버에 다시 닿았습니다.");
}

TEST(Serve, PausesStopGrowingAtFifteenSeconds) {
  TempDir dir;
  auto trace = std::make_shared<Trace>();
  std::shared_ptr<Attached> a;
  test::ClosingServer server([&](const test::Heard& h) -> test::CloseAnswer {
    if (h.method == "POST" && h.target == "/api/runners")
      return std::pair{200, std::string(R"({"runner_id":"1","key":"k1"})")};
    if (trace->paused() == 6) a->stop->store(true);
    return std::nullopt;
  });
  const Options o{.folder = dir.path.string(), .mode = quor_remote::Mode::Auto};
  auto made = attach_with(*client::Api::make(server.url(), "quor_session=s1", 60s), o, trace->hooks());
  ASSERT_TRUE(made) << made.error().text();
  a = *made;
  EXPECT_TRUE(a->serve());
  const std::vector<std::chrono::milliseconds> pauses = {2s, 4s, 8s, 15s, 15s, 15s};
  EXPECT_EQ(trace->pauses, pauses);
}

TEST(Serve, ReRegistersWhenTheServerForgotTheRunner) {
  TestServer server;
  TempDir dir;
  auto trace_owner = std::make_shared<Trace>();
  Trace& trace = *trace_owner;
  Options o{dir.path.string(), {}, {}, quor_remote::Mode::Ask};
  Hooks h = trace.hooks();
  std::shared_ptr<Attached> a;
  std::string reattached;
  h.on_reattach = [&](const std::string& id) {
    reattached = id;
    a->stop->store(true);
  };
  auto made = attach_with(api_for(server), o, h);
  ASSERT_TRUE(made);
  a = *made;
  server.forget_runners();
  EXPECT_TRUE(a->serve());
  EXPECT_EQ(reattached, "2");
  EXPECT_EQ(a->id(), "2");
  EXPECT_EQ(trace.pauses, std::vector<std::chrono::milliseconds>{1s});
  auto lines = trace.copy();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "서버가 이 러너를 모릅니다(서버가 다시 떴거나 오래 끊겼습니다). 다시 연결합니다.");
  EXPECT_EQ(lines[1], "다시 연결했습니다.");

  // The next poll uses the new id and key.
  a->stop->store(false);
  server.queue_job(json::parse(R"({"id":3,"op":"read","path":"x","max_bytes":1})"));
  Result<void> outcome;
  std::thread loop([&] { outcome = a->serve(); });
  ASSERT_TRUE(eventually([&] { return !server.results().empty(); }));
  ASSERT_TRUE(stop_and_join(*a, loop, outcome));
  bool polled_new = false;
  for (const auto& s : server.seen()) {
    if (s.path.starts_with("/api/runners/2/jobs")) polled_new = s.header("X-Quor-Runner-Key") == "runner-key-2";
  }
  EXPECT_TRUE(polled_new);
}

TEST(Serve, EndsWithTheSessionGoneReasonOn401) {
  TestServer server;
  TempDir dir;
  auto trace_owner = std::make_shared<Trace>();
  Trace& trace = *trace_owner;
  auto a = attach(server, dir, trace);
  ASSERT_TRUE(a);
  server.can("/api/runners/1/jobs",
             {401, json{{"detail", {{"reason", "account_deleted"}}}, {"error", "계정이 삭제되었습니다"}}.dump()});
  auto outcome = a->serve();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(session_gone(outcome.error()));
  EXPECT_EQ(account_closed(outcome.error()), "계정이 삭제되었습니다");
}

TEST(Detach, SendsExactlyOneDelete) {
  TestServer server;
  TempDir dir;
  auto trace_owner = std::make_shared<Trace>();
  Trace& trace = *trace_owner;
  auto a = attach(server, dir, trace);
  ASSERT_TRUE(a);
  auto scratch = a->worker->scratch();
  a->detach();
  a->detach();
  int deletes = 0;
  for (const auto& s : server.seen()) {
    if (s.method == "DELETE") {
      ++deletes;
      EXPECT_EQ(s.path, "/api/runners/1");
      EXPECT_EQ(s.header("X-Quor-Runner-Key"), "runner-key-1");
    }
  }
  EXPECT_EQ(deletes, 1);
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(Results, RetriedOnServerErrorsOnlyAndLossIsLogged) {
  const std::tuple<int, int, bool> cases[] = {{503, 3, true}, {409, 1, false}, {200, 1, false}};
  for (const auto& [status, attempts, lost] : cases) {
    TestServer server;
    TempDir dir;
    auto trace_owner = std::make_shared<Trace>();
    Trace& trace = *trace_owner;
    auto a = attach(server, dir, trace);
    ASSERT_TRUE(a);
    server.can("/api/runners/1/results", {status, "{}"});
    a->post_result(42, quor_remote::Reply::Done{});
    int posts = 0;
    for (const auto& s : server.seen()) posts += s.path == "/api/runners/1/results" ? 1 : 0;
    EXPECT_EQ(posts, attempts) << status;
    EXPECT_EQ(trace.pauses.size(), lost ? 3U : 0U) << status;
    EXPECT_EQ(trace.count("할 일 42의 결과를 서버에 보내지 못해 버렸습니다: HTTP 503"), lost ? 1U : 0U) << status;
  }
}

// The runner is closing: its client was shut down under a job that is still running.
// The result cannot go anywhere, so it is dropped at once, without the pauses.
TEST(Results, AfterShutdownAreDroppedAtOnce) {
  TestServer server;
  TempDir dir;
  auto trace = std::make_shared<Trace>();
  auto a = attach(server, dir, *trace);
  ASSERT_TRUE(a);
  a->stop->store(true);
  a->api->shutdown();
  a->post_result(42, quor_remote::Reply::Done{});
  for (const auto& seen : server.seen()) EXPECT_NE(seen.path, "/api/runners/1/results");
  EXPECT_TRUE(trace->pauses.empty()) << trace->pauses.size() << " pauses";
  EXPECT_EQ(trace->count("할 일 42의 결과를 서버에 보내지 못해 버렸습니다: connection shut down"), 1U);
}

// The server closes the kept-alive connection under a request without answering it.
// Each attempt the runner makes is one request: a registration that met this fails
// with its line and pause, and three lost result posts are three posts.
TEST(DeadConnection, ReRegistrationFailsOnceAndWaits) {
  test::ClosingServer server([](const test::Heard& h) -> test::CloseAnswer {
    if (h.method == "POST" && h.target == "/api/runners") {
      if (h.nth > 0) return std::nullopt;
      return std::pair{200, std::string(R"({"runner_id":"1","key":"k1"})")};
    }
    return std::pair{404, std::string("{}")};  // the poll: this runner is not known
  });
  TempDir dir;
  auto trace = std::make_shared<Trace>();
  std::shared_ptr<Attached> a;
  Hooks h = trace->hooks();
  auto record = h.sleep;
  h.sleep = [&a, record](std::chrono::milliseconds ms) {
    record(ms);
    if (ms == 5s) a->stop->store(true);
  };
  h.on_reattach = [&a](const std::string&) { a->stop->store(true); };
  const Options o{.folder = dir.path.string(), .mode = quor_remote::Mode::Auto};
  auto made = attach_with(*client::Api::make(server.url(), "quor_session=s1", 60s), o, h);
  ASSERT_TRUE(made) << made.error().text();
  a = *made;
  EXPECT_TRUE(a->serve());
  EXPECT_EQ(server.count("POST", "/api/runners"), 2U);
  auto lines = trace->copy();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "서버가 이 러너를 모릅니다(서버가 다시 떴거나 오래 끊겼습니다). 다시 연결합니다.");
  EXPECT_TRUE(lines[1].starts_with("다시 연결하지 못했습니다: 서버(" + server.url() + ")에 연결하지 못했습니다: "))
      << lines[1];
  EXPECT_EQ(trace->pauses, (std::vector<std::chrono::milliseconds>{1s, 5s}));
}

TEST(DeadConnection, EachResultAttemptIsOnePost) {
  test::ClosingServer server([](const test::Heard& h) -> test::CloseAnswer {
    if (h.target == "/api/runners") return std::pair{200, std::string(R"({"runner_id":"1","key":"k1"})")};
    return std::nullopt;  // results are never answered
  });
  TempDir dir;
  auto trace = std::make_shared<Trace>();
  const Options o{.folder = dir.path.string(), .mode = quor_remote::Mode::Auto};
  auto made = attach_with(*client::Api::make(server.url(), "quor_session=s1", 60s), o, trace->hooks());
  ASSERT_TRUE(made) << made.error().text();
  (*made)->post_result(42, quor_remote::Reply::Done{});
  EXPECT_EQ(server.count("POST", "/api/runners/1/results"), 3U);
  EXPECT_EQ(trace->pauses, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
}

TEST(RunJob, ActivityLineIsRelativeMaskedAndFollowedByTheOutcome) {
  TestServer server;
  TempDir dir;
  auto trace_owner = std::make_shared<Trace>();
  Trace& trace = *trace_owner;
  auto a = attach(server, dir, trace);
  ASSERT_TRUE(a);
  const std::string token = "ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5");
  auto job = quor_remote::read_job(json{{"id", 5},
                                        {"op", "exec"},
                                        {"cmd", "echo " + token + " " + dir.path.string() + "/sub; exit 2"},
                                        {"timeout_s", 30},
                                        {"approved", true},
                                        {"run_id", 1},
                                        {"conv", 1}});
  ASSERT_TRUE(job) << job.error().text();
  a->run_job(*job);
  auto lines = trace.copy();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0].find(token), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[MASKED:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(dir.path.string() + "/"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines.back().starts_with("    끝(exit 2, ")) << lines.back();
  ASSERT_EQ(server.results().size(), 1U);
  EXPECT_EQ(server.results()[0]["results"][0]["id"], 5);

  // Quiet calls write nothing.
  auto quiet_job = quor_remote::read_job(json::parse(R"({"id":6,"op":"read_bytes","path":"x","offset":10})"));
  ASSERT_TRUE(quiet_job) << quiet_job.error().text();
  auto before = trace.copy().size();
  a->run_job(*quiet_job);
  EXPECT_EQ(trace.copy().size(), before);
}

}  // namespace
}  // namespace quor_runner::connect

namespace quor_runner::connect {
namespace {

TEST(RunJob, UploadPlanIsAnsweredByTheRunnerItself) {
  TestServer server;
  TempDir dir;
  auto trace_owner = std::make_shared<Trace>();
  std::ofstream(dir.path / "main.c") << "int main(void) { return 0; }\n";
  auto a = attach(server, dir, *trace_owner);
  ASSERT_TRUE(a);
  auto job = quor_remote::read_job(json::parse(R"({"id":8,"op":"upload_plan"})"));
  ASSERT_TRUE(job) << job.error().text();
  a->run_job(*job);
  ASSERT_EQ(server.results().size(), 1U);
  EXPECT_EQ(server.results()[0]["results"][0]["reply"]["kind"], "planned") << server.results()[0];
}

}  // namespace
}  // namespace quor_runner::connect
