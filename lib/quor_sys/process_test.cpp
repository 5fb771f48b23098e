// Tests of the process layer with real children.
#include "quor_sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

#include "quor_sys/test_util.hpp"

namespace quor_sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Options sh(std::string script) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Running, not merely waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

struct Tmp {
  fs::path dir;
  Tmp() {
    char tmpl[] = "/tmp/quor-sys-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Tmp() { fs::remove_all(dir); }
};

// Each test of the start runs both ways a child can be started: the usual one, and the
// one for a child that dies with this process.
TEST(Run, ExitCodeSignalFolderAndEnvironment) {
  for (bool dying : {false, true}) {
    Tmp t;
    auto o = sh("pwd; echo \"$ONLY\"; echo err >&2; exit 3");
    o.cwd = t.dir;
    o.env = std::vector<std::string>{"ONLY=this"};
    o.dies_with_process = dying;
    auto r = run(o);
    ASSERT_TRUE(r) << dying;
    EXPECT_EQ(r->out, t.dir.string() + "\nthis\n") << dying;
    EXPECT_EQ(r->err, "err\n") << dying;
    EXPECT_EQ(r->status.exit_code(), 3) << dying;

    auto killer = sh("kill -9 $$");
    killer.dies_with_process = dying;
    auto k = run(killer);
    ASSERT_TRUE(k) << dying;
    EXPECT_EQ(k->status.exit_code(), std::nullopt) << dying;
    EXPECT_EQ(k->status.signal, SIGKILL) << dying;
  }
}

TEST(Run, StartFailures) {
  for (bool dying : {false, true}) {
    Options bare;
    bare.program = "sh";  // never searched for
    bare.dies_with_process = dying;
    EXPECT_EQ(run(bare).error(), std::errc::no_such_file_or_directory) << dying;
    Options missing;
    missing.program = "/no/such/program";
    missing.dies_with_process = dying;
    EXPECT_EQ(run(missing).error(), std::errc::no_such_file_or_directory) << dying;
    auto o = sh("true");
    o.cwd = "/no/such/folder";
    o.dies_with_process = dying;
    EXPECT_FALSE(run(o)) << dying;
  }
}

TEST(Run, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor opened without close-on-exec, as some libraries do.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  for (bool dying : {false, true}) {
    // The shell's own table, listed by ls while the shell waits for it. No pipe: the
    // shell holds a pipe's ends until it has started both sides, and ls may look
    // before that. The command after ls keeps the shell from becoming ls.
    auto o = sh("ls /proc/$$/fd; :");
    o.dies_with_process = dying;
    auto r = run(o);
    ASSERT_TRUE(r) << dying;
    EXPECT_EQ(r->out, "0\n1\n2\n") << dying;
  }
  ::close(leaky);
}

TEST(Run, OwnProcessGroupAndDeadlineKillsDescendants) {
  Tmp t;
  auto pidfile = t.dir / "pid", pgidfile = t.dir / "pgid", ready = t.dir / "ready";
  auto child = Child::start(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; ps -o pgid= -p $$ > '" +
                               pgidfile.string() + "'; : > '" + ready.string() + "'; wait"));
  ASSERT_TRUE(child);
  // Read once the shell has named its child and its group, with the deadline passed by
  // then: however slow the machine, the kill comes after those lines.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(ready); }));
  Collect how;
  how.deadline = Clock::now() - child->started();
  auto r = collect(*child, how);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  pid_t sleeper = 0;
  std::ifstream(pidfile) >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(testing::eventually([&] { return !alive(sleeper); }));
  pid_t group = 0;
  std::ifstream(pgidfile) >> group;
  EXPECT_GT(group, 0);
  EXPECT_NE(group, ::getpgrp());
}

TEST(Run, LimitsAndLingeringDescendants) {
  Collect small;
  small.limit = 1000;
  auto flood = run(sh("cat /dev/zero"), small);
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->overflow);
  EXPECT_EQ(flood->out.size(), 1000u);

  // The child ends at once; what it left behind keeps the pipe open.
  Collect bounded;
  bounded.after_exit = 100ms;
  auto r = run(sh("sleep 30 & echo started"), bounded);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->lingering);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->status.exit_code(), 0);
}

TEST(Run, InputIsWrittenAndAnUnreadInputDoesNotKillUs) {
  auto o = sh("tr a-z A-Z");
  o.in = Stream::Pipe;
  Collect how;
  how.input = std::string(300'000, 'q');
  auto r = run(o, how);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::string(300'000, 'Q'));

  auto closer = sh("exec 0<&-; exit 4");
  closer.in = Stream::Pipe;
  auto c = run(closer, how);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status.exit_code(), 4);
}

TEST(Child, DroppedWhileRunningKillsItsGroup) {
  Tmp t;
  auto pidfile = t.dir / "pid";
  auto o = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
  o.out = Stream::Null;
  o.err = Stream::Null;
  pid_t leader = 0;
  {
    auto child = Child::start(o);
    ASSERT_TRUE(child);
    leader = child->pid();
    // The shell creates the file before echo fills it: wait for the whole line.
    auto written = [&] {
      std::ifstream in(pidfile);
      std::string line;
      return std::getline(in, line) && !in.eof();
    };
    EXPECT_TRUE(testing::eventually(written));
    Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), leader);
  }
  pid_t sleeper = 0;
  std::ifstream(pidfile) >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(testing::eventually([&] { return !alive(sleeper); }));
  EXPECT_FALSE(alive(leader));  // reaped, not a zombie
}

// A child made to die with this process outlives the thread that started it, but not
// the process (here a copy of this test, started from a thread that ends, and killed).
TEST(Child, OneThatDiesWithTheProcessOutlivesItsThreadButNotTheProcess) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::close(report[0]);
    pid_t started = -1;
    std::optional<Child> kept;  // never dropped: the copy is killed
    std::thread([&] {
      auto o = sh("exec sleep 600");
      o.out = Stream::Null;
      o.err = Stream::Null;
      o.dies_with_process = true;
      if (auto child = Child::start(o)) {
        started = child->pid();
        kept = std::move(*child);
      }
    }).join();
    (void)!::write(report[1], &started, sizeof started);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t sleeper = -1;
  pollfd p{report[0], POLLIN, 0};
  if (::poll(&p, 1, 60'000) == 1) (void)!::read(report[0], &sleeper, sizeof sleeper);
  ::close(report[0]);
  const bool outlived_thread = sleeper > 0 && running(sleeper);
  ::kill(copy, SIGKILL);
  int status = 0;
  ::waitpid(copy, &status, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(outlived_thread);
  const bool outlived_process = !testing::eventually([&] { return !running(sleeper); }, 10s);
  if (outlived_process) ::kill(sleeper, SIGKILL);
  EXPECT_FALSE(outlived_process);
}

TEST(Capture, KeepsHeadAndTail) {
  struct Case {
    std::size_t half;
    std::vector<std::string> pushes;
    std::string head, tail;
    std::uint64_t omitted;
  };
  const Case cases[] = {
      {4, {"abc"}, "abc", "", 0},
      {4, {"abcdefgh"}, "abcd", "efgh", 0},
      {4, {"abcdefghij"}, "abcd", "ghij", 2},
      {4, {"ab", "cd", "ef", "gh", "ij", "k"}, "abcd", "hijk", 3},
      {4, {"abcde", "f", "g"}, "abcd", "efg", 0},
      {4, {"abcdefg", "hi", "jklmnopqrstu"}, "abcd", "rstu", 13},
      {0, {"abc"}, "", "", 3},
  };
  for (const auto& c : cases) {
    Capture cap(c.half);
    for (const auto& p : c.pushes) cap.push(p);
    auto v = cap.view();
    EXPECT_EQ(v.head, c.head);
    EXPECT_EQ(v.tail, c.tail);
    EXPECT_EQ(v.omitted(), c.omitted);
  }
}

TEST(Reader, FillsTheCaptureUntilTheStreamEnds) {
  auto child = Child::start(sh("head -c 100000 /dev/zero | tr '\\0' x"));
  ASSERT_TRUE(child);
  auto cap = std::make_shared<Capture>(1000);
  auto reader = Reader::start(std::move(child->out), cap);
  EXPECT_TRUE(reader.wait_until(Clock::now() + 10s));
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(child->wait().exit_code(), 0);
  auto v = cap->view();
  EXPECT_EQ(v.total, 100'000u);
  EXPECT_EQ(v.head, std::string(1000, 'x'));
  EXPECT_EQ(v.tail, std::string(1000, 'x'));
}

}  // namespace
}  // namespace quor_sys
