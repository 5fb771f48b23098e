// Tests of the folder root: which tool paths lead to files inside the folder.
#include "quor_runner/files.hpp"

#include <gtest/gtest.h>

#include "quor_runner/files_detail.hpp"

#include <cstdlib>
#include <fstream>
#include <random>

namespace quor_runner::files {
namespace {
namespace fs = std::filesystem;
using quor_remote::ErrCode;

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::canonical(fs::temp_directory_path()) / ("root-" + std::to_string(rd()));
    folder = base / "proj";
    fs::create_directories(folder / "src");
    fs::create_directories(folder / ".git");
    fs::create_directories(base / "other");
    std::ofstream(folder / "src" / "a.txt") << "a";
    std::ofstream(folder / ".git" / "config") << "x";
    std::ofstream(base / "other" / "b.txt") << "b";
    fs::create_symlink(base / "other" / "b.txt", folder / "out-link");
    fs::create_symlink(folder / "src" / "a.txt", folder / "in-link");
    // The undo store lives inside the folder here, so that it can be reached.
    ::setenv("QUOR_DATA_DIR", (folder / "data").c_str(), 1);
    fs::create_directories(folder / "data" / "snapshot");
    auto made = Root::make(folder / "src" / "..");
    ::unsetenv("QUOR_DATA_DIR");
    ASSERT_TRUE(made);
    root = *made;
  }
  void TearDown() override { fs::remove_all(base); }

  // "ok <path>" or "<code>: <message>".
  std::string resolve(std::string_view tool_path) {
    auto r = root.resolve(tool_path);
    if (r) return "ok " + r->string();
    const auto& e = std::get<quor_remote::Reply::Err>(r.error().kind);
    return std::string(e.code.name()) + ": " + e.message;
  }

  fs::path base, folder;
  Root root;
};

TEST_F(RootTest, Make) {
  EXPECT_EQ(root.path, folder);
  EXPECT_EQ(root.shown, folder.string());
  EXPECT_EQ(root.undo_dir, folder / "data" / "snapshot");
  EXPECT_FALSE(Root::make(folder / "src" / "a.txt"));
  EXPECT_FALSE(Root::make(base / "none"));
  auto top = Root::make("/");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->shown, "");
}

TEST_F(RootTest, Resolve) {
  const std::string a = "ok " + (folder / "src" / "a.txt").string();
  const std::string outside = "outside: 고른 폴더(" + folder.string() + ") 밖은 읽을 수 없습니다";
  struct Case {
    std::string path;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"src/a.txt", a},
           {"./././src/a.txt", a},
           {" src\\a.txt\n", a},
           {folder.string() + "/src/a.txt", a},
           {folder.string(), "ok " + folder.string()},
           {"", "ok " + folder.string()},
           {"in-link", a},
           {"src/./a.txt", a},
           {"src/../src/a.txt", outside},
           {"..\\other\\b.txt", outside},
           {"/etc/passwd", outside},
           {"~/x", outside},
           {"C:/x", outside},
           {folder.string() + "//src", outside},
           {std::string("src\0x", 5), outside},
           {"out-link", outside},
           {"src/none.txt", "not_found: 없는 경로입니다: src/none.txt"},
           {" src\\none ", "not_found: 없는 경로입니다: src/none"},
           {".git/config", "refused: .git 안은 읽지 않습니다"},
           {"data/snapshot", "refused: Quor 의 되돌리기 보관 폴더는 읽거나 쓰지 않습니다"},
       })
    EXPECT_EQ(resolve(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quor_runner::files

namespace quor_runner::files {
namespace {

TEST_F(RootTest, Target) {
  fs::create_directories(folder / "node_modules");
  fs::create_symlink(base / "other", folder / "out-dir");
  const std::string outside = "outside: 고른 폴더(" + folder.string() + ") 밖에는 쓸 수 없습니다";
  const std::string guarded = "refused: 비밀 파일·.git·node_modules 에는 쓰지 않습니다";
  const std::string taken = "refused: 링크나 폴더 자리에는 쓰지 않습니다";
  auto target = [&](std::string_view p) -> std::string {
    auto r = root.target(p);
    if (r) return "ok " + r->path.string() + " " + r->rel;
    const auto& e = std::get<quor_remote::Reply::Err>(r.error().kind);
    return std::string(e.code.name()) + ": " + e.message;
  };
  struct Case {
    std::string path;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"src/a.txt", "ok " + (folder / "src/a.txt").string() + " src/a.txt"},
           {" ./src\\b.txt\n", "ok " + (folder / "src/b.txt").string() + " src/b.txt"},
           {folder.string() + "/src/c.txt", "ok " + (folder / "src/c.txt").string() + " src/c.txt"},
           {"new/deeper/x.md", "ok " + (folder / "new/deeper/x.md").string() + " new/deeper/x.md"},
           {"", outside},
           {"./", outside},
           {".", outside},
           {folder.string(), outside},
           {folder.string() + "/", outside},
           {"../other/b.txt", outside},
           {"src/../x.txt", outside},
           {"..\\x.txt", outside},
           {"/etc/passwd", outside},
           {"~/.bashrc", outside},
           {"D:\\x", outside},
           {std::string("a\0b", 3), outside},
           {"out-dir/x.txt", outside},
           {"out-dir/made/x.txt", outside},
           {".env", guarded},
           {"config/.env.local", guarded},
           {".git/config", guarded},
           {"node_modules/a.js", guarded},
           {"NODE_MODULES/a.js", guarded},
           {"src", taken},
           {"in-link", taken},
           {"out-link", taken},
           {"data/snapshot/x", "refused: Quor 의 되돌리기 보관 폴더는 읽거나 쓰지 않습니다"},
       })
    EXPECT_EQ(target(c.path), c.want) << c.path;
  // Missing folders were made on the way, and nothing appeared outside.
  EXPECT_TRUE(fs::is_directory(folder / "new" / "deeper"));
  EXPECT_FALSE(fs::exists(base / "other" / "made"));
  EXPECT_FALSE(fs::exists(base / "x.txt"));
}

// The missing folders of a write target are made from the attached folder down
// without following links: a folder swapped for a link at that moment stops the
// making instead of growing empty folders where the link leads.
TEST_F(RootTest, FoldersMadeWithoutFollowingLinks) {
  fs::create_symlink(base / "other", folder / "swapped");
  auto through_link = detail::open_dir(folder, folder / "swapped" / "a" / "b", true);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(detail::swapped(through_link.error()));
  EXPECT_FALSE(fs::exists(base / "other" / "a"));

  auto plain = detail::open_dir(folder, folder / "x" / "y", false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), ENOENT);
  EXPECT_FALSE(fs::exists(folder / "x"));

  ASSERT_TRUE(detail::open_dir(folder, folder / "src" / "n1" / "n2", true));
  EXPECT_TRUE(fs::is_directory(folder / "src" / "n1" / "n2"));
}

TEST(InGitOrModules, Components) {
  EXPECT_TRUE(in_git_or_modules(".git"));
  EXPECT_TRUE(in_git_or_modules("a/.GIT/b"));
  EXPECT_TRUE(in_git_or_modules("x/Node_Modules"));
  EXPECT_FALSE(in_git_or_modules("a/.gitignore"));
  EXPECT_FALSE(in_git_or_modules("my_node_modules/x"));
  EXPECT_FALSE(in_git_or_modules(""));
}

// EUC-KR as the WHATWG decoder reads it: the edge rows of its index and the cases in
// which a file is not taken for Korean text.
TEST(EucKrText, Decoder) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"\xC7\xD1\xB1\xDB", "한글"},
           {"a \xB0\xA1\n", "a 가\n"},
           {"\x81\x41", "갂"},                     // first pointer
           {"\xC6\x52", "힣"},                     // last extended syllable
           {"\xB0\xA1\xA2\xE6", "가€"},            // euro sign row
           {"\xB0\xA1\xA2\xE7", "가®"},            // registered sign row
           {"\xB0\xA1\xA1\xA1", "가\u3000"},       // ideographic space
           {"\xB0\xA1\xFD\xFE", "가\u8A70"},       // last pointer of the index
           {"\xB0\xA1\xA2\xE8", std::nullopt},     // no index entry
           {"\xB0\xA1\xC9\xA1", std::nullopt},     // user-defined area
           {"\xB0\xA1\xFE\xA1", std::nullopt},     // user-defined area
           {"\xB0\xA1\xC6\x53", std::nullopt},     // past the extended syllables
           {"\xB0\xA1\x81\x5B", std::nullopt},     // trail in the gap between ranges
           {"\xB0\xA1\x80", std::nullopt},         // single byte 0x80
           {"\xB0\xA1\xFF", std::nullopt},         // single byte 0xFF
           {"\xB0\xA1\xB0", std::nullopt},         // lead byte at the end
           {"\xB0\xA1\xB0\x20", std::nullopt},     // lead byte before ASCII
           {std::string("\xB0\xA1\x00", 3), std::nullopt},  // NUL
           {"\xA1\xA1\xA2\xE6", std::nullopt},     // no Hangul syllable
           {"plain ascii", std::nullopt},          // valid UTF-8
           {"\xED\x95\x9C\xEA\xB8", std::nullopt}, // UTF-8 cut at the end
           {"\xC7\xD1", "한"},                     // a broken UTF-8 pair, whole EUC-KR
       }) {
    EXPECT_EQ(euc_kr_text(c.bytes), c.want) << testing::PrintToString(c.bytes);
  }
  // The WHATWG index maps 17048 of its 23940 pointers.
  int mapped = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x41; trail <= 0xFE; ++trail)
      mapped += euc_kr_text(std::string("\xB0\xA1") + char(lead) + char(trail)) ? 1 : 0;
  EXPECT_EQ(mapped, 17048);
}

}  // namespace
}  // namespace quor_runner::files
