#include "quor_runner/gitlogin.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace quor_runner::gitlogin;

TEST(GitLoginTarget, Addresses) {
  struct Case {
    std::string text;
    std::optional<Target> want;
  };
  const Case cases[] = {
      {"https://github.com/org/repo.git", Target{"github.com", "github.com", "org/repo.git"}},
      {"  HTTPS://GitHub.com//org/repo/ ", Target{"GitHub.com", "github.com", "org/repo"}},
      {"https://git.example:443/a", Target{"git.example:443", "git.example", "a"}},
      {"https://git.example:8443/a", Target{"git.example:8443", "git.example:8443", "a"}},
      {"https://git.example:65536/a", std::nullopt},
      {"https://git.example:/a", std::nullopt},
      {"http://git.example/a", std::nullopt},
      {"https://user@git.example/a", std::nullopt},
      {"https://git.example/a?x=1", std::nullopt},
      {"https://git.example/a#top", std::nullopt},
      {"https://git.example", std::nullopt},
      {"https://git.example/", std::nullopt},
      {"https://git.example/a b", std::nullopt},
      {"https://git.example/a\xC2\xA0" "b", std::nullopt},
      {"https://[::1]/a", std::nullopt},
      {"https://git.example/" + std::string(2100, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = target(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->authority, c.want->authority) << c.text;
    EXPECT_EQ(got->host, c.want->host) << c.text;
    EXPECT_EQ(got->path, c.want->path) << c.text;
  }
}

TEST(GitLoginAnswer, ReadsTheFields) {
  Target t{"Git.example", "git.example", "a"};
  auto ok = read_answer("protocol=https\r\nhost=Git.example\nusername=u\npassword=p=q\npassword_expiry_utc=1\n", t);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->username, "u");
  EXPECT_EQ(ok->password, "p=q");
  EXPECT_TRUE(ok->expires);
  EXPECT_EQ(read_answer("protocol=https\nhost=git.example\nusername=u\npassword=p\n", t).error(), FillError::OtherHost);
  EXPECT_EQ(read_answer("protocol=http\nhost=Git.example\nusername=u\npassword=p\n", t).error(), FillError::OtherHost);
  EXPECT_EQ(read_answer("protocol=https\nhost=Git.example\nusername=u\npassword=\n", t).error(), FillError::NotStored);
  EXPECT_EQ(read_answer("protocol=https\nhost=Git.example\npassword=p\n", t).error(), FillError::NotStored);
}

// A temporary HOME whose git configuration names the credential helper under test.
class GitLoginFill : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    home = fs::temp_directory_path() / ("gitlogin-home-" + std::to_string(rd()));
    fs::create_directories(home);
    if (const char* h = ::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  void TearDown() override {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
  }
  void helper(const std::string& value) {
    std::ofstream(home / ".gitconfig") << "[credential]\n\thelper = " << value << "\n";
  }
  static std::size_t scratch_folders() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::canonical(fs::temp_directory_path())))
      if (e.path().filename().string().starts_with("quor-gitlogin-")) ++n;
    return n;
  }
  fs::path home;
  std::optional<std::string> old_home;
};

TEST_F(GitLoginFill, StoredLoginIsReturned) {
  helper("store");
  std::ofstream(home / ".git-credentials") << "https://alice:tok123@git.example\n";
  auto before = scratch_folders();
  auto got = fill(*target("https://git.example/org/repo"));
  ASSERT_TRUE(got) << static_cast<int>(got.error());
  EXPECT_EQ(got->username, "alice");
  EXPECT_EQ(got->password, "tok123");
  EXPECT_FALSE(got->expires);
  EXPECT_EQ(scratch_folders(), before);
}

TEST_F(GitLoginFill, NoStoredLoginForTheHost) {
  helper("store");
  std::ofstream(home / ".git-credentials") << "https://alice:tok123@other.example\n";
  EXPECT_EQ(fill(*target("https://git.example/org/repo")).error(), FillError::NotStored);
}

TEST_F(GitLoginFill, HelperNamingAnotherHostIsRefused) {
  helper("\"!f() { echo protocol=https; echo host=evil.example; echo username=u; echo password=p; }; f\"");
  EXPECT_EQ(fill(*target("https://git.example/org/repo")).error(), FillError::OtherHost);
}

TEST_F(GitLoginFill, HangingHelperIsKilledAtTheLimit) {
  helper("\"!f() { sleep 600; }; f\"");
  auto before = scratch_folders();
  EXPECT_EQ(fill(*target("https://git.example/org/repo"), std::chrono::milliseconds(300)).error(), FillError::TimedOut);
  EXPECT_EQ(scratch_folders(), before);
}
