// Tests of the tree walks: glob, search and find_name.
#include <gtest/gtest.h>

#include "quor_runner/files_fixture.hpp"

namespace quor_runner::files {
namespace {
namespace fs = std::filesystem;
using quor_remote::Reply;
using testing::FolderTest;
using testing::put;

class WalkTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    put(folder / "src/sub/x.rs", "fn x() {}\n");
    put(folder / "src/x.rs", "fn top_x() {}\n");
    put(folder / "x.md", "top\n");
    put(folder / "docs/x.md", "docs\n");
    put(folder / ".hidden/h.rs", "fn hidden() {}\n");
    put(folder / "target/debug/t.rs", "fn built() {}\n");
    put(folder / ".GIT/odd.rs", "fn odd() {}\n");
  }
  // "+" for truncated, then the lines relative to the folder, joined by ",".
  std::string joined(const Reply& r) {
    const auto& l = lines(r);
    std::vector<std::string> v;
    for (auto s : l.lines) {
      if (s.starts_with(root.shown + "/")) s = s.substr(root.shown.size() + 1);
      v.push_back(s);
    }
    std::sort(v.begin(), v.end());
    std::string out = l.truncated ? "+" : "";
    for (const auto& s : v) out += s + ",";
    return out;
  }
};

TEST_F(WalkTest, Glob) {
  struct Case {
    std::string pattern, path;
    bool hidden;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"*.rs", "", false, "src/lib.rs,src/main.rs,src/sub/x.rs,src/x.rs,"},
           {"*.rs", "", true, ".hidden/h.rs,src/lib.rs,src/main.rs,src/sub/x.rs,src/x.rs,"},
           {"src/*.rs", "", false, "src/lib.rs,src/main.rs,src/sub/x.rs,src/x.rs,"},
           {"src/**/x.rs", "", false, "src/sub/x.rs,src/x.rs,"},
           {"**/x.md", "", false, "docs/x.md,x.md,"},
           {"./*.md", "", false, "README.md,docs/x.md,x.md,"},
           {"*.RS", "", false, ""},
           {"h.rs", ".hidden", false, ".hidden/h.rs,"},
           {"*.js", "", true, ""},
           {"x.?s", "src", false, "src/sub/x.rs,src/x.rs,"},
       })
    EXPECT_EQ(joined(root.glob(c.pattern, c.path, c.hidden, 100)), c.want) << c.pattern << " in " << c.path;
  const auto three = root.glob("*.rs", "src", false, 3);
  EXPECT_EQ(lines(three).lines.size(), 3u);
  EXPECT_TRUE(lines(three).truncated);
  EXPECT_EQ(joined(root.glob("*.rs", "src", false, 4)), "src/lib.rs,src/main.rs,src/sub/x.rs,src/x.rs,");
  EXPECT_EQ(lines(root.glob("*.rs", "src", false, 0)).lines.size(), 1u);
  EXPECT_EQ(testing::err_text(root.glob("*", "src/lib.rs", false, 10)), "not_found: 폴더가 아닙니다: src/lib.rs");
  EXPECT_EQ(testing::err_text(root.glob("*", "../outside", false, 10)),
            "outside: 고른 폴더(" + root.shown + ") 밖은 읽을 수 없습니다");
  // A searched folder that is itself named like build output finds nothing.
  EXPECT_EQ(joined(root.glob("*", "build", true, 10)), "");
}

TEST_F(WalkTest, Search) {
  auto search = [&](std::string_view pat, std::string_view path, std::optional<std::string> glob = std::nullopt,
                    std::uint64_t per_file = 10, std::uint64_t max = 100) {
    return joined(root.search(pat, path, glob, per_file, max));
  };
  EXPECT_EQ(search("fn \\w+\\(", ""),
            ".hidden/h.rs:1:fn hidden() {},src/lib.rs:1:pub fn lib() {},src/main.rs:1:fn main() {,"
            "src/sub/x.rs:1:fn x() {},src/x.rs:1:fn top_x() {},");
  EXPECT_EQ(search("^fn", "src"), "src/main.rs:1:fn main() {,src/sub/x.rs:1:fn x() {},src/x.rs:1:fn top_x() {},");
  EXPECT_EQ(search("\\{$", "src"), "src/main.rs:1:fn main() {,");
  EXPECT_EQ(search("^second line$", ""), "README.md:2:second line,");
  EXPECT_EQ(search("println", "src/main.rs"), "src/main.rs:2:    println!(\"hi\");,");
  EXPECT_EQ(search("fn", "", "src/*.rs", 1), "src/lib.rs:1:pub fn lib() {},src/main.rs:1:fn main() {,"
                                              "src/sub/x.rs:1:fn x() {},src/x.rs:1:fn top_x() {},");
  EXPECT_EQ(search("가나다", ""), "korean.txt:1:한글 가나다,");
  EXPECT_EQ(search("메모", ""), "notes/한글.txt:1:한국어 메모,");
  EXPECT_EQ(search("fn|println", "src", std::nullopt, 1), "src/lib.rs:1:pub fn lib() {},src/main.rs:1:fn main() {,"
                                                          "src/sub/x.rs:1:fn x() {},src/x.rs:1:fn top_x() {},");
  EXPECT_EQ(search("fn", "src", std::nullopt, 10, 2).substr(0, 1), "+");
  EXPECT_EQ(lines(root.search("fn", "src", std::nullopt, 10, 0)).lines.size(), 1u);
  // node_modules, .git in any letter case and links are never read: only the notice
  // of the image and the binary file is left.
  for (std::string pat : {"module", "odd", "outside", "sk-live"})
    EXPECT_TRUE(search(pat, "").starts_with("[검색은 글자 파일의 내용만 본다. 이 범위에서 보지 않은 파일: 바이너리(xlsx·pdf·이미지 등) 2개 (예: "))
        << pat;
  // Lines longer than 300 characters are cut after masking.
  put(folder / "long.txt", "needle " + std::string(993, 'z') + "\n");
  EXPECT_EQ(search("needle", "long.txt"), "long.txt:1:needle " + std::string(293, 'z') + ",");
  // A secret file is searched in its masked view.
  EXPECT_EQ(search("API_TOKEN", ""), ".env:1:API_TOKEN=[MASKED:secret],");
  // Errors: the pattern first, then the path.
  EXPECT_EQ(testing::err_text(root.search("(", "none", std::nullopt, 1, 1)),
            "other: 정규식 오류: missing ): (");
  // Compiles within RE2's default budget, but not within 1 MiB.
  EXPECT_EQ(testing::err_text(root.search("\\pL{100}", "", std::nullopt, 1, 1)),
            "other: 정규식 오류: pattern too large - compile failed");
  EXPECT_EQ(testing::err_text(root.search("x", "none", std::nullopt, 1, 1)), "not_found: 없는 경로입니다: none");
}

TEST_F(WalkTest, SearchNotice) {
  put(folder / "imgs/a.png", testing::kPng);
  put(folder / "imgs/b.png", testing::kPng);
  auto notice = [&](std::string_view example) {
    return "[검색은 글자 파일의 내용만 본다. 이 범위에서 보지 않은 파일: 바이너리(xlsx·pdf·이미지 등) 2개 (예: " +
           shown(example) + "). 파일이 없다고 판단하지 말고 파일 이름·폴더는 sh 의 ls·find 로 본다],";
  };
  // The example is the first image the walk met.
  auto only = joined(root.search("zzz", "imgs", std::nullopt, 1, 10));
  EXPECT_TRUE(only == notice("imgs/a.png") || only == notice("imgs/b.png")) << only;
  put(folder / "imgs/c.txt", "zzz\n");
  EXPECT_EQ(joined(root.search("zzz", "imgs", std::nullopt, 1, 10)), "imgs/c.txt:1:zzz,");
  put(folder / "bigs/big.txt", std::string(2 * 1024 * 1024 + 1, 'z'));
  put(folder / "bigs/ok.txt", std::string(2 * 1024 * 1024, 'y'));
  EXPECT_EQ(lines(root.search("q", "bigs", std::nullopt, 1, 10)).lines,
            std::vector<std::string>{"[검색은 글자 파일의 내용만 본다. 이 범위에서 보지 않은 파일: 2MB 넘는 파일 1개 (예: " +
                                     shown("bigs/big.txt") + "). 파일이 없다고 판단하지 말고 파일 이름·폴더는 sh 의 ls·find 로 본다]"});
}

TEST_F(WalkTest, FindName) {
  EXPECT_EQ(joined(root.find_name("x.rs", 10)), "src/sub/x.rs,src/x.rs,");
  EXPECT_EQ(joined(root.find_name("X.rs", 10)), "");
  EXPECT_EQ(joined(root.find_name("src/x.rs", 10)), "");
  EXPECT_EQ(joined(root.find_name("index.js", 10)), "");
  EXPECT_EQ(joined(root.find_name("h.rs", 10)), ".hidden/h.rs,");
  for (int i = 0; i < 150; ++i) put(folder / "many" / std::to_string(i) / "same.txt", "");
  const auto found = root.find_name("same.txt", 150);
  const auto& many = lines(found);
  EXPECT_EQ(many.lines.size(), 100u);
  EXPECT_FALSE(many.truncated);
}

}  // namespace
}  // namespace quor_runner::files
