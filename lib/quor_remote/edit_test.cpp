// Tests of the tolerant replacement: every grade, the line endings of the replaced
// region, the refusals and the notes that point the agent at the closest lines.
#include "quor_remote/edit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace quor_remote::edit {
namespace {

const std::string kHead = "old_string 을 파일에서 찾지 못했습니다. 공백과 들여쓰기까지 그대로 맞아야 합니다";
const std::string kUnchangedMsg =
    "바꿀 것이 없습니다: 이 고치기로는 파일이 그대로입니다. 줄 끝은 파일을 따릅니다. "
    "줄 끝을 바꾸려면 old_string 이나 new_string 에 \\r 을 직접 쓰세요";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::string text, old, repl;
  bool all;
  std::string want;      // the new text, or the failure message when `how` is empty
  std::string_view how;  // empty: a failure is expected
  std::uint64_t count;
};

void check(const Case& c) {
  auto got = apply(c.text, c.old, c.repl, c.all);
  if (c.how.empty()) {
    ASSERT_FALSE(got.has_value()) << c.name << ": " << got->text;
    EXPECT_EQ(got.error(), c.want) << c.name;
  } else {
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->text, c.want) << c.name;
    EXPECT_EQ(got->how, c.how) << c.name;
    EXPECT_EQ(got->count, c.count) << c.name;
  }
}

TEST(Apply, RefusalsBeforeAnySearch) {
  const Case cases[] = {
      {"both empty", "abc", "", "", false, "바꿀 것이 없습니다: old_string 과 new_string 이 같습니다", {}, 0},
      {"same", "abc", "b", "b", true, "바꿀 것이 없습니다: old_string 과 new_string 이 같습니다", {}, 0},
      {"old empty", "abc", "", "x", false,
       "old_string 이 비었습니다. 새 파일을 만들거나 통째로 덮어쓰려면 write_file 을 쓰세요", {}, 0},
  };
  for (const auto& c : cases) check(c);
}

TEST(Apply, GradesAndLineEndings) {
  const Case cases[] = {
      {"exact, one place", "alpha beta gamma", "beta", "BETA", false, "alpha BETA gamma", kExact, 1},
      {"LF old in a CRLF file: every new line ends in CRLF, the extra one too", "a\r\nb\r\nc\r\n", "a\nb\n",
       "x\ny\nz\n", false, "x\r\ny\r\nz\r\nc\r\n", kExact, 1},
      {"mixed endings follow the aligned old line", "a\r\nb\nc\r\nd\n", "a\nb\n", "a\nB\n", false,
       "a\r\nB\nc\r\nd\n", kExact, 1},
      {"a balanced region gives unpaired lines the file's ending (CRLF file)", "a\r\nb\nc\r\nd\r\n", "a\nb\nc",
       "x\ny\nz\nw", false, "x\r\ny\nz\r\nw\r\nd\r\n", kExact, 1},
      {"a balanced region gives unpaired lines the file's ending (LF file)", "a\r\nb\nc\nd\n", "a\nb\nc",
       "x\ny\nz\nw", false, "x\r\ny\nz\nw\nd\n", kExact, 1},
      {"straight quotes find typographic ones, replaced whole", "say \u201chi\u201d \u2014 now\n",
       "say \"hi\" - now", "say 'hi' - now", false, "say 'hi' - now\n", kShapes, 1},
      {"a shape match that changes nothing", "a \u201cb\u201d\n", "a \"b\"", "a \u201cb\u201d", false,
       kUnchangedMsg, {}, 0},
      {"trailing blanks of old, ending in a line feed", "x\nfoo\r\nbar\r\ny\r\n", "foo  \nbar \t\n",
       "FOO\nBAR\n", false, "x\nFOO\r\nBAR\r\ny\r\n", kLineEnds, 1},
      {"trailing blanks of old, no final line feed: the range stops before CRLF", "x\nfoo\r\nbar\r\ny\r\n",
       "foo  \nbar ", "FOO\nBAR", false, "x\nFOO\r\nBAR\r\ny\r\n", kLineEnds, 1},
      {"trailing blanks of the file", "foo   \nbar\t\nbaz\n", "foo\nbar\n", "qux\n", false, "qux\nbaz\n",
       kLineEnds, 1},
      {"indentation differs: the file's first indent stays", "if (x) {\n\tfoo();\n\tbar();\n}\n",
       "foo();\nbar();", "baz();\nqux();", false, "if (x) {\n\tbaz();\nqux();\n}\n", kIndent, 1},
      {"indentation differs and old starts with a blank: the whole first line goes",
       "if (x) {\n\tfoo();\n\tbar();\n}\n", "  foo();\n  bar();\n", "  baz();\n", false, "if (x) {\n  baz();\n}\n",
       kIndent, 1},
      {"twice, one wanted", "x = 1;\ny = 2;\nx = 1;\n", "x = 1;", "x = 3;", false,
       "old_string 이 2곳에 맞습니다. 한 곳이어야 합니다. 앞뒤 줄을 더 넣어 한 곳만 맞게 하거나, 모두 바꾸려면 "
       "replace_all=true 로 부르세요",
       {}, 0},
      {"twice, all", "x = 1;\ny = 2;\nx = 1;\n", "x = 1;", "x = 3;", true, "x = 3;\ny = 2;\nx = 3;\n", kExact, 2},
      {"occurrences never overlap", "aaaa", "aa", "b", true, "bb", kExact, 2},
      {"line endings only: the pair becomes a lone LF", "q\r\nr\r\n", "q\r\n", "q\n", false, "q\nr\r\n",
       kEndingsOnly, 1},
      {"line endings only, LF to CRLF", "q\nr\n", "q\nr\n", "q\r\nr\r\n", false, "q\r\nr\r\n", kEndingsOnly, 1},
      {"line endings only, not present", "q\nr\n", "q\r\n", "q\n", false, kHead + "\n\n파일에서 가장 가까운 줄:\n    1\tq",
       {}, 0},
      {"a CRLF range maps back around the pairs", "one\r\ntwo\r\nthree\r\n", "two\nthree", "2\n3", false,
       "one\r\n2\r\n3\r\n", kExact, 1},
  };
  for (const auto& c : cases) check(c);
}

TEST(Apply, NotFoundNotes) {
  const std::string long_new = "int compute_total(int a, int b);";  // 32 characters
  const std::string hangul_201 = repeat("가", 201);
  std::string twenty_apart;  // "line 0" … "line 29", one a line
  for (int i = 0; i < 30; ++i) twenty_apart += "line " + std::to_string(i) + "\n";
  std::string window_rows = "파일에서 가장 가까운 줄:";
  for (int i = 0; i < 12; ++i) window_rows += "\n" + std::string(i < 9 ? "    " : "   ") + std::to_string(i + 1) +
                                              "\tline " + std::to_string(i);

  const Case cases[] = {
      {"one line indented by a tab, old by four spaces: not found, the line shown", "\tfoo();\n", "    foo();",
       "    bar();", false, kHead + "\n\n파일에서 가장 가까운 줄:\n    1\t\tfoo();", {}, 0},
      {"already applied", long_new + "\n", "int compute(int a);", long_new, false,
       kHead + "\n\nnew_string 이 이미 파일에 있습니다. 이 고치기는 이미 적용됐을 수 있습니다", {}, 0},
      {"19 characters are not enough for the already-applied note", "abcdefghijklmnopqrs\nzzz\n", "zzz\nyyy",
       "abcdefghijklmnopqrs", false, kHead + "\n\n파일에서 가장 가까운 줄:\n    2\tzzz", {}, 0},
      {"the middle line differs", "alpha one\nbeta two\ngamma three\ndelta four\n",
       "beta two\nsomething else\ndelta four", "x", false,
       kHead + "\n\n파일에서 가장 가까운 줄:\n    2\tbeta two\n    3\tgamma three\n    4\tdelta four", {}, 0},
      {"at most 12 lines", twenty_apart, "line 0\n" + repeat("}\n", 19) + "line 20", "x", false,
       kHead + "\n\n" + window_rows, {}, 0},
      {"nothing in common gives the head alone", "alpha\nbeta\n", "gamma", "delta", false, kHead, {}, 0},
      {"too few votes gives the head alone", "alpha\nbeta\n", "alpha\nx1\nx2", "delta", false, kHead, {}, 0},
      {"a long line is cut at 200 characters", hangul_201 + "\n", hangul_201 + "\nmissing", "x", false,
       kHead + "\n\n파일에서 가장 가까운 줄:\n    1\t" + repeat("가", 200) + "\u2026", {}, 0},
  };
  for (const auto& c : cases) check(c);
}

TEST(Apply, LargeAlignmentsPairInOrder) {
  // 3000 region lines against 3000 new lines is past the table bound: every new line
  // still gets the ending of the region line at its place.
  std::string text, old, repl, want;
  for (int i = 0; i < 3000; ++i) {
    text += "old line " + std::to_string(i) + "\r\n";
    old += "old line " + std::to_string(i) + "\n";
    repl += "new line " + std::to_string(i) + "\n";
    want += "new line " + std::to_string(i) + "\r\n";
  }
  text += "tail\n";
  want += "tail\n";
  auto got = apply(text, old, repl, false);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->text, want);
  EXPECT_EQ(got->how, kExact);
}

// The new text of an edit whose old string is the whole file (every line ending in a
// line break), by the alignment table itself: each new line takes the ending of the
// region line that the walk over the table pairs it with.
std::string by_table(const std::vector<std::string>& lines, const std::vector<bool>& crlf,
                     const std::vector<std::string>& fresh) {
  std::size_t c_crlf = 0;
  for (bool b : crlf) c_crlf += b;
  const std::string ending = 2 * c_crlf > crlf.size() ? "\r\n" : "\n";
  // Both texts end in a line break, so both end in an empty piece.
  std::vector<std::string> r = lines, n = fresh;
  r.emplace_back();
  n.emplace_back();
  const std::size_t a = r.size(), c = n.size();
  std::vector<std::vector<std::uint32_t>> L(a + 1, std::vector<std::uint32_t>(c + 1, 0));
  for (std::size_t i = a; i-- > 0;)
    for (std::size_t j = c; j-- > 0;)
      L[i][j] = r[i] == n[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
  std::vector<std::size_t> partner(c, SIZE_MAX), pend_r, pend_n;
  auto settle = [&] {
    for (std::size_t q = 0; q < std::min(pend_r.size(), pend_n.size()); ++q) partner[pend_n[q]] = pend_r[q];
    pend_r.clear();
    pend_n.clear();
  };
  std::size_t i = 0, j = 0;
  while (i < a && j < c) {
    if (r[i] == n[j]) {
      settle();
      partner[j++] = i++;
    } else if (L[i + 1][j] < L[i][j + 1]) {
      pend_n.push_back(j++);
    } else {
      pend_r.push_back(i++);
    }
  }
  for (; i < a; ++i) pend_r.push_back(i);
  for (; j < c; ++j) pend_n.push_back(j);
  settle();
  std::string out;
  for (std::size_t q = 0; q + 1 < c; ++q)
    out += n[q] + (partner[q] < crlf.size() ? (crlf[partner[q]] ? "\r\n" : "\n") : ending);
  return out;
}

std::string joined(const std::vector<std::string>& lines, const std::vector<bool>& crlf) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (crlf.empty() || !crlf[i] ? "\n" : "\r\n");
  return out;
}

TEST(Apply, EndingsFollowTheAlignmentOfRepeatedLines) {
  // Few distinct lines, so that many alignments are equally long and the walk's
  // choice among them decides which ending each line takes.
  std::mt19937 rng(33);
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> lines(1 + rng() % 14), fresh(rng() % 14);
    std::vector<bool> crlf(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = std::string(1, static_cast<char>('a' + rng() % 3)), crlf[i] = rng() % 2;
    for (auto& l : fresh) l = std::string(1, static_cast<char>('a' + rng() % 4));
    const std::string text = joined(lines, crlf), old = joined(lines, {}), repl = joined(fresh, {});
    if (old == repl) continue;
    const std::string want = by_table(lines, crlf, fresh);
    auto got = apply(text, old, repl, false);
    if (want == text) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->text, want) << ::testing::PrintToString(text) << " -> " << ::testing::PrintToString(repl);
    ++compared;
  }
  EXPECT_GT(compared, 2000);
}

TEST(Apply, RewritesWhoseTableFitsAreAlignedExactly) {
  // Few distinct lines and a new text drawn afresh: the distance is large for the
  // lines, yet the table of the alignment is small enough to keep, and the result is
  // the table's to the byte.
  struct Row {
    const char* name;
    std::size_t lines, fresh, kinds;
  };
  const Row rows[] = {
      {"3,000 lines of 60 texts rewritten", 3000, 3000, 60},
      {"1,500 lines of 40 texts, 5,000 new", 1500, 5000, 40},
  };
  std::mt19937 rng(515);
  for (const auto& row : rows) {
    std::vector<std::string> lines(row.lines), fresh(row.fresh);
    std::vector<bool> crlf(row.lines);
    for (std::size_t i = 0; i < row.lines; ++i) lines[i] = "t" + std::to_string(rng() % row.kinds), crlf[i] = rng() % 2;
    for (auto& l : fresh) l = "t" + std::to_string(rng() % row.kinds);
    auto got = apply(joined(lines, crlf), joined(lines, {}), joined(fresh, {}), false);
    ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error();
    EXPECT_TRUE(got->text == by_table(lines, crlf, fresh)) << row.name;
  }
}

TEST(Apply, EveryOccurrenceIsAlignedAsIfAlone) {
  // Replacing every occurrence gives each region what an edit of that region alone
  // gives it: regions whose lines compare alike keep their own endings, and regions
  // told apart only by indentation (the indentation grade looks past it) are aligned
  // each for itself, in whatever order they alternate.
  const std::vector<std::string> content = {"a", "b", "a", "c"};
  const std::string kinds[] = {"a", " a", "  a", "b", " b", "c", "  c", ""};
  std::mt19937 rng(77);
  for (int round = 0; round < 400; ++round) {
    const bool indented = round % 2 == 1;
    std::vector<std::string> fresh(1 + rng() % 12);
    for (auto& l : fresh) l = kinds[rng() % std::size(kinds)];
    const std::string old = "a\nb\na\nc", repl = joined(fresh, {}) + "end";
    std::string text, want;
    const std::size_t blocks = 1 + rng() % 6;
    for (std::size_t k = 0; k < blocks; ++k) {
      std::string block;
      for (std::size_t i = 0; i < content.size(); ++i) {
        if (i > 0) block += rng() % 2 ? "\r\n" : "\n";
        block += std::string(indented ? 1 + rng() % 2 : 0, ' ') + content[i];
      }
      const std::string after = rng() % 2 ? "\r\n--\n" : "\n--\n";
      auto alone = apply(block, old, repl, false);
      ASSERT_TRUE(alone.has_value()) << alone.error();
      text += block + after;
      want += alone->text + after;
    }
    auto got = apply(text, old, repl, true);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->how, indented ? kIndent : kExact);
    EXPECT_EQ(got->count, blocks);
    ASSERT_EQ(got->text, want) << ::testing::PrintToString(text) << " -> " << ::testing::PrintToString(repl);
  }
}

TEST(Apply, LargeMixedRegionsKeepEachLinesEnding) {
  // Alternating endings; the new text inserts, changes and drops a few lines. Every
  // line that stays keeps its own ending, however large the region: 2,100 lines, and
  // a file of 4 MiB.
  for (std::size_t count : {std::size_t{2100}, std::size_t{4} * 1024 * 1024 / 32}) {
    std::vector<std::string> lines;
    std::vector<bool> crlf;
    for (std::size_t i = 0; i < count; ++i) {
      lines.push_back("line number " + std::to_string(i) + " of the file");
      crlf.push_back(i % 2 == 0);
    }
    const std::string text = joined(lines, crlf), old = joined(lines, {});
    std::vector<std::string> fresh = {"inserted first"};
    std::string want = "inserted first\n";  // the region is balanced: the file's default ending
    for (std::size_t i = 0; i < count; ++i) {
      const std::string ending = crlf[i] ? "\r\n" : "\n";
      if (i % 700 == 350) continue;  // dropped
      if (i % 700 == 100) {          // changed: it takes the ending of the line it replaces
        fresh.push_back("changed " + std::to_string(i));
        want += fresh.back() + ending;
        continue;
      }
      fresh.push_back(lines[i]);
      want += lines[i] + ending;
    }
    auto got = apply(text, old, joined(fresh, {}), false);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->text.size(), want.size()) << count;
    EXPECT_TRUE(got->text == want) << count << " lines: the endings moved";
  }
}

// One file of many lines for the large edits below: each line's text, its own
// ending, and the new text made of some of them and of added lines.
struct Edit {
  std::vector<std::string> lines;
  std::vector<bool> crlf;
  std::vector<std::string> fresh;
  // For each new line, the old line it was copied from, or -1 for an added line.
  std::vector<std::ptrdiff_t> from;
  // For each new line, the ending it must have when the alignment matches it: 1 for
  // CRLF, 0 for LF, -1 when it is not an old line's (only set where endings follow
  // the text of the line, so that any of several equal old lines gives the same).
  std::vector<int> want;
};

// The ending that every new line copied from an old line must have: that line's own
// (or the one `want` gives). Returns how many lines have another, and checks that the
// text itself is the new text.
std::size_t moved_endings(const Edit& e, const std::string& got) {
  std::size_t wrong = 0, at = 0;
  std::string plain_got;
  for (std::size_t j = 0; j < e.fresh.size(); ++j) {
    const std::size_t nl = got.find('\n', at);
    if (nl == std::string::npos) return e.fresh.size();
    const bool is_crlf = nl > at && got[nl - 1] == '\r';
    if (!e.want.empty()) {
      if (e.want[j] >= 0 && is_crlf != (e.want[j] == 1)) ++wrong;
    } else if (e.from[j] >= 0 && is_crlf != e.crlf[static_cast<std::size_t>(e.from[j])]) {
      ++wrong;
    }
    plain_got += got.substr(at, nl - at - (is_crlf ? 1 : 0)) + "\n";
    at = nl + 1;
  }
  EXPECT_EQ(plain_got, joined(e.fresh, {}));
  EXPECT_EQ(at, got.size());
  return wrong;
}

Edit keep_some(std::vector<std::string> lines, std::mt19937& rng, const std::function<bool(std::size_t)>& kept) {
  Edit e;
  e.lines = std::move(lines);
  for (std::size_t i = 0; i < e.lines.size(); ++i) {
    e.crlf.push_back(rng() % 2 == 0);
    if (!kept(i)) continue;
    e.fresh.push_back(e.lines[i]);
    e.from.push_back(static_cast<std::ptrdiff_t>(i));
  }
  return e;
}

std::vector<std::string> numbered(std::size_t count, const char* prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Lines as a program repeats them: braces, blank lines and a few statements.
std::vector<std::string> repetitive(std::size_t count, std::mt19937& rng) {
  static const char* shapes[] = {"}", "{", "", "  return 0;", "  i++;", "  break;", "} else {", "  x = y;"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(shapes[rng() % std::size(shapes)]);
  return out;
}

TEST(Apply, LargeEditsKeepEveryUnchangedLinesEnding) {
  // Edits that add or remove thousands of lines of a file with mixed endings: each
  // line that stays keeps its own ending, however far it moves.
  std::mt19937 rng(44);
  struct Shape {
    const char* name;
    Edit edit;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"every 42nd of 4,200 lines kept",
                    keep_some(numbered(4200, "line "), rng, [](std::size_t i) { return i % 42 == 0; })});
  shapes.push_back({"5,000 of 20,000 lines deleted",
                    keep_some(numbered(20000, "line "), rng, [&rng](std::size_t) { return rng() % 4 != 0; })});
  shapes.push_back({"every 40th of 200,000 lines deleted",
                    keep_some(numbered(200000, "l"), rng, [](std::size_t i) { return i % 40 != 7; })});
  {
    // 30% added between 20,000 repetitive lines: all of the old lines stay, in order,
    // so the added ones have no partner and take the region's ending.
    Shape s{"30% added to 20,000 repetitive lines",
            keep_some(repetitive(20000, rng), rng, [](std::size_t) { return true; })};
    Edit& e = s.edit;
    std::vector<std::string> fresh;
    std::vector<std::ptrdiff_t> from;
    for (std::size_t j = 0; j < e.fresh.size(); ++j) {
      if (rng() % 10 < 3) fresh.push_back("added " + std::to_string(j)), from.push_back(-1);
      fresh.push_back(e.fresh[j]);
      from.push_back(e.from[j]);
    }
    e.fresh = std::move(fresh);
    e.from = std::move(from);
    shapes.push_back(std::move(s));
  }
  for (const auto& [name, e] : shapes) {
    auto got = apply(joined(e.lines, e.crlf), joined(e.lines, {}), joined(e.fresh, {}), false);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error();
    EXPECT_EQ(moved_endings(e, got->text), 0U) << name;
  }
}

// The length of a longest common subsequence of two line lists, 64 columns a step
// (bit-parallel: V' = (V + (V & M)) | (V & ~M), and the zero bits of V count).
std::size_t lcs_length(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  const std::size_t words = (y.size() + 63) / 64;
  std::unordered_map<std::string, std::vector<std::uint64_t>> masks;
  for (std::size_t j = 0; j < y.size(); ++j) {
    auto& m = masks[y[j]];
    m.resize(words, 0);
    m[j / 64] |= std::uint64_t{1} << (j % 64);
  }
  std::vector<std::uint64_t> v(words, ~std::uint64_t{0});
  for (const auto& line : x) {
    auto it = masks.find(line);
    if (it == masks.end()) continue;
    unsigned carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t m = it->second[w], u = v[w] & m;
      const std::uint64_t sum = v[w] + u + carry;
      carry = sum < v[w] || (carry != 0 && sum == v[w]) ? 1 : 0;
      v[w] = sum | (v[w] & ~m);
    }
  }
  std::size_t ones = 0;
  for (std::size_t j = 0; j < y.size(); ++j) ones += (v[j / 64] >> (j % 64)) & 1;
  return y.size() - ones;
}

TEST(Apply, RandomLargeEditsMatchWhatTheTextsShare) {
  // Random edits of files with mixed endings. Where lines repeat, the ending of a line
  // follows its text, so that every alignment that matches a new line with an equal
  // old line gives it the right ending. Added and changed lines are new texts, or texts
  // of the file itself. Checks: the new text is kept; with new texts only, every kept
  // line keeps its ending; with repeated texts, no more lines than a longest common
  // subsequence leaves unmatched get another ending; and where the alignment table is
  // small, the result is the table's to the byte.
  struct Row {
    const char* name;
    std::size_t lines;
    std::size_t kinds;                 // distinct line texts; 0: every line its own
    unsigned deleted, added, changed;  // percent of the old lines
    bool added_known;                  // added and changed lines are texts of the file
  };
  const Row rows[] = {
      {"2,000 own lines, a tenth deleted, added and changed", 2000, 0, 10, 10, 10, false},
      {"2,000 lines of 20 texts, a fifth deleted and added again", 2000, 20, 20, 20, 0, true},
      {"12,000 lines of 300 texts, 40% deleted", 12000, 300, 40, 0, 0, false},
      {"16,000 lines of 8 texts, 30% added from them", 16000, 8, 0, 30, 0, true},
      {"12,000 lines of 2,000 texts, a quarter deleted, a tenth changed", 12000, 2000, 25, 0, 10, false},
      {"20,000 lines of 50 texts, 15% deleted, added and changed", 20000, 50, 15, 15, 15, true},
      {"20,000 own lines, half changed", 20000, 0, 0, 0, 50, false},
      {"20,000 lines of 1,000 texts, a third deleted, a third added", 20000, 1000, 33, 33, 0, false},
  };
  std::mt19937 rng(4444);
  for (const auto& row : rows) {
    std::vector<bool> kind_crlf;
    for (std::size_t k = 0; k < row.kinds; ++k) kind_crlf.push_back(rng() % 2 == 0);
    Edit e;
    std::vector<std::size_t> kind;  // of each old line
    for (std::size_t i = 0; i < row.lines; ++i) {
      if (row.kinds == 0) {
        e.lines.push_back("line " + std::to_string(i));
        e.crlf.push_back(rng() % 2 == 0);
      } else {
        kind.push_back(rng() % row.kinds);
        e.lines.push_back("text " + std::to_string(kind.back()));
        e.crlf.push_back(kind_crlf[kind.back()]);
      }
    }
    std::size_t fresh_count = 0;
    auto add = [&] {
      if (row.added_known) {
        const std::size_t k = rng() % row.kinds;
        e.fresh.push_back("text " + std::to_string(k));
        e.want.push_back(kind_crlf[k] ? 1 : 0);
      } else {
        e.fresh.push_back("fresh " + std::to_string(fresh_count++));
        e.want.push_back(-1);
      }
      e.from.push_back(-1);
    };
    for (std::size_t i = 0; i < row.lines; ++i) {
      if (rng() % 100 < row.added) add();
      const unsigned roll = rng() % 100;
      if (roll < row.deleted) continue;
      if (roll < row.deleted + row.changed) {
        add();
        continue;
      }
      e.fresh.push_back(e.lines[i]);
      e.from.push_back(static_cast<std::ptrdiff_t>(i));
      e.want.push_back(e.crlf[i] ? 1 : 0);
    }

    const std::string text = joined(e.lines, e.crlf), repl = joined(e.fresh, {});
    auto got = apply(text, joined(e.lines, {}), repl, false);
    ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error();
    const std::size_t wrong = moved_endings(e, got->text);
    if (row.added_known) {
      const std::size_t known =
          static_cast<std::size_t>(std::count_if(e.want.begin(), e.want.end(), [](int w) { return w >= 0; }));
      EXPECT_LE(wrong, known - lcs_length(e.lines, e.fresh)) << row.name;
    } else {
      EXPECT_EQ(wrong, 0U) << row.name;
    }
    if (row.lines <= 2000) {
      EXPECT_TRUE(got->text == by_table(e.lines, e.crlf, e.fresh)) << row.name;
    }
  }
}

TEST(Apply, RepetitiveFileBoundsTheVotes) {
  // 100k identical lines and an old of 2000 of them with one stranger would cast 2e8
  // votes. The votes stop at their bound, which decides nothing here: the head alone.
  std::string text = repeat("value = 1\n", 100000);
  std::string old = repeat("value = 1\n", 2000) + "stranger";
  auto got = apply(text, old, "x", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kHead);
  // A small repetitive file stays under the bound and gets its note.
  got = apply(repeat("value = 1\n", 3), repeat("value = 1\n", 2) + "stranger", "x", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kHead + "\n\n파일에서 가장 가까운 줄:\n    1\tvalue = 1\n    2\tvalue = 1");
}

TEST(Lines, RecordsOfEachLine) {
  auto got = lines("ab\r\ncd\n\ne");
  const std::vector<Line> want = {
      {"ab\r", 0, 4, 2, true},
      {"cd", 4, 7, 6, true},
      {"", 7, 8, 7, true},
      {"e", 8, 9, 9, false},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(lines("").empty());
  EXPECT_EQ(lines("x\n").size(), 1U);
}

TEST(PlainShapes, TypographicFormsBecomeAscii) {
  std::string out = ">";
  push_plain_shapes("\u00a0\u202f\u205f\u3000\u2002\u200a\u200b|\u2010\u2015\u2212\u2016|\u2018\u201b\u201c\u201f|가\xff",
                    out);
  EXPECT_EQ(out, ">      \u200b|---\u2016|''\"\"|가\xff");
}

TEST(NeedsApproval, AskAlwaysAllowlistOnlyForInstructionFiles) {
  struct Case {
    Mode mode;
    const char* path;
    bool want;
  } cases[] = {
      {Mode::Ask, "src/main.rs", true},
      {Mode::Allowlist, "docs/sub/AGENTS.md", true},
      {Mode::Allowlist, "CLAUDE.md", true},
      {Mode::Allowlist, "docs\\claude.md", true},
      {Mode::Allowlist, "\"docs/AGENTS.md\"", true},
      {Mode::Allowlist, "'CLAUDE.md'", true},
      {Mode::Allowlist, "README.md", false},
      {Mode::Allowlist, "agents.md.bak", false},
      {Mode::Auto, "AGENTS.md", false},
      {Mode::ReadOnly, "AGENTS.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_approval(c.mode, c.path), c.want) << c.mode.name() << " " << c.path;
}

}  // namespace
}  // namespace quor_remote::edit
