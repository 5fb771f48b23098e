// Tests of the watching process and the sweep with real processes.
#include "quor_sys/sentinel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "quor_sys/process.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// Running, not merely waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

pid_t pid_in(const fs::path& file) {
  auto text = testing::get(file);
  return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
}

// The processes a command of ours leaves behind, each writing its pid into `dir`: the
// command's shell ("lead", leader of its own group), one that left the group and the
// session with setsid ("away"), and one in the group that dropped the mark ("bare").
// Beside them one process that is not ours ("other"): no mark, a group of its own.
std::vector<Child> leave_behind(const fs::path& dir, const std::string& scratch) {
  auto env = process_env();
  env.push_back("QUOR_OUT=" + scratch + "/r1");
  Options ours;
  ours.program = "/bin/sh";
  ours.args = {"-c",
               "setsid sh -c 'echo $$ > away.tmp && mv away.tmp away; exec sleep 1000' & "
               "env -u QUOR_OUT sh -c 'echo $$ > bare.tmp && mv bare.tmp bare; exec sleep 1000' & "
               "echo $$ > lead.tmp && mv lead.tmp lead; exec sleep 1000"};
  ours.cwd = dir;
  ours.env = env;
  ours.out = ours.err = Stream::Null;
  Options other = ours;
  other.env = process_env();
  other.args = {"-c", "echo $$ > other.tmp && mv other.tmp other; exec sleep 1000"};
  std::vector<Child> out;
  for (const auto& o : {ours, other}) {
    auto c = Child::start(o);
    EXPECT_TRUE(c) << c.error().message();
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

// Those processes as their pid files show them; whatever still runs is killed at the end.
struct Pids {
  fs::path dir;
  bool started() const {
    for (const char* name : {"lead", "away", "bare", "other"})
      if (pid_in(dir / name) == 0) return false;
    return true;
  }
  std::vector<pid_t> ours() const { return {pid_in(dir / "lead"), pid_in(dir / "away"), pid_in(dir / "bare")}; }
  pid_t other() const { return pid_in(dir / "other"); }
  bool ours_gone() const {
    for (pid_t p : ours())
      if (running(p)) return false;
    return true;
  }
  ~Pids() {
    for (pid_t p : ours())
      if (p > 1) ::kill(p, SIGKILL);
    if (pid_t p = other(); p > 1) ::kill(p, SIGKILL);
  }
};

TEST(EndMarked, EndsWhatCarriesTheMarkWithTheGroupsItLeadsAndNothingElse) {
  TempDir t;
  Pids left{t.path};
  auto children = leave_behind(t.path, (t.path / "scratch").string());
  ASSERT_TRUE(eventually([&] { return left.started(); }));
  // A mark that is only the beginning of ours matches nothing: entries match by their
  // beginning, and the marks of two scratch folders differ before their end.
  EXPECT_EQ(sentinel::end_marked({"QUOR_OUT=" + (t.path / "scratch-other").string() + "/"}), 0u);
  EXPECT_TRUE(running(left.ours()[0]));

  EXPECT_GE(sentinel::end_marked({"QUOR_OUT=" + (t.path / "scratch").string() + "/"}), 2u);
  EXPECT_TRUE(eventually([&] { return left.ours_gone(); }, 5s));
  EXPECT_TRUE(running(left.other()));
}

// The program that watched: it starts the watching process, names the mark, starts
// the processes and then ends without ending them, in the case's way.
TEST(Sentinel, EndsWhatTheProgramLeftHoweverItEnded) {
  struct Case {
    const char* name;
    int signal;  // 0: it exits on its own
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"exited", 0}, Case{"crashed", SIGABRT}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string scratch = (t.path / "scratch").string();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::close(go[1]);
      if (sentinel::start()) ::_exit(2);
      sentinel::watch("QUOR_OUT=" + scratch + "/");
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // Never destroyed: they are left running.
      new std::vector<Child>(leave_behind(t.path, scratch));
      char byte = 0;
      (void)!::read(go[0], &byte, 1);  // the test's word to end
      if (byte == 'x') ::_exit(0);
      ::pause();
      ::_exit(3);
    }
    ::close(go[0]);
    Pids seen{t.path};
    ASSERT_TRUE(eventually([&] { return seen.started(); }));
    if (c.signal) {
      ::kill(program, c.signal);
    } else {
      ASSERT_EQ(::write(go[1], "x", 1), 1);
    }
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(eventually([&] { return seen.ours_gone(); }, 5s));
  }
}


// What a command leaves behind that the watcher cannot know by its environment: an
// agent that makes itself unreadable (ssh-agent, started the usual way), a process
// that leaves the session and makes itself unreadable, and a daemon whose new title
// writes over its environment. The program runs as an ordinary user (here: nobody),
// for whom an unreadable process's environment stays unreadable. Each is ended when
// the program quits, when it is killed, and when its watching process was killed
// first (a new one comes, and the program says so).
TEST(Sentinel, EndsLeftoversThatHideTheirEnvironment) {
  enum class End { Quit, Killed, WatcherKilledFirst };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"quit", End::Quit}, {"killed", End::Killed}, {"watcher killed first", End::WatcherKilledFirst}};
  const char* const hiders[] = {"agent", "unreadable", "retitled"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const uid_t user = ::getuid() == 0 ? 65534 : ::getuid();
    const gid_t group = ::getuid() == 0 ? 65534 : ::getgid();
    ASSERT_EQ(::chown(t.path.c_str(), user, group), 0);
    const std::string scratch = (t.path / "scratch").string();
    int to_program[2], from_program[2];
    ASSERT_EQ(::pipe(to_program), 0);
    ASSERT_EQ(::pipe(from_program), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::close(to_program[1]);
      ::close(from_program[0]);
      if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)) ::_exit(2);
      if (sentinel::start() || sentinel::adopt_orphans()) ::_exit(2);
      const fs::path said = t.path / "said";
      sentinel::keep_watching([said](const std::string& line) { std::ofstream(said, std::ios::app) << line << "\n"; });
      const std::string mark = "QUOR_OUT=" + scratch + "/";
      sentinel::watch(mark);
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      auto env = process_env();
      env.push_back(mark + "r1");
      env.push_back("TMPDIR=" + t.path.string());
      // Each writes its pid where the test sees it once it runs as it will.
      const char* const commands[] = {
          "eval $(ssh-agent -s) > /dev/null && echo $SSH_AGENT_PID > agent.tmp && mv agent.tmp agent",
          "setsid perl -e 'syscall(157, 4, 0); open F, \">unreadable.tmp\"; print F \"$$\\n\"; close F; "
          "rename \"unreadable.tmp\", \"unreadable\"; sleep 1000' < /dev/null > /dev/null 2>&1 &",
          "perl -e 'exit if fork; $0 = \"x\" x 4000; open F, \">retitled.tmp\"; print F \"$$\\n\"; close F; "
          "rename \"retitled.tmp\", \"retitled\"; sleep 1000' < /dev/null > /dev/null 2>&1",
      };
      for (const char* command : commands) {
        Options o;
        o.program = "/bin/sh";
        o.args = {"-c", command};
        o.cwd = t.path;
        o.env = env;
        o.out = o.err = Stream::Null;
        o.keeps_orphans = true;
        auto child = Child::start(o);
        if (!child) ::_exit(2);
        child->wait();
      }
      std::ofstream(t.path / "watcher") << sentinel::watcher() << "\n";
      (void)!::write(from_program[1], "r", 1);
      char byte = 0;
      (void)!::read(to_program[0], &byte, 1);
      if (byte == 'q') {
        // The quit: what the folders' runners and the program do, the watcher left be.
        sentinel::end_marked({mark});
        sentinel::end_adopted();
        (void)!::write(from_program[1], "q", 1);
      }
      ::pause();
      ::_exit(3);
    }
    ::close(to_program[0]);
    ::close(from_program[1]);
    std::vector<pid_t> hidden;
    // Whatever a failed check leaves running goes at the end of the case.
    struct Ends {
      pid_t program;
      std::vector<pid_t>& hidden;
      ~Ends() {
        ::kill(program, SIGKILL);
        for (pid_t p : hidden) ::kill(p, SIGKILL);
        (void)::waitpid(program, nullptr, WNOHANG);
      }
    } ends{program, hidden};
    auto all_written = [&] {
      hidden.clear();
      for (const char* h : hiders)
        if (pid_t p = pid_in(t.path / h)) hidden.push_back(p);
      return hidden.size() == std::size(hiders);
    };
    char byte = 0;
    ASSERT_EQ(::read(from_program[0], &byte, 1), 1);
    ASSERT_TRUE(eventually(all_written)) << testing::get(t.path / "said");
    auto all_gone = [&] { return std::ranges::none_of(hidden, [](pid_t p) { return running(p); }); };
    ASSERT_TRUE(std::ranges::all_of(hidden, running));
    if (c.end == End::Quit) {
      ASSERT_EQ(::write(to_program[1], "q", 1), 1);
      ASSERT_EQ(::read(from_program[0], &byte, 1), 1);
      EXPECT_TRUE(eventually(all_gone, 5s));
    }
    if (c.end == End::WatcherKilledFirst) {
      const pid_t watcher = pid_in(t.path / "watcher");
      ASSERT_GT(watcher, 1);
      ASSERT_EQ(::kill(watcher, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return !testing::get(t.path / "said").empty(); }, 10s));
      EXPECT_NE(testing::get(t.path / "said").find(std::to_string(watcher)), std::string::npos);
      // Collected, not left a zombie.
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(watcher)));
    }
    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(eventually(all_gone, 5s));
    ::close(to_program[1]);
    ::close(from_program[0]);
  }
}

}  // namespace
}  // namespace quor_sys
