// Tests of the folder root: which tool paths lead to files inside the folder.
#include "quor_runner/files.hpp"

#include <gtest/gtest.h>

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
