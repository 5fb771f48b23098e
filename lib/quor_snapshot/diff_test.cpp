// Tests of the line diff, the line counts, the unified patch and readable lines.
// Random cases are checked against a plain edit-distance table and against git
// itself: `git apply` of each patch must rebuild the new content, and the counts
// must equal `git diff --numstat`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quor_snapshot/diff.hpp"

namespace quor_snapshot::diff {
namespace {

using Script = std::vector<Op>;
constexpr Op E = Op::Equal;
constexpr Op D = Op::Delete;
constexpr Op I = Op::Insert;

// "1\n2\n...n\n", with line `changed` (1-based) replaced, if any.
std::string numbered(int n, std::vector<int> changed = {}) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    bool c = std::find(changed.begin(), changed.end(), i) != changed.end();
    out += (c ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  return out;
}

Script script_of(std::string_view a, std::string_view b) {
  auto la = lines(a);
  auto lb = lines(b);
  return ops(la, lb);
}

// The hunk header lines of a patch.
std::vector<std::string> hunk_lines(const std::string& patch) {
  std::vector<std::string> out;
  for (auto l : lines(patch)) {
    if (l.starts_with("@@")) out.emplace_back(l);
  }
  return out;
}

TEST(Lines, SplitsAfterEveryLineFeed) {
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"", {}},
      {"\n", {"\n"}},
      {"a", {"a"}},
      {"a\nb", {"a\n", "b"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"\n\nx", {"\n", "\n", "x"}},
      {"a\r\nb", {"a\r\n", "b"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lines(in), want) << in;
}

TEST(Counts, Table) {
  struct Case {
    std::string a, b;
    std::uint64_t add, del;
  } cases[] = {
      {"a\nb\n", "a\nb\n", 0, 0},
      {"", "x\ny\nz\n", 3, 0},
      {"x\ny\nz\n", "", 0, 3},
      {"a\nb\n", "a\nb", 1, 1},  // the last line differs by its line feed
      {numbered(10), numbered(10, {5}), 1, 1},
      {"a\nb\nc\n", "c\nb\na\n", 2, 2},
      {"a\nb\nc\nd\n", "a\nc\nd\ne\n", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts(c.a, c.b), std::make_pair(c.add, c.del)) << c.a << "|" << c.b;
  }
}

TEST(Ops, ChangedLineKeepsPrefixAndSuffix) {
  EXPECT_EQ(script_of(numbered(10), numbered(10, {5})), (Script{E, E, E, E, D, I, E, E, E, E, E}));
  EXPECT_EQ(script_of("", ""), Script{});
  EXPECT_EQ(script_of("a\n", ""), Script{D});
  // Ties go to the deletion first, as the search prefers a step right.
  EXPECT_EQ(script_of("a\n", "b\n"), (Script{D, I}));
  EXPECT_EQ(script_of("x\na\ny\n", "x\nb\ny\n"), (Script{E, D, I, E}));
}

TEST(Ops, PastTheEditCapTheMiddleIsReplacedWhole) {
  // 1600 + 1600 distinct lines need 3200 edits: over the cap.
  std::string a = "same\n", b = "same\n";
  for (int i = 0; i < 1600; ++i) {
    a += "old " + std::to_string(i) + "\n";
    b += "new " + std::to_string(i) + "\n";
  }
  a += "tail\n";
  b += "tail\n";
  Script want{E};
  want.insert(want.end(), 1600, D);
  want.insert(want.end(), 1600, I);
  want.push_back(E);
  EXPECT_EQ(script_of(a, b), want);
  EXPECT_EQ(counts(a, b), std::make_pair(std::uint64_t{1600}, std::uint64_t{1600}));

  // Still minimal when the cap is enough: 1400 + 1400 edits between shared lines.
  std::string c, d;
  for (int i = 0; i < 1400; ++i) {
    c += "keep " + std::to_string(i) + "\nold " + std::to_string(i) + "\n";
    d += "keep " + std::to_string(i) + "\nnew " + std::to_string(i) + "\n";
  }
  Script s = script_of(c, d);
  EXPECT_EQ(std::count(s.begin(), s.end(), E), 1400);
  EXPECT_EQ(counts(c, d), std::make_pair(std::uint64_t{1400}, std::uint64_t{1400}));
}

TEST(Render, OneChangedLineWithContext) {
  const std::string patch = render("src/a.txt", numbered(10), numbered(10, {5}));
  EXPECT_EQ(patch,
            "diff --git a/src/a.txt b/src/a.txt\n"
            "--- a/src/a.txt\n"
            "+++ b/src/a.txt\n"
            "@@ -2,7 +2,7 @@\n"
            " line 2\n line 3\n line 4\n"
            "-line 5\n"
            "+changed 5\n"
            " line 6\n line 7\n line 8\n");
}

TEST(Render, HunksJoinAcrossAtMostSixUnchangedLines) {
  EXPECT_EQ(hunk_lines(render("f", numbered(20), numbered(20, {2, 9}))),
            std::vector<std::string>{"@@ -1,12 +1,12 @@\n"});
  EXPECT_EQ(hunk_lines(render("f", numbered(20), numbered(20, {2, 10}))),
            (std::vector<std::string>{"@@ -1,5 +1,5 @@\n", "@@ -7,7 +7,7 @@\n"}));
}

TEST(Render, WholeFileAddedOrRemoved) {
  EXPECT_EQ(render("f", "", "a\nb\n"), "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(render("f", "a\nb\nc\n", ""), "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,3 +0,0 @@\n-a\n-b\n-c\n");
  EXPECT_EQ(render("f", "same\n", "same\n"), "diff --git a/f b/f\n--- a/f\n+++ b/f\n");
}

TEST(Render, MissingFinalLineFeedIsMarked) {
  EXPECT_EQ(render("f", "a\nb\n", "a\nb"),
            "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n");
  EXPECT_EQ(render("f", "x", "y"),
            "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-x\n\\ No newline at end of file\n"
            "+y\n\\ No newline at end of file\n");
}

TEST(Render, KoreanLinesInEucKrAreShownAsText) {
  // "한글" in EUC-KR, then a line that is neither UTF-8 nor EUC-KR.
  const std::string patch = render("f", "", "\xC7\xD1\xB1\xDB\n\xC7\n");
  EXPECT_NE(patch.find("+한글\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("+\xEF\xBF\xBD\n"), std::string::npos) << patch;
}

TEST(Readable, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain ascii", "plain ascii"},
      {"이미 UTF-8", "이미 UTF-8"},
      {"\xC7\xD1\xB1\xDB \xB0\xA1", "한글 가"},
      {"\x81\x41", "갂"},               // a Windows 949 extension syllable
      {"\xC7\xD1\xB1", "\xEF\xBF\xBD\xD1\xB1"},  // EUC-KR cut short: read as UTF-8, lossily
      {"\x80", "\xEF\xBF\xBD"},          // no EUC-KR lead byte
      {"\xFE\xA1", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // user-defined area: not in the table
      {"\xA1\x5B", "\xEF\xBF\xBD["},       // unmapped pair with an ASCII trail
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(local::readable(in), want) << in;
}

// ---- Random cases ----------------------------------------------------------

struct Pair {
  std::string a, b;
};

// Small contents from a few repeated lines (so that many scripts tie), and an
// edited copy; either may lack its final line feed.
Pair random_pair(std::mt19937& rng) {
  const std::string_view vocab[] = {"a", "b", "c", "}", "", "int x = 1;", "한글 줄", "  return;"};
  auto line = [&] { return std::string(vocab[rng() % std::size(vocab)]) + "\n"; };
  std::vector<std::string> old_lines;
  for (int i = 0, n = static_cast<int>(rng() % 25); i < n; ++i) old_lines.push_back(line());
  std::vector<std::string> new_lines = old_lines;
  for (int e = 0, edits = static_cast<int>(rng() % 6); e < edits; ++e) {
    size_t at = new_lines.empty() ? 0 : rng() % (new_lines.size() + 1);
    switch (rng() % 3) {
      case 0:
        new_lines.insert(new_lines.begin() + static_cast<long>(at), line());
        break;
      case 1:
        if (at < new_lines.size()) new_lines.erase(new_lines.begin() + static_cast<long>(at));
        break;
      default:
        if (at < new_lines.size()) new_lines[at] = line();
        break;
    }
  }
  auto join = [&](const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l;
    if (!s.empty() && rng() % 5 == 0) s.pop_back();
    return s;
  };
  return {join(old_lines), join(new_lines)};
}

// Edit distance by the plain table, insertions and deletions only.
size_t edit_distance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) {
    for (size_t j = 0; j <= b.size(); ++j) {
      if (i == 0 || j == 0) {
        t[i][j] = i + j;
      } else if (a[i - 1] == b[j - 1]) {
        t[i][j] = t[i - 1][j - 1];
      } else {
        t[i][j] = 1 + std::min(t[i - 1][j], t[i][j - 1]);
      }
    }
  }
  return t[a.size()][b.size()];
}

TEST(Ops, RandomScriptsAreValidAndMinimal) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    Pair p = random_pair(rng);
    auto a = lines(p.a);
    auto b = lines(p.b);
    Script s = ops(a, b);
    size_t x = 0, y = 0, edits = 0, adds = 0;
    for (Op op : s) {
      if (op == E) {
        ASSERT_TRUE(x < a.size() && y < b.size() && a[x] == b[y]) << p.a << "|" << p.b;
        ++x, ++y;
      } else if (op == D) {
        ASSERT_LT(x, a.size());
        ++x, ++edits;
      } else {
        ASSERT_LT(y, b.size());
        ++y, ++edits, ++adds;
      }
    }
    ASSERT_EQ(x, a.size());
    ASSERT_EQ(y, b.size());
    ASSERT_EQ(edits, edit_distance(a, b)) << p.a << "|" << p.b;
    ASSERT_EQ(counts(p.a, p.b), std::make_pair(std::uint64_t{adds}, std::uint64_t{edits - adds}));
  }
}

class GitCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    std::string tmpl = (std::filesystem::temp_directory_path() / "quor-diff-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs a shell command in the folder and returns its standard output.
  std::string run(const std::string& cmd, int* status = nullptr) {
    std::string full = "cd '" + dir_.string() + "' && " + cmd;
    FILE* f = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    if (status != nullptr) *status = st;
    return out;
  }

  std::filesystem::path dir_;
};

// The patch is for display, but for UTF-8 contents its lines are the contents'
// own bytes, so git must be able to apply it.
TEST_F(GitCheck, GitApplyRebuildsTheNewContent) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    Pair p = random_pair(rng);
    if (p.a == p.b) continue;
    write("f", p.a);
    write("p.diff", render("f", p.a, p.b));
    int status = 0;
    std::string out = run("git apply --whitespace=nowarn p.diff 2>&1", &status);
    ASSERT_EQ(status, 0) << out << "\n" << render("f", p.a, p.b);
    ASSERT_EQ(read("f"), p.b) << render("f", p.a, p.b);
  }
}

TEST_F(GitCheck, CountsEqualGitNumstat) {
  std::mt19937 rng(9);
  for (int round = 0; round < 150; ++round) {
    Pair p = random_pair(rng);
    write("a", p.a);
    write("b", p.b);
    std::string out = run("git diff --no-index --numstat a b");
    std::uint64_t add = 0, del = 0;
    if (!out.empty()) {
      ASSERT_EQ(std::sscanf(out.c_str(), "%lu\t%lu", &add, &del), 2) << out;
    }
    ASSERT_EQ(counts(p.a, p.b), std::make_pair(add, del)) << p.a << "|" << p.b;
  }
}

}  // namespace
}  // namespace quor_snapshot::diff
