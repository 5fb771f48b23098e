// Tests of the login-shell environment with fake login shells.
#include "quor_runner/shellenv.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "quor_runner/os.hpp"
#include "quor_sys/sentinel.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::shellenv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using EnvScope = quor_sys::testing::EnvVar;

// A folder with fake login shells; each gets "-i -l -c script" like the real one.
struct Shells : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    std::random_device rd;
    dir = fs::canonical(fs::temp_directory_path()) / ("shellenv-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path shell(const std::string& name, const std::string& body) {
    auto p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The marker the script prints, cut out of the script ($4).
constexpr const char* kMark = "m=$(printf '%s' \"$4\" | sed -n \"s/^printf '%s' '\\([^']*\\)'.*/\\1/p\")\n";

TEST(SkipReason, Rules) {
  struct Case {
    std::optional<std::string> setting, resolving, term, shlvl;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"on", "1", "xterm", "1", std::nullopt},
      {"off", std::nullopt, std::nullopt, std::nullopt, "QUOR_SHELL_ENV=off"},
      {"On", std::nullopt, "xterm", std::nullopt, "터미널에서 띄움"},
      {"1", "", std::nullopt, std::nullopt, "셸 환경을 읽는 중에 뜸"},
      {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, "", "터미널에서 띄움"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvScope a("QUOR_SHELL_ENV", c.setting), b("QUOR_RESOLVING_SHELL_ENV", c.resolving), d("TERM", c.term),
        e("SHLVL", c.shlvl);
    EXPECT_EQ(skip_reason(), c.reason);
  }
}

TEST_F(Shells, ReadsOnlyBetweenTheMarkers) {
  auto sh = shell("fakesh", std::string(kMark) +
                                "printf 'Welcome %s\\n' \"$QUOR_RESOLVING_SHELL_ENV\"\n"
                                "printf '%s' \"$m\"\n"
                                "printf 'PATH=/fake/bin\\0X=1\\0MULTI=a\\nb=c\\0X=2\\0_=u\\0PWD=/p\\0SHLVL=9\\0"
                                "OLDPWD=/o\\0QUOR_RESOLVING_SHELL_ENV=1\\0noequals\\0=v\\0bad\\nname=1\\0'\n"
                                "printf '%s' \"$m\"\necho bye\n");
  EnvScope s("SHELL", sh.string()), x("X", "app"), o("OLDPWD", "/mine");
  auto [list, outcome] = resolve();
  ASSERT_TRUE(list) << outcome.line();
  auto* read = std::get_if<Read>(&outcome.value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->count, 3u);  // PATH, X, MULTI
  EXPECT_EQ(read->shell, "fakesh");
  auto value = [&](const std::string& n) -> std::optional<std::string> {
    for (const auto& [k, v] : *list)
      if (k == n) return v;
    return std::nullopt;
  };
  EXPECT_EQ(value("PATH"), "/fake/bin");
  EXPECT_EQ(value("X"), "2");
  EXPECT_EQ(value("MULTI"), "a\nb=c");
  EXPECT_EQ(value("OLDPWD"), "/mine");  // the application's own
  EXPECT_EQ(value("QUOR_RESOLVING_SHELL_ENV"), std::nullopt);
  EXPECT_EQ(std::count_if(list->begin(), list->end(), [](const auto& p) { return p.first == "X"; }), 1);
  EXPECT_TRUE(outcome.line().starts_with("로그인 셸 환경을 읽었다(변수 3개, fakesh, "));
}

TEST_F(Shells, Failures) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"echo no markers", "표지 사이의 환경을 찾지 못함"},
      {std::string(kMark) + "printf '%s' \"$m\"; printf 'A=1\\0'; printf '%s' \"$m\"", "PATH 가 없음"},
  };
  for (const auto& c : cases) {
    EnvScope s("SHELL", shell("failing", c.body).string());
    auto [list, outcome] = resolve();
    EXPECT_FALSE(list);
    EXPECT_EQ(outcome.line(), "로그인 셸 환경을 읽지 못해 앱 환경을 그대로 쓴다(failing: " + c.error + ")");
  }
}

TEST_F(Shells, ARealEnvDumpAndAProfileThatLeavesAProcessBehind) {
  // The profile's leftover keeps the output pipe open long after the shell ended.
  EnvScope s("SHELL", shell("leaver", "sleep 20 &\nexec /bin/sh -c \"$4\"").string());
  EnvScope v("SHELL_ENV_PROBE_VALUE", "two\nlines");
  auto [list, outcome] = resolve();
  ASSERT_TRUE(list) << outcome.line();
  EXPECT_NE(std::find(list->begin(), list->end(), std::pair<std::string, std::string>{"SHELL_ENV_PROBE_VALUE", "two\nlines"}),
            list->end());
}

TEST_F(Shells, AHangingProfileIsKilledWithItsGroupAndLogged) {
  auto pidfile = dir / "pid";
  EnvScope s("SHELL", shell("hanger", "echo banner\nsleep 60 &\necho $! > '" + pidfile.string() + "'\nwait").string());
  EnvScope c("QUOR_CONFIG_DIR", dir.string());
  auto [list, outcome] = resolve();
  EXPECT_FALSE(list);
  write_log(outcome);
  EXPECT_EQ(read(dir / "shell-env.log"), "로그인 셸 환경을 읽지 못해 앱 환경을 그대로 쓴다(hanger: 8초 안에 끝나지 않음)\n");
  pid_t sleeper = 0;
  std::ifstream(pidfile) >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(quor_sys::testing::eventually([&] { return ::kill(sleeper, 0) != 0; }));
}

// The log is the user's alone, also when an older start left it readable by others.
TEST_F(Shells, TheLogHoldsTheLatestLineOwnerOnly) {
  EnvScope c("QUOR_CONFIG_DIR", (dir / "cfg").string());
  fs::create_directories(dir / "cfg");
  mode_t old = ::umask(022);
  write_log(Outcome{Skipped{"first"}});
  fs::permissions(dir / "cfg" / "shell-env.log", fs::perms(0644));
  const Outcome second{Failed{"sh", "second"}};
  write_log(second);
  ::umask(old);
  EXPECT_EQ(read(dir / "cfg" / "shell-env.log"), second.line() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cfg" / "shell-env.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The process-wide state, in a process of its own so that no other test sees the
// published environment.
TEST_F(Shells, ProbeOnceThenCommandsUseTheList) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto count = dir / "count";
  auto sh = shell("counted", "echo x >> '" + count.string() + "'\nexec /bin/sh -c \"$4\"");
  auto lifecycle = [&] {
    ::setenv("SHELL", sh.c_str(), 1);
    ::setenv("QUOR_SHELL_ENV", "on", 1);
    ::setenv("QUOR_CONFIG_DIR", dir.c_str(), 1);
    if (loaded()) std::_Exit(2);  // before the probe: nothing, at once
    start_probe();
    start_probe();
    auto list = loaded();
    if (!list) std::_Exit(3);
    if (os::env_vars() != *list) std::_Exit(4);
    for (int i = 0; i < 500 && !fs::exists(dir / "shell-env.log"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    std::ifstream in(count);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all != "x\n") std::_Exit(5);  // one probe only
    std::_Exit(0);
  };
  EXPECT_EXIT(lifecycle(), ::testing::ExitedWithCode(0), "로그인 셸 환경을 읽었다");
}


// A slow profile: the shell and a process its profile started each write their pid,
// then it waits.
std::string slow_profile(const fs::path& dir) {
  return "echo $$ > '" + (dir / "shell.tmp").string() + "' && mv '" + (dir / "shell.tmp").string() + "' '" +
         (dir / "shell").string() + "'\nsleep 1000 &\necho $! > '" + (dir / "sleeper.tmp").string() + "' && mv '" +
         (dir / "sleeper.tmp").string() + "' '" + (dir / "sleeper").string() + "'\nwait";
}

pid_t pid_in(const fs::path& p) {
  pid_t pid = 0;
  std::ifstream(p) >> pid;
  return pid;
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
}

// The program quits while a slow profile is read: the read ends at once with the shell
// and what its profile started, and nothing waits for it any more.
TEST_F(Shells, AQuitEndsASlowProfileAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto sh = shell("slow", slow_profile(dir));
  auto lifecycle = [&] {
    ::setenv("SHELL", sh.c_str(), 1);
    ::setenv("QUOR_SHELL_ENV", "on", 1);
    ::setenv("QUOR_CONFIG_DIR", dir.c_str(), 1);
    start_probe();
    if (!quor_sys::testing::eventually([&] { return pid_in(dir / "shell") > 0 && pid_in(dir / "sleeper") > 0; }))
      std::_Exit(2);
    stop_probe();
    if (loaded()) std::_Exit(3);
    if (!quor_sys::testing::eventually([&] { return gone(pid_in(dir / "shell")) && gone(pid_in(dir / "sleeper")); }))
      std::_Exit(4);
    if (!quor_sys::testing::eventually([&] { return fs::exists(dir / "shell-env.log"); })) std::_Exit(5);
    std::_Exit(0);
  };
  EXPECT_EXIT(lifecycle(), ::testing::ExitedWithCode(0), "slow: 앱이 끝나 그만둠");
}

// The program is killed while a slow profile is read: the watching process ends the
// shell and what its profile started.
TEST_F(Shells, AKillEndsASlowProfileWithTheProgram) {
  auto sh = shell("slow", slow_profile(dir));
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::setenv("SHELL", sh.c_str(), 1);
    if (quor_sys::sentinel::start()) std::_Exit(2);
    (void)resolve();
    std::_Exit(3);
  }
  ASSERT_TRUE(quor_sys::testing::eventually([&] { return pid_in(dir / "shell") > 0 && pid_in(dir / "sleeper") > 0; }));
  ::kill(program, SIGKILL);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  EXPECT_TRUE(quor_sys::testing::eventually([&] { return gone(pid_in(dir / "shell")) && gone(pid_in(dir / "sleeper")); }));
  ::kill(pid_in(dir / "shell"), SIGKILL);
  ::kill(pid_in(dir / "sleeper"), SIGKILL);
}

}  // namespace
}  // namespace quor_runner::shellenv
