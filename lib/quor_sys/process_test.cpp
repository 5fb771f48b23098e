// Tests of the process layer with real children.
#include "quor_sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

struct Tmp {
  fs::path dir;
  Tmp() {
    char tmpl[] = "/tmp/quor-sys-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Tmp() { fs::remove_all(dir); }
};

TEST(Run, ExitCodeSignalFolderAndEnvironment) {
  Tmp t;
  auto o = sh("pwd; echo \"$ONLY\"; echo err >&2; exit 3");
  o.cwd = t.dir;
  o.env = std::vector<std::string>{"ONLY=this"};
  auto r = run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, t.dir.string() + "\nthis\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.exit_code(), 3);

  auto k = run(sh("kill -9 $$"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->status.exit_code(), std::nullopt);
  EXPECT_EQ(k->status.signal, SIGKILL);
}

TEST(Run, StartFailures) {
  Options bare;
  bare.program = "sh";  // never searched for
  EXPECT_EQ(run(bare).error(), std::errc::no_such_file_or_directory);
  Options missing;
  missing.program = "/no/such/program";
  EXPECT_EQ(run(missing).error(), std::errc::no_such_file_or_directory);
  auto o = sh("true");
  o.cwd = "/no/such/folder";
  EXPECT_FALSE(run(o));
}

TEST(Run, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor opened without close-on-exec, as some libraries do.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The shell's own table, listed by ls while the shell waits for it.
  auto r = run(sh("ls /proc/$$/fd | tr '\\n' ' '"));
  ::close(leaky);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "0 1 2 ");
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
