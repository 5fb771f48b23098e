// Tests of the directories, private files, program search, the child environment
// and commands run with real processes.
#include "quor_runner/os.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "quor_remote/clip.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::os {
namespace {
namespace fs = std::filesystem;

using namespace std::chrono_literals;

using EnvScope = quor_sys::testing::EnvVar;

struct PathScope : EnvScope {
  explicit PathScope(const std::string& value) : EnvScope("PATH", value) {}
};

// A fresh folder below the temporary directory, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::canonical(fs::temp_directory_path()) / ("os-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(Which, SearchesAbsoluteEntriesForRegularFiles) {
  std::random_device rd;
  auto base = fs::temp_directory_path() / ("which-" + std::to_string(rd()));
  fs::create_directories(base / "a" / "tool");  // a folder named like the program
  fs::create_directories(base / "b");
  fs::create_directories(base / "c");
  std::ofstream(base / "b" / "tool") << "#!/bin/sh\n";
  std::ofstream(base / "c" / "tool") << "#!/bin/sh\n";
  fs::create_symlink(base / "c" / "tool", base / "a" / "linked");

  auto rel = fs::relative(base / "c", fs::current_path());
  {
    PathScope scope(rel.string() + "::" + (base / "a").string() + ":" + (base / "b").string() + ":" +
                    (base / "c").string());
    EXPECT_EQ(which("tool"), base / "b" / "tool");
    EXPECT_EQ(which("linked"), base / "a" / "linked");
    EXPECT_EQ(which("missing"), std::nullopt);
  }
  {
    PathScope scope(rel.string());  // relative entries only
    EXPECT_EQ(which("tool"), std::nullopt);
  }
  fs::remove_all(base);
}

TEST(EnvVars, ProcessEnvironment) {
  ::setenv("QUOR_OS_TEST_VALUE", "a=b c", 1);
  auto vars = env_vars();
  EXPECT_NE(std::find(vars.begin(), vars.end(), std::pair<std::string, std::string>{"QUOR_OS_TEST_VALUE", "a=b c"}),
            vars.end());
  ::unsetenv("QUOR_OS_TEST_VALUE");
}

TEST(Paths, DecodeShowAndBackupDir) {
  EXPECT_EQ(decode("abc"), "abc");
  EXPECT_EQ(decode("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(show_path("//?/C:\\x\\y"), "C:/x/y");
  EXPECT_EQ(show_path("/a/b"), "/a/b");

  std::random_device rd;
  auto base = fs::canonical(fs::temp_directory_path()) / ("data-" + std::to_string(rd()));
  fs::create_directories(base);
  ::setenv("QUOR_DATA_DIR", (base.string() + "/missing").c_str(), 1);
  EXPECT_EQ(backup_dir(), base / "missing" / "snapshot");
  fs::create_directories(base / "missing" / "snapshot");
  fs::create_symlink(base / "missing", base / "link");
  ::setenv("QUOR_DATA_DIR", (base / "link").c_str(), 1);
  EXPECT_EQ(backup_dir(), base / "missing" / "snapshot");
  ::unsetenv("QUOR_DATA_DIR");
  fs::remove_all(base);
}

}  // namespace
}  // namespace quor_runner::os

namespace quor_runner::os {
namespace {

TEST(Dirs, ConfigAndDataFromTheEnvironment) {
  struct Case {
    std::optional<std::string> quor, xdg, home, profile;
    std::string config, data;
  };
  const Case cases[] = {
      {"rel/cfg", "/x", "/h", std::nullopt, "rel/cfg", "rel/cfg"},
      {std::nullopt, "/x", "/h", std::nullopt, "/x/quor", "/x/quor"},
      {std::nullopt, std::nullopt, "/h", "/p", "/h/.config/quor", "/h/.local/share/quor"},
      {std::nullopt, std::nullopt, std::nullopt, "/p", "/p/.config/quor", "/p/.local/share/quor"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "./.config/quor", "./.local/share/quor"},
  };
  for (const auto& c : cases) {
    EnvScope a("QUOR_CONFIG_DIR", c.quor), b("XDG_CONFIG_HOME", c.xdg), d("QUOR_DATA_DIR", c.quor),
        e("XDG_DATA_HOME", c.xdg), f("HOME", c.home), g("USERPROFILE", c.profile);
    EXPECT_EQ(config_dir(), fs::path(c.config));
    EXPECT_EQ(data_dir(), fs::path(c.data));
  }
}

TEST(Dirs, HomeIsCanonical) {
  TempDir t;
  fs::create_symlink(t.path, t.path / "link");
  {
    EnvScope h("HOME", (t.path / "link").string());
    EXPECT_EQ(home(), t.path);
  }
  {
    EnvScope h("HOME", (t.path / "missing").string()), p("USERPROFILE", t.path.string());
    EXPECT_EQ(home(), std::nullopt);  // no fall-back once HOME is set
  }
  {
    EnvScope h("HOME", std::nullopt), p("USERPROFILE", std::nullopt);
    EXPECT_EQ(home(), std::nullopt);
  }
}

// Below XDG_RUNTIME_DIR/quor when there is such a folder, else below the configuration
// folder; a link in the place of the first is not followed, and what it points at is
// left as it was.
TEST(Dirs, PrivateRunDirs) {
  TempDir t;
  fs::create_directories(t.path / "runtime");
  std::ofstream(t.path / "file") << "x";
  fs::create_directories(t.path / "linked");
  fs::create_directories(t.path / "outside");
  ::chmod((t.path / "outside").c_str(), 0755);
  fs::create_directory_symlink(t.path / "outside", t.path / "linked" / "quor");
  EnvScope c("QUOR_CONFIG_DIR", (t.path / "cfg").string());
  struct Case {
    std::string runtime;
    fs::path base;
  };
  const Case cases[] = {{(t.path / "runtime").string(), t.path / "runtime" / "quor"},
                        {(t.path / "file").string(), t.path / "cfg" / "run"},
                        {(t.path / "missing").string(), t.path / "cfg" / "run"},
                        {(t.path / "linked").string(), t.path / "cfg" / "run"}};
  for (const auto& k : cases) {
    EnvScope r("XDG_RUNTIME_DIR", k.runtime);
    auto a = private_run_dir();
    auto b = private_run_dir();
    EXPECT_NE(a, b);
    for (const auto& dir : {a, b}) {
      EXPECT_EQ(dir.parent_path(), k.base);
      EXPECT_TRUE(dir.filename().string().starts_with("out-"));
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    struct stat base {};
    ASSERT_EQ(::stat(k.base.c_str(), &base), 0);
    EXPECT_EQ(base.st_mode & 0777, 0700u);
  }
  struct stat outside {};
  ASSERT_EQ(::stat((t.path / "outside").c_str(), &outside), 0);
  EXPECT_EQ(outside.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_empty(t.path / "outside"));
}

// Made owner-only whatever the umask: a new folder (its missing parents as usual), an
// existing wider one narrowed; a file in its place is the error.
TEST(Dirs, PrivateDirs) {
  TempDir t;
  std::ofstream(t.path / "file") << "x";
  fs::create_directories(t.path / "wide");
  ::chmod((t.path / "wide").c_str(), 0755);
  struct Case {
    fs::path dir;
    bool made;
  };
  const Case cases[] = {{t.path / "new", true},
                        {t.path / "parents" / "of" / "new", true},
                        {(t.path / "slash").string() + "/", true},
                        {t.path / "wide", true},
                        {t.path / "file", false},
                        {t.path / "file" / "below", false}};
  mode_t old = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto err = make_private_dir(c.dir);
    EXPECT_EQ(!err, c.made) << err.message();
    if (!c.made) continue;
    struct stat st {};
    ASSERT_EQ(::stat(c.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ::umask(old);
}

TEST(Files, RandomNamesAndHostname) {
  auto a = random_name();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, random_name());

  EnvScope q("QUOR_HOST_NAME", "  \t"), c("COMPUTERNAME", " box-1 "), h("HOSTNAME", "other");
  EXPECT_EQ(hostname(), "box-1");
  EnvScope c2("COMPUTERNAME", std::nullopt), h2("HOSTNAME", std::nullopt);
  auto fallback = hostname();  // from the hostname program, or the fixed name
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(fallback, quor_remote::unicode::trim(fallback));
}

TEST(Files, WritePrivateReplacesAtomicallyAndTouchesNothingElse) {
  TempDir t;
  auto dir = t.path / "new" / "cfg";
  // Files that a temporary name built from the target's own name would hit.
  fs::create_directories(dir);
  std::ofstream(dir / "settings.tmp") << "unrelated";
  ASSERT_FALSE(write_private(dir / "settings.json", "{\"a\":1}"));
  ASSERT_FALSE(write_private(dir / "settings.json", "{\"a\":2}"));
  ASSERT_FALSE(write_private(dir / "settings.yaml", "a: 3"));
  std::ifstream in(dir / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"a\":2}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"settings.json", "settings.tmp", "settings.yaml"}));

  // A parent that cannot be made is the error.
  std::ofstream(t.path / "plain") << "x";
  EXPECT_TRUE(write_private(t.path / "plain" / "x.json", "x"));
}

TEST(Quick, OutputOfASuccessfulRun) {
  TempDir t;
  EXPECT_EQ(quick("sh", {"-c", "pwd; echo err >&2"}, t.path), t.path.string() + "\n");
  EXPECT_EQ(quick("sh", {"-c", "echo partial; exit 1"}, t.path), std::nullopt);
  EXPECT_EQ(quick("no-such-program-here", {}, t.path), std::nullopt);
}

constexpr std::size_t kBudget = 262144;

quor_remote::ExecOut run_sh(const std::string& cmd, const fs::path& dir, double limit = 30, bool keep = false) {
  auto r = run_keep(cmd, dir, quor_remote::Shell::Sh, limit, kBudget, dir / "out", keep, nullptr);
  EXPECT_TRUE(std::holds_alternative<quor_remote::ExecOut>(r));
  return std::get<quor_remote::ExecOut>(std::move(r));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Commands, CaptureKeepsHeadAndTail) {
  TempDir t;
  // 300000 bytes: a numbered line per 10 bytes, so head and tail can be checked.
  auto big = run_sh("i=0; while [ $i -lt 30000 ]; do printf '%09d\\n' $i; i=$((i+1)); done", t.path);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.exit, 0);
  auto marker = quor_remote::clip::marker(300000 - kBudget);
  auto at = big.stdout_text.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at, 131072u);
  EXPECT_EQ(big.stdout_text.size(), kBudget + marker.size());
  EXPECT_TRUE(big.stdout_text.starts_with("000000000\n000000001\n"));
  EXPECT_TRUE(big.stdout_text.ends_with("000029998\n000029999\n"));

  auto exact = run_sh("head -c 262144 /dev/zero | tr '\\0' a", t.path);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.stdout_text, std::string(kBudget, 'a'));

  // The 131072nd byte is the first of a three-byte character: head and tail are
  // decoded apart, so the character breaks there even though nothing was left out.
  auto split = run_sh("head -c 131071 /dev/zero | tr '\\0' a; printf '\\352\\260\\200'; echo tail", t.path);
  EXPECT_FALSE(split.truncated);
  EXPECT_EQ(split.stdout_text, std::string(131071, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" + "tail\n");
}

TEST(Commands, ExitStatusesAndStartFailures) {
  TempDir t;
  auto three = run_sh("echo out; echo err >&2; exit 3", t.path);
  EXPECT_EQ(three.exit, 3);
  EXPECT_EQ(three.stdout_text, "out\n");
  EXPECT_EQ(three.stderr_text, "err\n");
  EXPECT_FALSE(three.timed_out);
  EXPECT_FALSE(run_sh("kill -9 $$", t.path).exit.has_value());

  PathScope none((t.path / "empty").string());  // neither pwsh nor powershell
  auto r = run_keep("Get-Date", t.path, quor_remote::Shell::PowerShell, 5, kBudget, t.path, false, nullptr);
  auto& failed = std::get<quor_remote::ExecOut>(r);
  EXPECT_EQ(failed.exit, 127);
  EXPECT_EQ(failed.stdout_text, "");
  EXPECT_EQ(failed.stderr_text, "명령을 시작하지 못했습니다: No such file or directory");
}

TEST(Commands, TimeLimitKillsTheGroupOrKeepsTheCommand) {
  TempDir t;
  auto pidfile = t.path / "pid";
  std::uint32_t started = 0;
  // The limit counts from the start: a start hook that waits for the command's marker
  // puts the kill after the line and the child's pid, however slow the machine.
  auto r = run_keep("sleep 30 & echo $! > pid; echo begun; : > ready; wait", t.path, quor_remote::Shell::Sh, 0.5,
                    kBudget, t.path, false, [&](std::uint32_t pid) {
                      started = pid;
                      quor_sys::testing::eventually([&] { return fs::exists(t.path / "ready"); });
                    });
  auto& out = std::get<quor_remote::ExecOut>(r);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit, std::nullopt);
  EXPECT_EQ(out.stdout_text, "begun\n");
  EXPECT_GT(started, 0u);
  pid_t sleeper = 0;
  std::ifstream(pidfile) >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(quor_sys::testing::eventually([&] { return !alive(sleeper); }));  // the grandchild went with its group

  auto kept = run_keep("echo early; sleep 30", t.path, quor_remote::Shell::Sh, 0.2, kBudget, t.path, true, nullptr);
  ASSERT_TRUE(std::holds_alternative<Proc>(kept));
  auto& proc = std::get<Proc>(kept);
  EXPECT_EQ(proc.poll(), Proc::State::Running);
  // Stopped once its line is in, which a busy machine may not have printed by the limit.
  ASSERT_TRUE(quor_sys::testing::eventually([&] { return proc.out()->view().total >= 6; }));
  proc.stop(3s);
  EXPECT_EQ(proc.state(), Proc::State::Ended);
  auto done = proc.finish(false);
  EXPECT_EQ(done.stdout_text, "early\n");
  EXPECT_EQ(done.exit, std::nullopt);
}

TEST(Commands, ADescendantHoldingThePipesDoesNotHoldTheResult) {
  TempDir t;
  auto r = run_sh("(sleep 4; echo late) & echo now", t.path);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.stdout_text, "now\n");
}

TEST(Commands, EnvironmentFolderAndDescriptors) {
  TempDir t;
  EnvScope secret("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EnvScope plain("PLAIN_TEST_VALUE", "seen");
  EnvScope old_out("QUOR_OUT", "/inherited");
  auto r = run_sh("pwd; echo \"${AWS_SECRET_ACCESS_KEY-unset}\" \"$PLAIN_TEST_VALUE\" \"$QUOR_OUT\"; ls /proc/$$/fd",
                  t.path);
  EXPECT_EQ(r.stdout_text, t.path.string() + "\nunset seen " + (t.path / "out").string() + "\n0\n1\n2\n");
}

}  // namespace
}  // namespace quor_runner::os
