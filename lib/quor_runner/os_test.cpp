// Tests of program search and the child environment.
#include "quor_runner/os.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

namespace quor_runner::os {
namespace {
namespace fs = std::filesystem;

// Sets PATH for one test and puts the old value back.
struct PathScope {
  std::string saved;
  explicit PathScope(const std::string& value) {
    const char* old = std::getenv("PATH");
    saved = old != nullptr ? old : "";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathScope() { ::setenv("PATH", saved.c_str(), 1); }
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
