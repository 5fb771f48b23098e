// Tests of the job worker: tool calls as the server sends them (JSON), run through the
// worker on a real git repository with real commands, and the replies as they are
// posted (JSON, keys in ascending order).
#include "quor_runner/jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quor_remote/allow.hpp"
#include "quor_remote/job.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/reply.hpp"
#include "quor_runner/raise.hpp"
#include "quor_sys/background.hpp"
#include "quor_sys/test_util.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/git_test_util.hpp"

namespace quor_runner::jobs {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using quor_remote::Mode;
using quor_snapshot::testing::sh;
using namespace std::chrono_literals;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The process ids of background-job rows, by job number.
void job_pids(const json& j, std::map<std::string, std::string>& pids) {
  if (j.is_object()) {
    if (j.contains("cmd") && j.contains("running") && j.contains("pid"))
      pids.try_emplace("<bg" + std::to_string(j["id"].get<std::uint64_t>()) + ">", std::to_string(j["pid"].get<std::uint32_t>()));
    for (const auto& [key, value] : j.items()) job_pids(value, pids);
  } else if (j.is_array()) {
    for (const auto& v : j) job_pids(v, pids);
  }
}

// Times and process ids differ from run to run.
void settle(json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (key == "elapsed_ms" || key == "pid") {
        value = 0;
      } else {
        settle(value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) settle(v);
  }
}

// Polls, without a time limit of its own: the test's own time-out ends a hang.
template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(5ms);
}

// An exec call, and its reply when it ran or was refused.
std::string exec(std::string cmd, std::string more = "") {
  return R"({"op":"exec","cmd":")" + cmd + R"(","timeout_s":30,"approved":false,"run_id":1,"conv":1)" + more + "}";
}

std::string ran_with(std::string out) {
  return R"({"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":)" + json(out).dump() +
         R"(,"timed_out":false,"truncated":false})";
}

std::string refused(std::string text) {
  return R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":")" + text +
         R"(","stderr":"","stdout":"","timed_out":false,"truncated":false})";
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_snapshot::testing::git_env();
    std::random_device rd;
    base = fs::canonical(fs::temp_directory_path()) / ("jobs-" + std::to_string(rd()));
    folder = base / "proj";
    fs::create_directories(folder);
    fs::create_directories(base / "run");
    sh(folder, "git init -q && printf 'one\\n' > a.txt && printf 'keep\\n' > locked.txt && git add . && "
               "git commit -qm first");
    ::setenv("QUOR_DATA_DIR", (base / "data").c_str(), 1);
    ::setenv("QUOR_CONFIG_DIR", (base / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    auto root = files::Root::make(folder);
    ASSERT_TRUE(root);
    quor_remote::RunnerInfo info;
    info.folder = root->shown;
    worker = std::make_unique<Worker>(*root, info, Mode::Auto, std::vector<quor_remote::Rule>{});
    worker->set_log([this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    });
    vars["<dir>"] = folder.string();
    vars["<out>"] = worker->scratch().string();
  }
  void TearDown() override {
    if (other > 0) {
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
    worker->kill_all();
    fs::remove_all(worker->scratch());
    worker.reset();
    fs::remove_all(base);
    for (const char* name : {"QUOR_DATA_DIR", "QUOR_CONFIG_DIR", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
  }

  // One tool call in, its reply out, with known values shown by their names.
  std::string call(std::string text) {
    {
      std::lock_guard lock(vars_mu);
      for (const auto& [name, value] : vars) replace_all(text, name, value);
    }
    auto parsed = quor_remote::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return {};
    (*parsed)["id"] = 1;
    auto job = quor_remote::read_job(*parsed);
    EXPECT_TRUE(job) << job.error().text();
    if (!job) return {};
    json reply = worker->handle(job->op);
    std::lock_guard lock(vars_mu);
    if (reply.value("kind", "") == "tree") vars["<s" + std::to_string(++snapshots) + ">"] = reply["tree"];
    job_pids(reply, vars);
    settle(reply);
    auto out = quor_remote::dump_json(reply).value();
    // Longest first, so that no shorter value eats part of a longer one; a process id
    // only where a text names it.
    std::vector<std::pair<std::string, std::string>> known;
    for (const auto& [name, value] : vars) {
      if (name.starts_with("<bg"))
        known.emplace_back("PID " + name, "PID " + value);
      else
        known.emplace_back(name, value);
    }
    std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [name, value] : known) replace_all(out, value, name);
    return out;
  }

  // A process of another folder, for the protection verdict: <other> in calls.
  void start_other() {
    fs::create_directories(base / "elsewhere");
    other = ::fork();
    if (other == 0) {
      ::setpgid(0, 0);
      if (::chdir((base / "elsewhere").c_str()) == 0) ::execlp("sleep", "sleep", "600", nullptr);
      ::_exit(127);
    }
    vars["<other>"] = std::to_string(other);
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu);
    return log;
  }

  struct Row {
    std::string call;
    std::string want;
  };
  void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) EXPECT_EQ(call(row.call), row.want) << row.call;
  }

  fs::path base, folder;
  pid_t other = -1;  // a process of another folder, when a test starts one
  std::unique_ptr<Worker> worker;
  std::mutex vars_mu;  // calls come from several threads
  std::map<std::string, std::string> vars;
  int snapshots = 0;
  std::mutex log_mu;
  std::vector<std::string> log;
};

// The exec gates in their order, each row refused by the first gate that applies
// though later gates would refuse it too, and every policy outcome in the reply.
TEST_F(WorkerTest, ExecGatesInOrder) {
  const std::string ran = ran_with("");
  start_other();

  run({
      {R"({"op":"perm","set":{"rules":[
          {"action":"shell","pattern":"rm *","effect":"deny"},
          {"action":"shell","pattern":"touch *","effect":"ask"},
          {"action":"shell","pattern":"echo covered *","effect":"allow"}]}})",
       R"({"kind":"done"})"},
      // Size and characters: exactly 16384 bytes pass, one more or a NUL does not.
      {exec(": " + std::string(16382, 'x')), ran},
      {exec(": " + std::string(16383, 'x')), refused("명령이 비었거나 쓸 수 없는 글자가 있습니다")},
      {exec(R"(echo a\u0000)"), refused("명령이 비었거나 쓸 수 없는 글자가 있습니다")},
      {exec(" \\n "), refused("명령이 비었거나 쓸 수 없는 글자가 있습니다")},
      // Never-run comes before the deny rule on rm.
      {exec("rm -rf /"), refused("이 러너는 이 명령을 돌리지 않습니다(루트나 홈 폴더를 통째로 지우는 명령)")},
      {exec("pkill -f quor_runner_test"),
       refused("이 러너는 이 명령을 돌리지 않습니다(이 러너 자신까지 맞는 패턴으로 프로세스를 끄는 명령). 끌 "
               "프로세스는 pgrep 이나 lsof -ti:<포트> 로 PID 를 확인해 kill <PID> 로 끕니다")},
      // Protection: a plan with only a mark is judged too, and another folder's process is not ours.
      {exec("docker container prune -f"),
       refused("이 러너는 이 명령을 돌리지 않습니다(이 폴더 밖의 멈춘 컨테이너·볼륨까지 지우는 명령이라 막았습니다). 이 "
               "폴더에서 만든 컨테이너·볼륨 이름을 직접 적어 지우세요")},
      {exec("kill <other>"),
       refused("이 러너는 이 명령을 돌리지 않습니다(다른 작업의 프로세스라 막았습니다: PID <other> 는 이 폴더 밖에서 "
               "띄운 것). 이 폴더에서 띄운 프로세스의 PID 만 kill <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 "
               "값으로 바꾸세요")},
      // Permission rules: deny refuses even approved; ask needs the approval.
      {exec("rm a.txt", R"(,"approved":true)"), refused("권한 규칙(shell `rm *` 거부)에 걸렸습니다")},
      {exec("touch b.txt"), refused("승인이 필요한 명령입니다(권한 규칙이 확인을 요구합니다)")},
      {exec("touch b.txt", R"(,"approved":true)"), ran},
      // The allow list in "ask": nothing unapproved but what a rule covers.
      {R"({"op":"set_mode","mode":"ask"})", R"({"accepted":true,"kind":"mode","mode":"ask"})"},
      {exec("pwd"), refused("승인이 필요한 명령입니다(허용 목록에 없습니다)")},
      {exec("echo covered x"), ran_with("covered x\n")},
      // Approval with remember: the rule is remembered once, and then runs unapproved.
      {exec("uname", R"(,"approved":true,"remember":{"tokens":["uname"],"prefix":true})"),
       ran_with(sh(folder, "uname"))},
      {exec("uname", R"(,"approved":true,"remember":{"tokens":["uname"],"prefix":true})"),
       ran_with(sh(folder, "uname"))},
      {exec("uname -s"), ran_with(sh(folder, "uname -s"))},
      // "allowlist" adds the built-in rules.
      {R"({"op":"raise_mode","mode":"allowlist","by":"u"})", R"({"accepted":true,"kind":"mode","mode":"allowlist"})"},
      {exec("pwd"), ran_with("<dir>\n")},
      {exec("ls"), refused("승인이 필요한 명령입니다(허용 목록에 없습니다)")},
      // Working folder.
      {exec("pwd", R"(,"workdir":" .git ")"), refused("workdir: .git 안은 읽지 않습니다")},
      {exec("pwd", R"(,"workdir":"a.txt")"), refused("workdir 가 폴더가 아닙니다: a.txt")},
      {exec("pwd", R"(,"workdir":"../x")"), refused("workdir: 고른 폴더(<dir>) 밖은 읽을 수 없습니다")},
      // Read-only refuses every command, approved or not.
      {R"({"op":"set_mode","mode":"read_only"})", R"({"accepted":true,"kind":"mode","mode":"read_only"})"},
      {exec("pwd", R"(,"approved":true)"), refused("이 컴퓨터의 실행 권한이 '읽기 전용'입니다")},
  });
  EXPECT_EQ(worker->learned(), (std::vector<quor_remote::Rule>{{{"uname"}, true}}));
  EXPECT_TRUE(fs::exists(folder / "b.txt"));
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

// What launchers start meets the never-run rules, the protection verdict (another
// folder's process) and the allow list, as the text's own commands do.
TEST_F(WorkerTest, WhatLaunchersStartMeetsEveryGate) {
  start_other();
  const std::string others =
      "이 러너는 이 명령을 돌리지 않습니다(다른 작업의 프로세스라 막았습니다: PID <other> 는 이 폴더 밖에서 띄운 것). "
      "이 폴더에서 띄운 프로세스의 PID 만 kill <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 값으로 바꾸세요";
  const std::string vital = "이 러너는 이 명령을 돌리지 않습니다(이 러너나 시스템 프로세스를 끄는 명령)";
  run({
      {exec("GIT_EDITOR='kill <other>;:' git commit --allow-empty"), refused(others)},
      {exec("GIT_SEQUENCE_EDITOR='kill <other>;:' git rebase -i HEAD"), refused(others)},
      {exec("git -c alias.x='!kill <other>' x"), refused(others)},
      {exec("make --eval='x: ; kill <other>' x"), refused(others)},
      {exec("make -E 'x: ; @kill <other>' x"), refused(others)},
      {exec("unshare -u -m kill <other>"), refused(others)},
      {exec("find . -maxdepth 0 -exec pkill -x quor-desktop ';'"), refused(vital)},
      {exec("x='pkill -x quor-desktop'; eval \\\"$x\\\""), refused(vital)},
      // The allow list: a rule for find does not let what find runs past the question.
      {R"({"op":"set_mode","mode":"ask"})", R"({"accepted":true,"kind":"mode","mode":"ask"})"},
      {exec("find . -maxdepth 0", R"(,"approved":true,"remember":{"tokens":["find"],"prefix":true})"), ran_with(".\n")},
      {exec("find . -maxdepth 0 -exec pkill -x no-such-prog ';'"),
       refused("승인이 필요한 명령입니다(허용 목록에 없습니다)")},
      {exec("find . -maxdepth 0 -exec echo '{}' ';'"), ran_with(".\n")},
  });
  EXPECT_EQ(::kill(other, 0), 0);  // still running
}

// Mode changes: set_mode only lowers, raise_mode only raises, each logged.
TEST_F(WorkerTest, Modes) {
  run({
      {R"({"op":"set_mode","mode":"auto"})", R"({"accepted":true,"kind":"mode","mode":"auto"})"},
      {R"({"op":"set_mode","mode":"allowlist"})", R"({"accepted":true,"kind":"mode","mode":"allowlist"})"},
      {R"({"op":"set_mode","mode":"auto"})", R"({"accepted":false,"kind":"mode","mode":"allowlist"})"},
      {R"({"op":"raise_mode","mode":"ask","by":"u"})", R"({"accepted":true,"kind":"mode","mode":"allowlist"})"},
      {R"({"op":"raise_mode","mode":"auto","by":"u"})", R"({"accepted":true,"kind":"mode","mode":"auto"})"},
      {R"({"op":"notice","text":"안내\u200b끝"})", R"({"kind":"done"})"},
  });
  EXPECT_EQ(logged(), (std::vector<std::string>{"실행 권한을 '전체 자동 실행'으로 내렸습니다",
                                                "실행 권한을 '허용 목록 자동 실행'으로 내렸습니다",
                                                "실행 권한을 '전체 자동 실행'으로 올렸습니다.", "안내\\u{200B}끝"}));
  EXPECT_EQ(worker->mode(), Mode::Auto);
  EXPECT_EQ(raise::raised_line(Mode::Allowlist, quor_remote::Shell::Cmd),
            "실행 권한을 '허용 목록 자동 실행'으로 올렸습니다. 이 컴퓨터(Windows cmd)에서는 허용 목록이 동작하지 "
            "않아, 권한을 올려도 명령마다 계속 묻습니다");
}

// Reads and writes through the permission rules and the mode; a cancelled run is
// refused for every kind of call that carries its id.
TEST_F(WorkerTest, FileCallsAndCancelledRuns) {
  fs::create_directories(folder / "secret");
  fs::create_directories(folder / "private");
  std::ofstream(folder / "secret" / "s.txt") << "s\n";
  std::ofstream(folder / "private" / "p.txt") << "p\n";
  auto write = [](std::string path, std::string more = "") {
    return R"({"op":"write","path":")" + path + R"(","content":"new\n","approved":false,"run_id":2)" + more + "}";
  };
  run({
      {R"({"op":"perm","set":{"rules":[
          {"action":"read","pattern":"*/secret/*","effect":"ask"},
          {"action":"read","pattern":"*/private/*","effect":"deny"},
          {"action":"read","pattern":"*/.claude","effect":"deny"},
          {"action":"edit","pattern":"*/locked.txt","effect":"deny"},
          {"action":"edit","pattern":"*/asked.txt","effect":"ask"}]}})",
       R"({"kind":"done"})"},
      {R"({"op":"read","path":"secret/s.txt","max_bytes":100})",
       R"({"code":"refused","kind":"err","message":"권한 규칙(read `*/secret/*` 확인)이 확인을 요구하는 읽기입니다"})"},
      {R"({"op":"line","path":"private/p.txt","line":1})",
       R"({"code":"refused","kind":"err","message":"권한 규칙(read `*/private/*` 거부)에 걸렸습니다"})"},
      {R"({"op":"find_name","name":"a/b","max":5})", R"({"code":"other","kind":"err","message":"파일 이름만 줍니다"})"},
      {R"({"op":"commits","hashes":["zzzz","abc","HEAD"]})", R"({"kind":"lines","lines":[],"truncated":false})"},
      {write("locked.txt", R"(,"approved":true)"),
       R"({"code":"refused","kind":"err","message":"권한 규칙(edit `*/locked.txt` 거부)에 걸렸습니다"})"},
      {write("asked.txt"), R"({"code":"refused","kind":"err","message":"승인이 필요한 쓰기입니다"})"},
      {R"({"op":"set_mode","mode":"ask"})", R"({"accepted":true,"kind":"mode","mode":"ask"})"},
      {write("new.txt"), R"({"code":"refused","kind":"err","message":"승인이 필요한 쓰기입니다"})"},
      {write("new.txt", R"(,"approved":true)"),
       R"({"bytes":4,"count":0,"created":true,"how":"","kind":"wrote","lines":1,"path":"<dir>/new.txt","sha256":"7aa7a5359173d05b63cfd682e3c38487f3cb4f7f1d60659fe59fab1505977d4c"})"},
      {R"({"op":"set_mode","mode":"read_only"})", R"({"accepted":true,"kind":"mode","mode":"read_only"})"},
      {write("new.txt", R"(,"approved":true)"),
       R"({"code":"refused","kind":"err","message":"이 컴퓨터의 실행 권한이 '읽기 전용'이라 파일을 쓰지 않습니다"})"},
      {R"({"op":"upload_plan"})", R"({"code":"other","kind":"err","message":"업로드는 연결된 러너에서만 합니다"})"},
      {R"({"op":"browser_install","run_id":2})",
       R"({"code":"other","kind":"err","message":"브라우저 받기는 연결된 러너에서만 합니다"})"},
      // A cancel with nothing running: done, no log line, and the run is refused from now on.
      {R"({"op":"cancel","run_id":2})", R"({"kind":"done"})"},
      {write("new.txt", R"(,"approved":true)"), R"({"code":"refused","kind":"err","message":"이 요청은 대화에서 중지됐습니다"})"},
      {R"({"op":"edit","path":"a.txt","old":"one","new":"two","all":false,"approved":true,"run_id":2})",
       R"({"code":"refused","kind":"err","message":"이 요청은 대화에서 중지됐습니다"})"},
      {R"({"op":"fetch","url":"http://127.0.0.1:1/","format":"text","timeout_s":1,"hosts":[],"extra":[],"run_id":2})",
       R"({"code":"refused","kind":"err","message":"이 요청은 대화에서 중지됐습니다"})"},
      {R"({"op":"browser","action":{"action":"snapshot"},"approved":false,"allow":[],"run_id":2})",
       R"({"code":"refused","kind":"err","message":"이 요청은 대화에서 중지됐습니다"})"},
      {R"({"op":"exec","cmd":"pwd","timeout_s":1,"approved":true,"run_id":2,"conv":1})",
       R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":"이 요청은 대화에서 중지됐습니다","stderr":"","stdout":"","timed_out":false,"truncated":false})"},
  });
  EXPECT_EQ(logged().size(), 2U) << ::testing::PrintToString(logged());  // the two mode changes
}

// Commands that arrive together share the limit as well: of ten at once, four run and
// the other six are refused. None ends before all ten have been answered or started.
TEST_F(WorkerTest, ForegroundLimitHoldsForCommandsArrivingTogether) {
  const std::string cmd =
      R"({"op":"exec","cmd":"while [ ! -e go ]; do sleep 0.02; done","timeout_s":600,"approved":false,"run_id":3,"conv":3})";
  const std::string ran =
      R"({"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})";
  const std::string refused =
      R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":"이 컴퓨터에서 동시에 도는 명령이 많습니다. 앞의 명령이 끝난 뒤 다시 하세요","stderr":"","stdout":"","timed_out":false,"truncated":false})";
  std::vector<std::string> replies(10);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0}, answered{0};
  for (std::size_t i = 0; i < replies.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 10) std::this_thread::yield();
      replies[i] = call(cmd);
      ++answered;
    });
  // Six refusals, or whatever came within a while when more than four were let run.
  quor_sys::testing::eventually([&] { return answered == 6 && worker->running_count() == 4; });
  std::ofstream(folder / "go") << "";
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::ranges::count(replies, ran), 4) << ::testing::PrintToString(replies);
  EXPECT_EQ(std::ranges::count(replies, refused), 6) << ::testing::PrintToString(replies);
  EXPECT_EQ(worker->running_count(), 0U);
}

// Four foreground commands fill the computer's share; background jobs go on beside
// them, stop when killed by their own pid, are limited per conversation and are
// reported once to their conversation when they end.
TEST_F(WorkerTest, ForegroundLimitWhileBackgroundJobsGoOn) {
  auto exec = [](std::string cmd, std::string more = "") {
    return R"({"op":"exec","cmd":")" + cmd + R"(","timeout_s":600,"approved":false,"run_id":3,"conv":3)" + more + "}";
  };
  std::vector<std::string> replies(4);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.emplace_back([&, i] { replies[i] = call(exec("while [ ! -e go ]; do sleep 0.02; done; echo done")); });
  wait_until([&] { return worker->running_count() == 4; });
  run({
      {exec("pwd"),
       R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":"이 컴퓨터에서 동시에 도는 명령이 많습니다. 앞의 명령이 끝난 뒤 다시 하세요","stderr":"","stdout":"","timed_out":false,"truncated":false})"},
      {exec("sleep 600", R"(,"background":true)"),
       R"({"bg":{"job":{"cmd":"sleep 600","elapsed_ms":0,"exit":null,"id":1,"pid":0,"running":true}},"elapsed_ms":0,"exit":null,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})"},
      {exec("sleep 600", R"(,"background":true,"conv":4)"),
       R"({"bg":{"job":{"cmd":"sleep 600","elapsed_ms":0,"exit":null,"id":2,"pid":0,"running":true}},"elapsed_ms":0,"exit":null,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})"},
      {exec("sleep 600", R"(,"background":true,"conv":4)"),
       R"({"bg":{"job":{"cmd":"sleep 600","elapsed_ms":0,"exit":null,"id":3,"pid":0,"running":true}},"elapsed_ms":0,"exit":null,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})"},
      {exec("sleep 600", R"(,"background":true,"conv":4)"),
       R"({"bg":{"job":{"cmd":"sleep 600","elapsed_ms":0,"exit":null,"id":4,"pid":0,"running":true}},"elapsed_ms":0,"exit":null,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})"},
      {exec("sleep 600", R"(,"background":true,"conv":4)"),
       R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":"이 대화에서 도는 백그라운드 명령이 상한에 닿았습니다. 필요 없는 것을 kill <PID> 로 끈 뒤 다시 하세요","stderr":"","stdout":"","timed_out":false,"truncated":false})"},
      // A kill naming only this worker's background jobs stops them itself.
      {exec("kill <bg1>"),
       R"({"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":"백그라운드 bg-1(PID <bg1>)을 껐습니다\n","timed_out":false,"truncated":false})"},
      {R"({"op":"bg_list","conv":3})",
       R"({"jobs":[{"cmd":"sleep 600","elapsed_ms":0,"exit":null,"id":1,"pid":0,"running":false,"stopped":true}],"kind":"jobs"})"},
      {R"({"op":"bg_read","conv":3,"bg":2,"max_bytes":100})",
       R"({"code":"not_found","kind":"err","message":"이 대화의 백그라운드 명령 bg-2 이 없습니다"})"},
  });
  std::ofstream(folder / "go") << "";
  for (auto& t : waiting) t.join();
  for (const auto& r : replies)
    EXPECT_EQ(r, R"({"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":"done\n","timed_out":false,"truncated":false})");

  // A job that ended goes with the next command of its conversation, once. It waits
  // for its go, so that its own start reply cannot report its end already.
  const std::string job = "while [ ! -e go5 ]; do sleep 0.02; done; echo out; echo err >&2";
  call(exec(job, R"(,"background":true,"conv":5)"));
  std::ofstream(folder / "go5") << "";
  const std::string ended = R"({"cmd":")" + job + R"(","elapsed_ms":0,"exit":0,"id":5,"kind":"job","output":"out\n\n[stderr]\nerr\n","pid":0,"running":false})";
  wait_until([&] { return call(R"({"op":"bg_read","conv":5,"bg":5,"max_bytes":100})") == ended; });
  run({
      {exec("true", R"(,"conv":5)"),
       R"({"bg":{"finished":[{"cmd":")" + job + R"(","elapsed_ms":0,"exit":0,"id":5,"pid":0,"running":false}]},"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})"},
      {exec("true", R"(,"conv":5)"),
       R"({"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})"},
  });
  // A command that outlives its time with keep goes on in the background. Its reply
  // holds what it printed by then, which on a busy machine may still be nothing; the
  // job has the line once it comes.
  std::string kept = call(exec("echo begun; sleep 600", R"(,"timeout_s":0,"keep":true,"conv":6)"));
  replace_all(kept, R"("output":"begun\n",)", "");
  EXPECT_EQ(kept, R"({"bg":{"job":{"cmd":"echo begun; sleep 600","elapsed_ms":0,"exit":null,"id":6,"pid":0,"running":true}},"elapsed_ms":0,"exit":null,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":true,"truncated":false})");
  EXPECT_TRUE(quor_sys::testing::eventually([&] {
    return call(R"({"op":"bg_read","conv":6,"bg":6,"max_bytes":100})") ==
           R"({"cmd":"echo begun; sleep 600","elapsed_ms":0,"exit":null,"id":6,"kind":"job","output":"begun\n","pid":0,"running":true})";
  }));
  EXPECT_EQ(worker->running_count(), 0U);
  EXPECT_EQ(worker->kill_all(), 4U);
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return ::kill(pid, 0) == 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Cancel kills the whole process group of the run's running command, and every later
// call of the run is refused.
TEST_F(WorkerTest, CancelKillsTheRunningGroup) {
  std::string reply;
  std::thread running([&] {
    reply = call(R"({"op":"exec","cmd":"sleep 600 & echo $! > child.pid; wait","timeout_s":600,"approved":false,"run_id":7,"conv":1})");
  });
  wait_until([&] { return worker->running_count() == 1 && [&] { std::error_code ec; return fs::file_size(folder / "child.pid", ec) > 0 && !ec; }(); });
  pid_t child = std::stoi(quor_snapshot::testing::read(folder / "child.pid"));
  ASSERT_TRUE(alive(child));
  run({{R"({"op":"cancel","run_id":7})", R"({"kind":"done"})"}});
  running.join();
  EXPECT_EQ(reply, R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})");
  auto until = std::chrono::steady_clock::now() + 10s;
  while (alive(child) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(alive(child));
  EXPECT_EQ(logged(), std::vector<std::string>{"  실행 7 의 명령 1개를 멈췄습니다(대화에서 멈춤)"});
  EXPECT_EQ(worker->running_count(), 0U);
  run({{R"({"op":"exec","cmd":"pwd","timeout_s":1,"approved":true,"run_id":7,"conv":1})",
        R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":"이 요청은 대화에서 중지됐습니다","stderr":"","stdout":"","timed_out":false,"truncated":false})"}});
  // The queue keeps the last 256 runs.
  for (int run_id = 1000; run_id < 1256; ++run_id) worker->cancel_run(run_id);
  EXPECT_EQ(call(R"({"op":"exec","cmd":"true","timeout_s":60,"approved":true,"run_id":7,"conv":1})"),
            R"({"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})");
}

// Detaching ends what the folder's commands started, also where it no longer sits in
// a running command's process group; a process that is not the folder's runs on.
TEST_F(WorkerTest, KillAllEndsWhatLeftTheCommandsGroups) {
  struct Case {
    const char* name;
    std::string call;
  };
  const auto exec = [](const std::string& cmd, const std::string& more) {
    return R"({"op":"exec","cmd":")" + cmd + R"(","timeout_s":600,"approved":true,"run_id":9,"conv":1)" + more + "}";
  };
  const Case cases[] = {
      {"left its group and session with setsid, from a background job",
       exec("setsid sh -c 'echo $$ > left.pid; exec sleep 600' & sleep 600", R"(,"background":true)")},
      {"left running in its group by a command that has ended",
       exec("sh -c 'echo $$ > left.pid; exec sleep 600' >/dev/null 2>&1 &", "")},
  };
  start_other();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder / "left.pid");
    call(c.call);
    ASSERT_TRUE(quor_sys::testing::eventually([&] {
      auto text = quor_snapshot::testing::read(folder / "left.pid");
      return !text.empty() && text.back() == '\n';
    }));
    pid_t left = std::stoi(quor_snapshot::testing::read(folder / "left.pid"));
    ASSERT_TRUE(alive(left));
    worker->kill_all();
    EXPECT_TRUE(quor_sys::testing::eventually([&] { return !alive(left); }, 10s));
    EXPECT_TRUE(alive(other));
  }
}

// Each run's export folder: QUOR_OUT for its commands, and the calls that list, fetch
// and clear it.
TEST_F(WorkerTest, ExportFolders) {
  auto fetch = [](std::string name, int max = 100) {
    return R"({"op":"fetch_out","run_id":5,"name":")" + name + R"(","max_bytes":)" + std::to_string(max) + "}";
  };
  const std::string not_plain = R"({"code":"other","kind":"err","message":"일반 파일이 아니거나 너무 큽니다"})";
  const std::string outside = R"({"code":"outside","kind":"err","message":"내보내기 폴더 안의 이름만 받습니다"})";
  const std::string taken = "내보내기 폴더를 만들지 못했습니다: 내보내기 폴더 자리에 다른 것이 있습니다";
  std::ofstream(worker->scratch() / "r6") << "a file";
  run({
      {R"({"op":"prepare_out","run_id":5})", R"({"dir":"<out>/r5","kind":"out"})"},
      {R"({"op":"exec","cmd":"cd \"$QUOR_OUT\" && printf hi > x.txt && printf '\\377' > bin && ln -s /etc/hostname l && mkdir d && pwd","timeout_s":60,"approved":false,"run_id":5,"conv":1})",
       R"({"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":"<out>/r5\n","timed_out":false,"truncated":false})"},
      {fetch("x.txt"), R"({"kind":"text","text":"hi","truncated":false})"},
      {fetch("x.txt", 1), not_plain},
      {fetch("l"), not_plain},
      {fetch("d"), not_plain},
      {fetch("bin"), R"({"code":"other","kind":"err","message":"글자 코드가 UTF-8 이 아닙니다"})"},
      {fetch("none"), R"({"code":"not_found","kind":"err","message":"없는 파일입니다"})"},
      {fetch("..x"), outside},
      {fetch("d/x"), outside},
      {fetch("d\\\\x"), outside},
      {R"({"op":"clear_out","run_id":5})", R"({"kind":"done"})"},
      {R"({"op":"list_out","run_id":5})", R"({"files":[],"kind":"files"})"},
      {R"({"op":"prepare_out","run_id":6})", R"({"code":"other","kind":"err","message":")" + taken + R"("})"},
      {R"({"op":"exec","cmd":"pwd","timeout_s":5,"approved":false,"run_id":6,"conv":1})",
       R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":")" + taken + R"(","stderr":"","stdout":"","timed_out":false,"truncated":false})"},
  });
  // Only regular files are listed; the order is the directory's.
  call(R"({"op":"exec","cmd":"cd \"$QUOR_OUT\" && printf abc > y && ln -s y l && mkdir d","timeout_s":60,"approved":false,"run_id":8,"conv":1})");
  EXPECT_EQ(call(R"({"op":"list_out","run_id":8})"), R"({"files":[["y",3]],"kind":"files"})");
}

// Snapshots of a real git repository: track, edit, list, diff, patch, restore and
// undo, with the mode and the edit rules in front of the changes.
TEST_F(WorkerTest, SnapshotsOfAGitRepository) {
  auto restore = [](std::string file) {
    return R"({"op":"snapshot","act":{"do":"restore","files":[[")" + file + R"(","<s1>"]]}})";
  };
  const std::string undo =
      R"({"op":"snapshot","act":{"do":"undo","plan":{"trees":["<s1>","<s2>"],"spans":[[0,1]],"items":[{"file":"a.txt","to":1,"expect":0}]},"apply":APPLY,"overwrite":false}})";
  auto undo_call = [&](bool apply) {
    std::string text = undo;
    replace_all(text, "APPLY", apply ? "true" : "false");
    return text;
  };
  const std::string unchanged = R"({"kind":"undone","report":{"conflicts":[],"failed":[],"locked":[],"lost":[],"lost_total":0}})";
  run({
      {R"({"op":"perm","set":{"rules":[{"action":"edit","pattern":"*/locked.txt","effect":"deny"}]}})", R"({"kind":"done"})"},
      {R"({"op":"snapshot","act":{"do":"track"}})", R"({"kind":"tree","tree":"<s1>"})"},
      {R"({"op":"edit","path":"a.txt","old":"one","new":"two","all":false,"approved":false,"run_id":1})",
       R"({"bytes":4,"count":1,"created":false,"how":"정확히 맞춤","kind":"wrote","lines":1,"path":"<dir>/a.txt","sha256":")" +
           quor_snapshot::sha256_hex("two\n") + R"("})"},
      {R"({"op":"snapshot","act":{"do":"track"}})", R"({"kind":"tree","tree":"<s2>"})"},
      {R"({"op":"snapshot","act":{"do":"files","from":"<s1>","to":"<s2>"}})", R"({"kind":"lines","lines":["a.txt"],"truncated":false})"},
      {R"({"op":"snapshot","act":{"do":"diff","from":"<s1>","to":"<s2>","paths":["a.txt"]}})",
       R"({"files":[{"additions":1,"deletions":1,"file":"a.txt","status":"modified"}],"kind":"diffs"})"},
      {R"({"op":"snapshot","act":{"do":"patch","from":"<s1>","to":"<s2>","path":"a.txt"}})",
       R"({"kind":"text","text":"diff --git a/a.txt b/a.txt\nindex 5626abf..f719efd 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n","truncated":false})"},
      {restore("locked.txt"), R"({"code":"refused","kind":"err","message":"권한 규칙(edit `*/locked.txt` 거부)에 걸렸습니다"})"},
      {restore("a.txt"), R"({"kind":"done"})"},
      {R"({"op":"line","path":"a.txt","line":1})",
       R"({"kind":"line","sha256":")" + quor_snapshot::sha256_hex("one\n") + R"(","text":"one","total":1})"},
      {R"({"op":"snapshot","act":{"do":"files","from":"nope","to":"<s2>"}})",
       R"({"code":"other","kind":"err","message":"tree 값이 이상하다: 보관 기간이 지났거나 삭제된 기록입니다"})"},
      {R"({"op":"set_mode","mode":"read_only"})", R"({"accepted":true,"kind":"mode","mode":"read_only"})"},
      {restore("a.txt"),
       R"({"code":"refused","kind":"err","message":"이 컴퓨터의 실행 권한이 '읽기 전용'이라 파일을 되돌리지 않습니다"})"},
      {undo_call(true),
       R"({"code":"refused","kind":"err","message":"이 컴퓨터의 실행 권한이 '읽기 전용'이라 파일을 되돌리지 않습니다"})"},
      {undo_call(false), unchanged},
      {R"({"op":"raise_mode","mode":"auto","by":"u"})", R"({"accepted":true,"kind":"mode","mode":"auto"})"},
      {undo_call(true), unchanged},
  });
  EXPECT_EQ(quor_snapshot::testing::read(folder / "a.txt"), "two\n");
}

// Calls that read the folder: the dot-folder scan asks the read rules per folder, and
// commits are looked up in the real repository, the first ten entries only.
TEST_F(WorkerTest, DotScanAndCommits) {
  quor_snapshot::testing::write(folder / ".claude/agents/a.md", "---\nname: a\n---\n");
  quor_snapshot::testing::write(folder / ".quor/agents/q.md", "---\nname: q\n---\n");
  std::string head = sh(folder, "git rev-parse HEAD");
  head.pop_back();
  vars["<head>"] = head;
  std::vector<std::string> twelve(10, "zzzz");
  std::string list;
  for (const auto& h : twelve) list += "\"" + h + "\",";
  run({
      {R"({"op":"perm","set":{"rules":[{"action":"read","pattern":"*/.claude","effect":"deny"}]}})", R"({"kind":"done"})"},
      {R"({"op":"dot_scan","max":50})",
       R"({"kind":"lines","lines":["T\t.quor","F\t.quor/agents/q.md","H\t.quor/agents/q.md\t1\t---","H\t.quor/agents/q.md\t2\tname: q","H\t.quor/agents/q.md\t3\t---"],"truncated":false})"},
      {R"({"op":"commits","hashes":["<head>","HEAD","abc",")" + head.substr(0, 7) + R"(",")" + head + R"(0"]})",
       R"({"kind":"lines","lines":["<head>",")" + head.substr(0, 7) + R"("],"truncated":false})"},
      {R"({"op":"commits","hashes":[)" + list + R"("<head>","<head>"]})", R"({"kind":"lines","lines":[],"truncated":false})"},
  });
}

}  // namespace
}  // namespace quor_runner::jobs

namespace {

// Job threads decide on commands up to the moment the process ends: a process that
// exits while they do so must not have taken the built-in rules away from under them
// (the sanitizers report a read of freed memory, and the exit status says so).
TEST(RunDecision, JobsStillDecidingWhenTheProcessExitsKeepTheBuiltInRules) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        namespace background = quor_sys::background;
        using namespace std::chrono_literals;
        background::start([] {});
        std::atomic<bool> built{false};
        background::start([&built] {
          (void)quor_remote::runs_without_asking(quor_remote::Mode::Allowlist, quor_remote::Shell::Sh, {}, {}, "git status");
          built = true;
        });
        while (!built) std::this_thread::sleep_for(1ms);
        std::atomic<int> deciding{0};
        for (int i = 0; i < 2; ++i)
          background::start([&deciding] {
            ++deciding;
            while (!background::stopping())
              (void)quor_remote::runs_without_asking(quor_remote::Mode::Allowlist, quor_remote::Shell::Sh, {}, {}, "git status");
          });
        while (deciding < 2) std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
