#include "quor_browser/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "quor_browser/test_server.hpp"
#include "quor_sys/process.hpp"
#include "quor_sys/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using quor_browser::launch::find_binary;
using quor_test::TempDir;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), 0755);
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

using EnvVar = quor_sys::testing::EnvVar;

// Starts a launcher that is only the given shell script, and returns what start said.
auto start_script(const TempDir& tmp, const std::string& script, std::uint64_t budget = 60) {
  fs::path fake = tmp.path() / "browser";
  std::ofstream(fake) << "#!/bin/sh\n" << script;
  ::chmod(fake.c_str(), 0755);
  return quor_browser::launch::start({.profile_dir = tmp.path() / "p", .executable = fake, .time_budget = budget});
}

TEST(LaunchFind, EnvironmentBundleAndPath) {
  TempDir tmp;
  fs::path bundles = tmp.path() / "browser", bin = tmp.path() / "bin";
  touch(bin / "google-chrome");
  EnvVar path("PATH", bin.string());
  EnvVar env("QUOR_BROWSER_BIN", (tmp.path() / "missing").string());  // ignored: no such file

  // Only google-chrome on PATH: a system browser, found only when allowed.
  EXPECT_EQ(find_binary(bundles, false), std::nullopt);
  EXPECT_EQ(find_binary(bundles, true), bin / "google-chrome");
  touch(bin / "chrome-headless-shell");
  EXPECT_EQ(find_binary(bundles, false), bin / "chrome-headless-shell");

  // Bundles: the greatest version wins (by text: 9 over 10), dot folders and versions
  // without the executable are skipped.
  touch(bundles / "119.0.1" / "chrome-linux64" / "chrome-headless-shell");
  touch(bundles / "120.0.2" / "chrome-linux64" / "chrome-headless-shell");
  touch(bundles / ".tmp" / "chrome-headless-shell");
  fs::create_directories(bundles / "130.0.0" / "empty");
  EXPECT_EQ(find_binary(bundles, false), bundles / "120.0.2" / "chrome-linux64" / "chrome-headless-shell");
  touch(bundles / "9" / "chrome-headless-shell");
  EXPECT_EQ(find_binary(bundles, false), bundles / "9" / "chrome-headless-shell");

  EnvVar named("QUOR_BROWSER_BIN", (bin / "google-chrome").string());
  EXPECT_EQ(find_binary(bundles, false), bin / "google-chrome");
}

TEST(LaunchPortFile, Reading) {
  TempDir tmp;
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"9222\n/devtools/browser/ab\n", "ws://127.0.0.1:9222/devtools/browser/ab"},
      {" +9222 \r\n /devtools/browser/ab \r\n", "ws://127.0.0.1:9222/devtools/browser/ab"},
      {"9222\n/devtools/browser/ab", "ws://127.0.0.1:9222/devtools/browser/ab"},
      {"9222", std::nullopt},
      {"65536\n/x\n", std::nullopt},
      {"x9222\n/x\n", std::nullopt},
      {"\n/x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write(tmp.path() / "DevToolsActivePort", c.text);
    EXPECT_EQ(quor_browser::launch::read_port_file(tmp.path()), c.want) << c.text;
  }
  fs::remove(tmp.path() / "DevToolsActivePort");
  EXPECT_EQ(quor_browser::launch::read_port_file(tmp.path()), std::nullopt);
}

TEST(LaunchPortFile, Alive) {
  quor_test::Server server([](const std::string&) { return quor_test::Answer{}; });
  EXPECT_TRUE(quor_browser::launch::port_alive("ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/x"));
  EXPECT_FALSE(
      quor_browser::launch::port_alive("ws://127.0.0.1:" + std::to_string(quor_test::free_port()) + "/devtools/x"));
  EXPECT_FALSE(quor_browser::launch::port_alive("ws://localhost:" + std::to_string(server.port()) + "/x"));
  EXPECT_FALSE(quor_browser::launch::port_alive("http://127.0.0.1:" + std::to_string(server.port()) + "/x"));
}

// Failures before any browser runs, and a close with nothing running.
TEST(LaunchStart, FailuresAndQuietClose) {
  TempDir tmp;
  quor_browser::Config blocked{.profile_dir = tmp.path() / "file" / "profile"};
  write(tmp.path() / "file", "not a folder");
  auto r = quor_browser::launch::start(blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("브라우저 프로필 폴더를 만들지 못했다: ")) << r.error().message();

  quor_browser::Config missing{.profile_dir = tmp.path() / "p", .executable = tmp.path() / "no-browser"};
  auto m = quor_browser::launch::start(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "브라우저를 띄우지 못했다(" + (tmp.path() / "no-browser").string() +
                                     "): No such file or directory");

  {
    EnvVar path("PATH", (tmp.path() / "empty").string());
    EnvVar env("QUOR_BROWSER_BIN", std::nullopt);
    quor_browser::Config none{.profile_dir = tmp.path() / "p"};
    auto n = quor_browser::launch::start(none);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "쓸 수 있는 브라우저가 없다");
  }

  // No port file: close only removes the pid file.
  write(tmp.path() / "p" / "quor-browser.pid", "1");
  quor_browser::launch::close(missing);
  EXPECT_FALSE(fs::exists(tmp.path() / "p" / "quor-browser.pid"));
}

// A browser that ends while it starts is reported at once, with the last lines it
// printed, instead of after the whole start-up wait.
TEST(LaunchStart, ExitDuringStartIsReportedWithItsLastLines) {
  TempDir tmp;
  auto r = start_script(tmp, "for i in 1 2 3 4 5 6 7 8; do echo \"line $i\" >&2; done\necho >&2\nexit 3\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "브라우저가 뜨는 도중에 끝났다(종료 코드 3): line 4\nline 5\nline 6\nline 7\nline 8");
}

// A browser that breaks may write anything on its way out: the report keeps the last
// lines, printable characters only and each line cut, never the raw bytes.
TEST(LaunchStart, GarbageOutputIsReportedPrintableAndBounded) {
  TempDir tmp;
  auto r = start_script(tmp, "printf 'starting\\n' >&2\n"
                             "printf 'a\\000b\\001c\\033[31md\\377\\376e\\177f\\r\\n' >&2\n"
                             "i=0; while [ $i -lt 30 ]; do printf '\\000\\002garbage\\377%.0s' 1 2 3 4 5 6 7 8 9 10 >&2; "
                             "i=$((i+1)); done\n"
                             "printf '\\n\\001last words\\033\\n' >&2\n"
                             "exit 1\n");
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  const std::string head = "브라우저가 뜨는 도중에 끝났다(종료 코드 1): ";
  ASSERT_TRUE(m.starts_with(head)) << m;
  EXPECT_TRUE(m.ends_with("\nlast words")) << m;
  EXPECT_NE(m.find("starting\nabcdef\n"), std::string::npos) << m;
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }),
            0)
      << m;
  EXPECT_EQ(m.find("\xEF\xBF\xBD"), std::string::npos) << m;  // no replacement characters either
  EXPECT_LT(m.size(), head.size() + 5 * 201) << m;
}

// A launcher may end well after handing over to the browser it started, but one that
// leaves nothing running is reported at once, with its lines; a line is shown as a
// reader sees it, without terminal escapes and without characters that hide or reorder
// text.
TEST(LaunchStart, LauncherThatLeftNothingRunningIsReportedAtOnce) {
  TempDir tmp;
  auto r = start_script(tmp, "printf '\\033[31mfatal: red\\033[0m\\n' >&2\n"
                             "printf '\\033]0;a title\\007plain\\033(B\\n' >&2\n"
                             "printf 'a\\342\\200\\256b\\342\\200\\213c\\342\\200\\250d\\302\\2331;2Ae\\n' >&2\n"
                             "echo 'fatal: no display' >&2\n"
                             "exit 0\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "브라우저가 뜨는 도중에 끝났다(종료 코드 0): fatal: red\nplain\nabcde\nfatal: no display");
}

// A launcher that hands over to a process that never comes up: the wait ends at its
// limit, and what the launcher said is shown.
TEST(LaunchStart, HandedOverBrowserThatNeverComesUpShowsTheLauncherLines) {
  TempDir tmp;
  auto r = start_script(tmp, "sleep 30 </dev/null >/dev/null 2>&1 &\necho 'handed over' >&2\nexit 0\n", 1);
  std::ifstream pid_file(tmp.path() / "p" / "quor-browser.pid");
  pid_t group = 0;
  pid_file >> group;
  quor_sys::kill_group(group, SIGKILL);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "브라우저가 제때 뜨지 않았다: handed over");
}

// Before a start the profile is told to preload nothing; what else its preferences hold
// stays, and a file that cannot be read gives way to one that says only that.
TEST(LaunchStart, TheProfilePreloadsNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"none yet", std::nullopt, R"({"net":{"network_prediction_options":2}})"},
      {"others kept", R"({"a":[1,"x"],"net":{"b":true,"network_prediction_options":0}})",
       R"({"a":[1,"x"],"net":{"b":true,"network_prediction_options":2}})"},
      {"unreadable", "{\"net\":", R"({"net":{"network_prediction_options":2}})"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    if (c.before) {
      fs::create_directories(tmp.path() / "p" / "Default");
      write(tmp.path() / "p" / "Default" / "Preferences", *c.before);
    }
    auto r = start_script(tmp, "exit 1\n");
    ASSERT_FALSE(r) << c.what;
    std::ifstream in(tmp.path() / "p" / "Default" / "Preferences");
    std::string after((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(after, c.after) << c.what;
    EXPECT_EQ(fs::status(tmp.path() / "p" / "Default" / "Preferences").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.what;
  }
}

// Before a start the service workers that pages registered in earlier lives of the
// browser are gone, scripts and caches too; the rest of the profile (its logins) stays,
// and a worker folder that leads elsewhere goes without what it leads to.
TEST(LaunchStart, TheProfileKeepsNoServiceWorker) {
  TempDir tmp;
  const fs::path workers = tmp.path() / "p" / "Default" / "Service Worker";
  fs::create_directories(workers / "Database");
  write(workers / "Database" / "CURRENT", "MANIFEST-000001\n");
  fs::create_directories(workers / "ScriptCache");
  write(tmp.path() / "p" / "Default" / "Cookies", "kept");
  ASSERT_FALSE(start_script(tmp, "exit 1\n"));
  EXPECT_FALSE(fs::exists(workers));
  EXPECT_TRUE(fs::exists(tmp.path() / "p" / "Default" / "Cookies"));

  fs::create_directories(tmp.path() / "elsewhere");
  write(tmp.path() / "elsewhere" / "file", "kept");
  fs::create_directory_symlink(tmp.path() / "elsewhere", workers);
  ASSERT_FALSE(start_script(tmp, "exit 1\n"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(workers)));
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "file"));
}

// As root, Chromium refuses to start with its sandbox; that comes back as its own words,
// with what to do about it.
TEST(LaunchStart, ChromiumAsRootWithItsSandbox) {
  if (::geteuid() != 0) GTEST_SKIP() << "only as root";
  auto chromium = find_binary(std::nullopt, true);
  if (!chromium || chromium->filename() != "chromium") GTEST_SKIP() << "no chromium";
  TempDir tmp;
  auto r = quor_browser::launch::start({.profile_dir = tmp.path() / "p", .executable = *chromium});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("브라우저가 뜨는 도중에 끝났다(종료 코드 1): ")) << r.error().message();
  EXPECT_NE(r.error().message().find("Running as root without --no-sandbox is not supported"), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(
      "\n관리자(root) 권한으로는 브라우저가 샌드박스를 켜고 뜨지 못한다. quor-desktop 을 일반 사용자로 실행한다"))
      << r.error().message();
}

}  // namespace
