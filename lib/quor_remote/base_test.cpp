// Tests of the shared helpers: errors, Unicode facts, JSON parsing, modes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quor_remote/error.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote {
namespace {

TEST(Error, ContextChainReadsOutermostFirst) {
  Result<int> r = fail("파일을 찾을 수 없습니다");
  ASSERT_FALSE(r);
  auto e = std::move(r.error()).with("a.txt 읽기").with("작업 7");
  EXPECT_EQ(e.text(), "작업 7: a.txt 읽기: 파일을 찾을 수 없습니다");
  EXPECT_EQ(e.message(), "파일을 찾을 수 없습니다");
}

TEST(Unicode, Properties) {
  EXPECT_TRUE(unicode::is_white_space(U'\u3000'));
  EXPECT_TRUE(unicode::is_white_space(U'\u0085'));
  EXPECT_FALSE(unicode::is_white_space(U'\u200B'));
  EXPECT_TRUE(unicode::is_alphabetic(U'한'));
  EXPECT_TRUE(unicode::is_numeric(U'½'));
  EXPECT_TRUE(unicode::is_numeric(U'٣'));
  EXPECT_FALSE(unicode::is_alphanumeric(U'_'));
  EXPECT_TRUE(unicode::is_control(U'\x7f'));
}

TEST(Unicode, LossyDecodingReplacesMaximalBadParts) {
  struct Case {
    std::string in;
    std::u32string out;
  } cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xE2\x82", U"\uFFFD"},          // truncated three-byte sequence: one replacement
      {"\xFF\xFE", U"\uFFFD\uFFFD"},    // two stray bytes: two replacements
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xEF\xBF\xBD", U"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::decode(c.in), c.out) << c.in;
  EXPECT_TRUE(unicode::valid_utf8("\xEF\xBF\xBD ok"));
  EXPECT_FALSE(unicode::valid_utf8("\xC3"));
  EXPECT_EQ(unicode::lossy("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(unicode::to_lower("ÀB İ"), "àb i\u0307");
  EXPECT_EQ(unicode::to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(unicode::to_upper("straße"), "STRASSE");
  EXPECT_EQ(unicode::ascii_lower("ÀBC"), "Àbc");
  EXPECT_EQ(unicode::trim("\u3000 a b\t\n"), "a b");
  EXPECT_EQ(unicode::trim(" \u2028 "), "");
}

TEST(Json, KeysSortedAndLastRepeatWins) {
  auto v = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json(*v).value(), R"({"a":2,"b":3})");
}

TEST(Json, NumbersKeepTheirKind) {
  auto v = parse_json(R"([1, -1, 1.0, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_unsigned());
  EXPECT_TRUE((*v)[4].is_number_float());
}

TEST(Json, DepthLimitAndBadText) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  std::string deep(100000, '[');
  auto r = parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("128"), std::string::npos);
  EXPECT_FALSE(parse_json("{\"a\":"));
  EXPECT_EQ(dump_json(nlohmann::json("a\xFF")).value(), "\"a\xEF\xBF\xBD\"");
}

TEST(Mode, ParseLabelsAndRank) {
  EXPECT_EQ(Mode::parse("  Read_Only "), Mode::ReadOnly);
  EXPECT_EQ(Mode::parse("readonly"), Mode::ReadOnly);
  EXPECT_EQ(Mode::parse("allow"), Mode::Allowlist);
  EXPECT_EQ(Mode::parse("READ-ONLY"), std::nullopt);
  EXPECT_EQ(Mode::parse(""), std::nullopt);
  EXPECT_EQ(Mode(Mode::Auto).quoted_ro(), "'전체 자동 실행'으로");
  EXPECT_EQ(Mode(Mode::ReadOnly).quoted_ro(), "'읽기 전용'으로");
  EXPECT_LT(Mode(Mode::ReadOnly), Mode(Mode::Ask));
  EXPECT_LT(Mode(Mode::Allowlist), Mode(Mode::Auto));
  EXPECT_EQ(Shell(Shell::PowerShell).name(), "power_shell");
}

}  // namespace
}  // namespace quor_remote
