#include "open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quor_app::open {
namespace {

namespace fs = std::filesystem;

class OpenLink : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("quor-open-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "a");
    fs::create_directories(root / "b" / "docs");
    fs::create_directories(root / "outside");
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<fs::path> roots() const { return {root / "a", root / "b"}; }
  fs::path root;
};

TEST_F(OpenLink, FindsTheFileInTheFirstFolderThatHasIt) {
  write(root / "b" / "docs" / "x.md", "hello\n");
  auto got = open_link(roots(), "docs/x.md");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, fs::canonical(root / "b" / "docs" / "x.md"));
  // The whole path under a folder works as well.
  auto whole = open_link(roots(), (root / "b" / "docs" / "x.md").string());
  ASSERT_TRUE(whole) << whole.error();
}

TEST_F(OpenLink, RefusesWithTheTextOfTheReason) {
  write(root / "outside" / "secret.txt", "s");
  fs::create_symlink(root / "outside" / "secret.txt", root / "a" / "link.txt");
  fs::create_directories(root / "a" / "dir");
  write(root / "a" / "big.txt", std::string(6 * 1024 * 1024, 'x'));
  write(root / "a" / "edge.txt", std::string(5242880, 'x'));
  write(root / "a" / "image.png", std::string("\x89PNG\0\0", 6));
  struct Case {
    std::vector<fs::path> roots;
    std::string target;
    std::string refusal; // empty: opens
  } cases[] = {
      {{},
       "x.md",
       "열린 로컬 폴더가 없어 열 수 없습니다. 파일 메뉴의 폴더 열기로 폴더를 "
       "여십시오."},
      {roots(), (root / "outside" / "secret.txt").string(),
       "연 폴더 밖의 파일은 열지 않습니다."},
      {roots(), "missing.md", "연 폴더에 그 파일이 없습니다."},
      {roots(), "link.txt",
       "연 폴더 밖(링크가 가리키는 곳)의 파일은 열지 않습니다."},
      {roots(), "dir", "일반 파일이 아니라 열지 않습니다."},
      {roots(), "big.txt", "너무 커서(5MB 넘음) 열지 않습니다."},
      {roots(), "image.png", "글 파일이 아니라 열지 않습니다."},
      {roots(), "//server/share/x", "네트워크·장치 경로는 열지 않습니다."},
      {roots(), "edge.txt", ""},
  };
  for (const auto &c : cases) {
    auto got = open_link(c.roots, c.target);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << c.target << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error(), c.refusal) << c.target;
    }
  }
}

TEST(OpenPlaceholders, FillsOnlyTheTwoExactForms) {
  struct Case {
    std::string word, want;
  } cases[] = {
      {"{path}:{line}", "/p/a.md:12"},
      {"{path}x", "/p/a.mdx"}, {"{pathx}", "{pathx}"},
      {"{Path}", "{Path}"},
      {"{path", "{path"},
      {"-g", "-g"},
      {"{{line}}", "{12}"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(fill_placeholders(c.word, "/p/a.md", "12"), c.want) << c.word;
  // A substituted path is not searched again.
  EXPECT_EQ(fill_placeholders("{path}", "/p/{line}", "3"), "/p/{line}");
}

class Launch : public OpenLink {
protected:
  // A program that writes its arguments, one a line, to `out`.
  fs::path recorder(const fs::path &out) {
    fs::path script = root / "rec.sh";
    write(script,
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
              out.string() + ".tmp\nmv " + out.string() + ".tmp " +
              out.string() + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  std::string wait_for(const fs::path &out) {
    for (int i = 0; i < 3000 && !fs::exists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Launch, TheEditorGetsItsWordsWithTheFileAndLine) {
  fs::path out = root / "args.txt";
  auto script = recorder(out);
  auto text = open_in_editor({script.string(), "--goto", "{path}:{line}"},
                             "/p/a.md", 7);
  EXPECT_EQ(text, "편집기로 열었습니다: a.md");
  EXPECT_EQ(wait_for(out), "--goto\n/p/a.md:7\n");

  fs::path out2 = root / "args2.txt";
  auto script2 = recorder(out2);
  EXPECT_EQ(open_in_editor({script2.string()}, "/p/a.md", 1),
            "편집기로 열었습니다: a.md");
  EXPECT_EQ(wait_for(out2), "");

  auto failed = open_in_editor({"quor-no-such-editor"}, "/p/a.md", 1);
  EXPECT_TRUE(failed.starts_with("편집기 명령을 실행하지 못했습니다: "))
      << failed;
}

TEST_F(Launch, RevealAndBrowserGoThroughTheGivenCommand) {
  fs::path out = root / "args.txt";
  auto script = recorder(out);
  EXPECT_EQ(reveal({script.string(), "/p"}, "/p/a.md"),
            "파일 위치를 열었습니다: a.md");
  EXPECT_EQ(wait_for(out), "/p\n");
  EXPECT_TRUE(reveal({"quor-no-such-manager"}, "/p/a.md")
                  .starts_with("파일 위치를 열지 못했습니다: "));

  for (const char *bad : {"ftp://x", "HTTPS://x", "javascript:alert(1)"})
    EXPECT_EQ(open_browser({"quor-no-such-browser", bad}, bad),
              "열 수 없는 주소입니다")
        << bad;
  EXPECT_EQ(open_browser({"true", "https://x"}, "https://x"), std::nullopt);
  auto failed = open_browser({"quor-no-such-browser", "http://x"}, "http://x");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("브라우저를 열지 못했습니다: ")) << *failed;
}

} // namespace
} // namespace quor_app::open
