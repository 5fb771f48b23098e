// Ignore rules: parsing, matching, loading and the built-in lists; and the places
// where these rules deliberately answer differently from git.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "quor_snapshot/ignore.hpp"
#include "quor_snapshot/test_util.hpp"

namespace quor_snapshot::ignore {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

Decision decide(std::string_view text, std::string_view path, bool is_dir) {
  TempDir t;
  testing::write(t / ".gitignore", text);
  Ignores loaded(t.path());
  loaded.ensure_path(std::string(path));
  return loaded.decision(path, is_dir);
}

TEST(IgnoreRules, Parsing) {
  struct Case {
    const char* line;
    std::vector<Rule> want;
  } cases[] = {
      {"gen/", {{"", "gen", false, true, false}}},
      {"/gen", {{"", "gen", false, false, true}}},
      {"docs/*.md", {{"", "docs/*.md", false, false, true}}},
      {"!keep.log", {{"", "keep.log", true, false, false}}},
      {"\\!bang", {{"", "!bang", false, false, false}}},
      {"!\\!bang", {{"", "\\!bang", true, false, false}}},
      {"\\#hash", {{"", "#hash", false, false, false}}},
      {"!\\#hash", {{"", "#hash", true, false, false}}},
      {"# comment", {}},
      {"", {}},
      {"   ", {}},
      {"/", {}},
      {"!", {}},
      {"a \\ ", {{"", "a \\ ", false, false, false}}},
      {"a\\\\ ", {{"", "a\\\\", false, false, false}}},
      {"a  ", {{"", "a", false, false, false}}},
      {"a//", {{"", "a", false, true, false}}},
      {"//a/", {{"", "a", false, true, true}}},
      {"a\r", {{"", "a\r", false, false, false}}},  // no line feed after it: the carriage return stays
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.line, ""), c.want) << c.line;
  EXPECT_EQ(parse("a\r\nb\n\nc", "s"), (std::vector<Rule>{{"s", "a", false, false, false},
                                                          {"s", "b", false, false, false},
                                                          {"s", "c", false, false, false}}));
}

TEST(IgnoreRules, NameMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*", "", true},           {"*.md", "a.md", true},    {"*.md", "a.mdx", false},
      {"a*b*c", "aXbYbZc", true}, {"a*b*c", "abcb", false}, {"?", "한", true},
      {"??", "한", false},        {"[abc]", "b", true},      {"[a-c]", "d", false},
      {"[!a-c]", "d", true},      {"[^a]", "a", false},      {"[]", "]", false},
      {"[]a]", "]a]", false},     {"[!]", "x", true},        {"[a-]", "-", true},
      {"[a-]", "b", false},       {"[a", "[a", true},        {"\\*", "*", true},
      {"\\*", "x", false},        {"a\\", "a\\", true},      {"a\\", "a", false},
      {"[가-힣]", "한", true},     {"A", "a", false},         {"**", "abc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(name_match(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST(IgnoreRules, Decisions) {
  constexpr auto I = Decision::ignored, N = Decision::not_ignored, X = Decision::no_rule;
  struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    Decision want;
  } cases[] = {
      {"gen/", "gen", true, I},
      {"gen/", "src/gen", true, I},
      {"gen/", "gen", false, X},
      {"gen/", "gen/x", false, I},
      {"/gen", "gen", false, I},
      {"/gen", "src/gen", false, X},
      {"docs/*.md", "docs/a.md", false, I},
      {"docs/*.md", "docs/x/a.md", false, X},
      {"docs/*.md", "docs", true, X},
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/x/b", false, I},
      {"a/**/b", "a/x/y/b", false, I},
      {"a/**/b", "a/x/y/c", false, X},
      {"**/b", "x/y/b", false, I},
      {"**/a/**/b/**/c", "a/b/c", false, I},
      {"**/a/**/b/**/c", "x/a/y/b/z/z/c", false, I},
      {"**/a/**/b/**/c", "a/c/b", false, X},
      {"a/**/b/", "a/x/b/y", false, I},
      {"a/**/b/", "a/x/b", false, X},
      {"*.log\n!keep.log", "keep.log", false, N},
      {"*.log\n!keep.log", "run.log", false, I},
      {"a/b", "a/b/c", false, I},
      {"\\#x", "#x", false, I},
      {"#x", "#x", false, X},
      {"\\!x", "!x", false, I},
      {"x\\ ", "x ", false, I},
      {"x ", "x ", false, X},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.rules, c.path, c.is_dir), c.want) << c.rules << " | " << c.path;
}

// A line of many "**" parts, as a hostile folder may plant, still needs every one of
// its named parts in order: n "**/a" parts and "/**/c" match a path of n folders a
// and a c anywhere below, and nothing with one a fewer.
TEST(IgnoreRules, ManyStarsStillMatchPartByPart) {
  for (int n : {1, 7, 60}) {
    std::string line, path;
    for (int i = 0; i < n; ++i) {
      line += i ? "/**/a" : "**/a";
      path += i ? "/a" : "a";
    }
    line += "/**/c";
    SCOPED_TRACE(n);
    EXPECT_EQ(decide(line, path + "/c", false), Decision::ignored);
    EXPECT_EQ(decide(line, "x/" + path + "/y/c/z", false), Decision::ignored);
    EXPECT_EQ(decide(line, path, true), Decision::no_rule);
    std::string fewer = n == 1 ? "c" : path.substr(2) + "/c";
    EXPECT_EQ(decide(line, fewer, false), Decision::no_rule);
  }
}

TEST(IgnoreRules, IgnoredWalksPrefixesAndBuiltIns) {
  TempDir t;
  struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    bool want;
  } cases[] = {
      {"*.log\n!keep.log", "keep.log", false, false},  // a rule spoke: the ".log" suffix is not consulted
      {"logs/\n!logs/", "logs/x", false, false},
      {"logs/\n!logs/keep.txt", "logs/keep.txt", false, true},
      {"", "a/node_modules/b", false, true},
      {"", "a/Thumbs.db", false, true},
      {"", "a/run.log", false, true},
      {"", "a/.log", false, true},
      {"", "a/x.lo", false, false},
      {"", "a/mypy_cache", true, true},
      {"", "a/.mypy_cache", true, false},
      {"", "x/.DS_Store", false, true},
      {"", "dist", true, true},
      {"", "dist", false, false},  // a file of that name is no folder
      {"!dist/", "dist/a.js", false, false},
  };
  for (const auto& c : cases) {
    testing::write(t / ".gitignore", c.rules);
    Ignores ig(t.path());
    ig.ensure_path(c.path);
    EXPECT_EQ(ig.ignored(c.path, c.is_dir), c.want) << c.rules << " | " << c.path;
  }
}

TEST(IgnoreRules, LoadsNestedFilesOnDemand) {
  TempDir t;
  testing::write(t / ".gitignore", "*.tmp\n!keep.tmp\n");
  testing::write(t / "sub/.gitignore", "*.dat\nkeep.tmp\n");
  testing::write(t / "sub/deep/.gitignore", "!b.dat\n");
  testing::write(t / "other/.gitignore", "*.md\n");
  Ignores ig(t.path());
  ig.ensure_path("x.dat");
  EXPECT_EQ(ig.decision("x.dat", false), Decision::no_rule);
  EXPECT_EQ(ig.rules().size(), 2u) << "only the root file is loaded so far";
  ig.ensure_path("sub/deep/b.dat");
  EXPECT_EQ(ig.rules().size(), 5u);
  EXPECT_EQ(ig.rules()[2].base, "sub");
  EXPECT_EQ(ig.rules()[4].base, "sub/deep");
  EXPECT_EQ(ig.decision("sub/x.dat", false), Decision::ignored);
  EXPECT_EQ(ig.decision("sub/y/x.dat", false), Decision::ignored);
  EXPECT_EQ(ig.decision("x.dat", false), Decision::no_rule) << "rules of sub apply only below sub";
  EXPECT_EQ(ig.decision("sub/deep/b.dat", false), Decision::not_ignored) << "deeper files come later";
  EXPECT_EQ(ig.decision("sub/keep.tmp", false), Decision::ignored) << "the sub file's rule is later";
  EXPECT_EQ(ig.decision("keep.tmp", false), Decision::not_ignored);
  EXPECT_EQ(ig.decision("other/a.md", false), Decision::no_rule) << "never loaded";
  // Loading the same folders again adds nothing, however they are spelled.
  ig.ensure((t / "sub/deep").native());
  ig.ensure((t / "sub/deep/").native());
  ig.ensure((t.path() / "").native());
  EXPECT_EQ(ig.rules().size(), 5u);
  // A file changed after loading is not seen by this Ignores.
  testing::write(t / ".gitignore", "*\n");
  ig.ensure_path("z");
  EXPECT_EQ(ig.decision("z", false), Decision::no_rule);
  // Empty pieces of a path name the same folders.
  Ignores plain(t.path());
  plain.ensure_path("sub/deep/b.dat");
  for (const char* spelled : {"sub//deep/b.dat", "/sub/deep//b.dat", "sub///deep/b.dat"}) {
    Ignores again(t.path());
    again.ensure_path(spelled);
    ASSERT_EQ(again.rules().size(), plain.rules().size()) << spelled;
    EXPECT_EQ(again.rules().back().base, "sub/deep") << spelled;
  }
  // Folders outside the root contribute nothing.
  Ignores inner(t / "sub");
  inner.ensure((t / "sub").native());
  EXPECT_EQ(inner.rules().size(), 2u);
  EXPECT_EQ(inner.rules()[0].base, "");
}

TEST(IgnoreRules, UnreadableIgnoreFilesGiveNoRules) {
  TempDir t;
  std::string at_limit = "a\n" + std::string(1048576 - 2, '#');
  std::string over = at_limit + "#";
  struct Case {
    const char* what;
    std::string content;
    bool link;
    std::size_t rules;
  } cases[] = {
      {"exactly 1 MiB", at_limit, false, 1},
      {"one byte more", over, false, 0},
      {"not UTF-8", "a\n\xff\n", false, 0},
      {"a link", "a\n", true, 0},
  };
  for (const auto& c : cases) {
    fs::remove(t / ".gitignore");
    if (c.link) {
      testing::write(t / "real", c.content);
      fs::create_symlink("real", t / ".gitignore");
    } else {
      testing::write(t / ".gitignore", c.content);
    }
    Ignores ig(t.path());
    ig.ensure(t.path().native());
    EXPECT_EQ(ig.rules().size(), c.rules) << c.what;
  }
}

TEST(IgnoreRules, BuiltInLists) {
  const char* dirs[] = {"node_modules", "bower_components", ".pnpm-store", "vendor", ".npm", "dist", "build", "out",
                        ".next", "target", "bin", "obj", ".git", ".svn", ".hg", ".vscode", ".idea", ".turbo",
                        ".output", "desktop", ".sst", ".cache", ".webkit-cache", "__pycache__", ".pytest_cache",
                        "mypy_cache", ".history", ".gradle", "tmp", "logs", "temp", "coverage", ".nyc_output"};
  for (const char* d : dirs) EXPECT_TRUE(default_dir(d)) << d;
  for (const char* d : {".mypy_cache", "Build", "node_module", "", "src"}) EXPECT_FALSE(default_dir(d)) << d;
  for (const char* f : {".DS_Store", "a/Thumbs.db", "x.swp", "x.swo", "a/b.pyc", ".log", "x.log"}) {
    EXPECT_TRUE(default_file(f)) << f;
  }
  for (const char* f : {"log", "x.lo", ".DS_Store/x", "x.LOG", "thumbs.db"}) EXPECT_FALSE(default_file(f)) << f;
}

// Where these rules decide differently from git on purpose, checked against git itself
// when it is installed: a code point is one character (git matches bytes), classes
// have no POSIX names or escapes, "dir/**" covers the folder itself, a trailing
// backslash matches a backslash, ignore files that are not UTF-8 or over 1 MiB are not
// read, and the built-in names count where no rule speaks.
TEST(IgnoreRules, DeliberateDifferencesFromGit) {
  struct Case {
    const char* what;
    std::string rules;
    const char* path;
    bool is_dir;
    bool ours;
    bool git;
  } cases[] = {
      {"? is one code point", "?z\n", "éz", false, true, false},
      {"ranges over code points", "[à-ÿ]y\n", "éy", false, true, false},
      {"no POSIX classes", "[[:digit:]]x\n", "1x", false, false, true},
      {"no escapes inside classes", "[\\]]q\n", "]q", false, false, true},
      {"dir/** covers the folder", "foo/**\n", "foo", true, true, false},
      {"trailing backslash", "ab\\\n", "ab\\", false, true, false},
      {"ignore file not UTF-8", "a.txt\n\xff\n", "a.txt", false, false, true},
      {"ignore file over 1 MiB", "a.txt\n" + std::string(1048576, '#') + "\n", "a.txt", false, false, true},
      {"built-in folder", "", "build/x.o", false, true, false},
      {"built-in file", "", "run.log", false, true, false},
  };
  bool have_git = std::system("git --version >/dev/null 2>&1") == 0;
  for (const auto& c : cases) {
    TempDir t;
    testing::write(t / ".gitignore", c.rules);
    if (c.is_dir) {
      fs::create_directories(t / c.path);
    } else {
      testing::write(t / c.path, "x");
    }
    Ignores ig(t.path());
    ig.ensure_path(c.path);
    EXPECT_EQ(ig.ignored(c.path, c.is_dir), c.ours) << c.what;
    if (!have_git) continue;
    testing::write(t / "paths", std::string(c.path) + "\n");
    std::string cmd = "cd '" + t.path().string() + "' && git init -q . && git check-ignore -q --no-index --stdin < paths";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc == 0, c.git) << c.what << " (git)";
  }
}

}  // namespace
}  // namespace quor_snapshot::ignore
