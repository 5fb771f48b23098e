#include "quor_runner/dotdir.hpp"

#include <gtest/gtest.h>

#include "quor_runner/files_fixture.hpp"

namespace quor_runner::dotdir {
namespace {
namespace fs = std::filesystem;
using files::testing::put;

class DotScanTest : public files::testing::FolderTest {
 protected:
  std::vector<std::string> scan(std::uint64_t max) {
    return scan_lines(folder, std::vector<std::string>(kDotFolders.begin(), kDotFolders.end()), max);
  }
};

TEST_F(DotScanTest, FoldersFilesAndHeads) {
  EXPECT_EQ(scan(300), std::vector<std::string>{});
  put(folder / ".claude/skills/a/b.md", "---\nname: b\ndescription: the b skill\n---\nbody\n");
  put(folder / ".claude/skills/a.md", "no front matter\n");
  put(folder / ".claude/README.MD", "x\n");
  put(folder / ".claude/.md", "name: hidden\n");
  put(folder / ".claude/notes.txt", "name: not markdown\n");
  put(folder / ".claude/secrets/.env/x.md", "name: secret\n");
  put(folder / ".claude/1/2/3/4/5/deep.md", "name: deep\n");
  put(folder / ".claude/1/2/3/4/5/6/deeper.md", "name: too deep\n");
  std::string long_line = "description:";
  while (long_line.size() < 300) long_line += " lorem";
  // The token starts at character 301 and is cut away before masking.
  put(folder / ".codex/long.md", long_line.substr(0, 300) + "ghp_abcdefghijklmnopqrstuvwxyz0123456789\n");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "filler\n";
  put(folder / ".quor/late.md", forty + "name: line 41\n");
  fs::create_symlink(folder / ".claude/skills/a.md", folder / ".claude/link.md");
  fs::create_symlink(folder / ".claude", folder / ".agents");
  EXPECT_EQ(scan(300), (std::vector<std::string>{
                           "T\t.quor",
                           "F\t.quor/late.md",
                           "T\t.claude",
                           "F\t.claude/1/2/3/4/5/deep.md",
                           "H\t.claude/1/2/3/4/5/deep.md\t1\tname: deep",
                           "F\t.claude/README.MD",
                           "F\t.claude/skills/a.md",
                           "F\t.claude/skills/a/b.md",
                           "H\t.claude/skills/a/b.md\t1\t---",
                           "H\t.claude/skills/a/b.md\t2\tname: b",
                           "H\t.claude/skills/a/b.md\t3\tdescription: the b skill",
                           "H\t.claude/skills/a/b.md\t4\t---",
                           "T\t.codex",
                           "F\t.codex/long.md",
                           "H\t.codex/long.md\t1\t" + long_line.substr(0, 300),
                       }));
  EXPECT_EQ(scan(0), (std::vector<std::string>{"T\t.quor", "T\t.claude", "T\t.codex"}));
  EXPECT_EQ(scan(1)[3], "F\t.claude/1/2/3/4/5/deep.md");
}

TEST_F(DotScanTest, SecretHeadIsMasked) {
  put(folder / ".claude/s.md", "description: token ghp_abcdefghijklmnopqrstuvwxyz0123456789\n");
  auto lines = scan(10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("H\t.claude/s.md\t1\tdescription: token ")) << lines[2];
  EXPECT_EQ(lines[2].find("ghp_abcdef"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace quor_runner::dotdir
