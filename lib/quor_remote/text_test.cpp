// Tests of the shared display helpers: escaping hidden characters, Hangul
// composition, media signatures and line counts.
#include "quor_remote/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quor_remote/unicode.hpp"

namespace quor_remote {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  unicode::append(s, cp);
  return s;
}

TEST(Visible, EscapesHiddenCharactersAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a\tb\nc", "a\tb\nc"},
      {"a\rb", "a\\u{000D}b"},
      {std::string("a\0b", 3), "a\\u{0000}b"},
      {"\x1B[31mred", "\\u{001B}[31mred"},
      {"\x7F", "\\u{007F}"},
      {"x\u202Ey", "x\\u{202E}y"},
      {"\u200B", "\\u{200B}"},
      {"\U000E0100", "\\u{E0100}"},
      {"\U000E0041", "\\u{E0041}"},
      {"\u0085", "\\u{0085}"},
      {"\u2028\u2029", "\\u{2028}\\u{2029}"},
      {"\uFEFFbom", "\\u{FEFF}bom"},
      {"😀 한글 é", "😀 한글 é"},
      {"\u034F", "\u034F"},  // combining grapheme joiner is ordinary text here
      {"\uFFFD", "\uFFFD"},
      // Ill-formed bytes are shown as replacement characters, never passed on raw.
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xE2\x80", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible(c.in), c.out) << c.in;
}

TEST(Visible, HiddenSetIsExactlyTheListedRanges) {
  struct Range {
    char32_t first, last;
  };
  const std::vector<Range> hidden = {
      {0x0000, 0x0008}, {0x000B, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C},   {0x115F, 0x1160},
      {0x180B, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x2029}, {0x202A, 0x202E}, {0x2060, 0x2069},   {0x3164, 0x3164},
      {0xF8F0, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
  };
  auto listed = [&](char32_t cp) {
    for (const auto& r : hidden)
      if (cp >= r.first && cp <= r.last) return true;
    return false;
  };
  std::size_t wrong = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto in = utf8(cp);
    const auto out = visible(in);
    const bool escaped = out != in;
    if (escaped != listed(cp) && ++wrong <= 10) ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(cp);
    if (escaped) {
      // The escape reads back to the same code point: upper case, at least four digits.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
      if (out != buf && ++wrong <= 10) ADD_FAILURE() << out;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(ComposeHangul, JoinsOnlyLeadVowelAndSyllableTail) {
  struct Case {
    std::u32string in;
    std::u32string out;
  } cases[] = {
      {U"\u1112\u1161\u11AB", U"\uD55C"},        // 한 from three letters
      {U"\u1112", U"\u1112"},                    // a lone consonant stays
      {U"\uD55C\u11AB", U"\uD55C\u11AB"},        // the syllable already has a final
      {U"\uD558\u11AB", U"\uD55C"},              // 하 + ㄴ
      {U"\u1100\u1175", U"\uAE30"},              // first lead, last vowel: 기
      {U"\u1112\u1175\u11C2", U"\uD7A3"},        // last syllable 힣
      {U"\u1113\u1161", U"\u1113\u1161"},        // an old consonant outside the range
      {U"\u1112\u1161\u1161", U"\uD558\u1161"},  // a second vowel is not joined
      {U"a\u1100\u1161b", U"a\uAC00b"},
      {U"\u11A8", U"\u11A8"},  // a tail with nothing before it
  };
  for (const auto& c : cases) EXPECT_EQ(compose_hangul(unicode::encode(c.in)), unicode::encode(c.out));
}

TEST(MediaHead, SignaturesAndTheirLeastLengths) {
  struct Case {
    std::string head;
    bool media;
  } cases[] = {
      {"", false},
      {"\xFF\xD8", false},
      {"\xFF\xD8\xFF", true},
      {"\x89PNG\r\n\x1A\n", true},
      {"\x89PNG\r\n\x1A", false},
      {"GIF8", false},
      {"GIF87a", true},
      {"GIF89a....", true},
      {"GIF88a", false},
      {"%PDF", false},
      {"%PDF-1.7", true},
      {"RIFF\x01\x02\x03\x04WEBP", true},
      {"RIFF\x01\x02\x03\x04WEB", false},
      {"RIFF\x01\x02\x03\x04WAVE", false},
      {"plain text", false},
  };
  for (const auto& c : cases) EXPECT_EQ(media_head(c.head), c.media) << c.head;
}

TEST(CountLines, LastLineWithoutFeedCounts) {
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\n"), 1u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("x\ny\n"), 2u);
  EXPECT_EQ(count_lines("\n\n"), 2u);
}

TEST(SplitAt, KeepsEveryEmptyPiece) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_at("", ','), V{""});
  EXPECT_EQ(split_at("a", ','), V{"a"});
  EXPECT_EQ(split_at(",", ','), (V{"", ""}));
  EXPECT_EQ(split_at("a,,b,", ','), (V{"a", "", "b", ""}));
}

}  // namespace
}  // namespace quor_remote
