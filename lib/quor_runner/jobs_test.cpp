// Tests of the job worker: tool calls as the server sends them (JSON), run through the
// worker on a real git repository with real commands, and the replies as they are
// posted (JSON, keys in ascending order).
#include "quor_runner/jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "quor_remote/job.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/reply.hpp"
#include "quor_runner/raise.hpp"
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
    worker->kill_all();
    fs::remove_all(worker->scratch());
    worker.reset();
    fs::remove_all(base);
    for (const char* name : {"QUOR_DATA_DIR", "QUOR_CONFIG_DIR", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
  }

  // One tool call in, its reply out, with known values shown by their names.
  std::string call(std::string text) {
    for (const auto& [name, value] : vars) replace_all(text, name, value);
    auto parsed = quor_remote::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return {};
    (*parsed)["id"] = 1;
    auto job = quor_remote::read_job(*parsed);
    EXPECT_TRUE(job) << job.error().text();
    if (!job) return {};
    json reply = worker->handle(job->op);
    if (reply.value("kind", "") == "tree") vars["<s" + std::to_string(++snapshots) + ">"] = reply["tree"];
    settle(reply);
    auto out = quor_remote::dump_json(reply);
    // Longest first, so that no shorter value eats part of a longer one.
    std::vector<std::pair<std::string, std::string>> known(vars.begin(), vars.end());
    std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [name, value] : known) replace_all(out, value, name);
    return out;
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
  std::unique_ptr<Worker> worker;
  std::map<std::string, std::string> vars;
  int snapshots = 0;
  std::mutex log_mu;
  std::vector<std::string> log;
};

// The exec gates in their order, each row refused by the first gate that applies
// though later gates would refuse it too, and every policy outcome in the reply.
TEST_F(WorkerTest, ExecGatesInOrder) {
  auto ran_with = [](std::string out) {
    return R"({"elapsed_ms":0,"exit":0,"kind":"exec","refused":null,"stderr":"","stdout":)" + json(out).dump() +
           R"(,"timed_out":false,"truncated":false})";
  };
  const std::string ran = ran_with("");
  auto refused = [](std::string text) {
    return R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":")" + text +
           R"(","stderr":"","stdout":"","timed_out":false,"truncated":false})";
  };
  auto exec = [](std::string cmd, std::string more = "") {
    return R"({"op":"exec","cmd":")" + cmd + R"(","timeout_s":30,"approved":false,"run_id":1,"conv":1)" + more + "}";
  };
  // A process of another folder, for the protection verdict.
  fs::create_directories(base / "elsewhere");
  pid_t other = ::fork();
  if (other == 0) {
    ::setpgid(0, 0);
    if (::chdir((base / "elsewhere").c_str()) == 0) ::execlp("sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  vars["<other>"] = std::to_string(other);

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
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(worker->learned(), (std::vector<quor_remote::Rule>{{{"uname"}, true}}));
  EXPECT_TRUE(fs::exists(folder / "b.txt"));
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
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

}  // namespace
}  // namespace quor_runner::jobs
