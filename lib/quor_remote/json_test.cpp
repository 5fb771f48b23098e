// The one JSON reader: what it takes beyond the library's own reading (lone surrogate
// escapes) and what it refuses (a NUL byte anywhere, nesting beyond the bound), the
// same for values and for events; and the writer that never recurses deeper.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "quor_remote/json.hpp"

namespace quor_remote {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Records the strings and keys it is handed.
struct Strings : JsonEvents {
  std::vector<std::string> seen;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& s) override {
    seen.push_back(s);
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& k) override {
    seen.push_back(k);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::string nested(std::size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(JsonReader, TakesTheGrammarWithLoneSurrogatesAndRefusesNulBytes) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::optional<std::string> written;  // the value written back; none: refused
  } cases[] = {
      // A NUL byte ends nothing: the whole text is judged, and it is not JSON.
      {"{\"server\":\"\",\"ns\":1}\0garbage"s, std::nullopt},
      {"{\"a\":1}\0"s, std::nullopt},
      {"\0{}"s, std::nullopt},
      {"\"a\0b\""s, std::nullopt},
      {R"("a\u0000b")", R"("a\u0000b")"},  // escaped, it is a character like any other
      {"{\"a\":1} \t\r\n", R"({"a":1})"},
      {"{\"a\":1} \f", std::nullopt},
      // Lone surrogates, high or low, in values and keys, become U+FFFD; pairs stay.
      {R"("\ud83d")", "\"" + fffd + "\""},
      {R"("ab\udc00")", "\"ab" + fffd + "\""},
      {R"({"\uD800":1})", "{\"" + fffd + "\":1}"},
      {R"("\ud83dx\ude00")", "\"" + fffd + "x" + fffd + "\""},
      {R"("\ud83d\ud83d\ude00")", "\"" + fffd + "\xF0\x9F\x98\x80\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d\u0041")", "\"" + fffd + "A\""},
      {R"("\\ud83d")", R"("\\ud83d")"},  // an escaped backslash, then plain letters
      {R"("\ud83)", std::nullopt},
      {R"(\ud83d)", std::nullopt},
      {R"(["\ud83d)", std::nullopt},
      {"\"\xED\xA0\x80\"", std::nullopt},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    Strings events;
    auto read = read_json_events(c.in, events);
    if (!c.written) {
      EXPECT_FALSE(v) << c.in;
      EXPECT_FALSE(read) << c.in;
      continue;
    }
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(dump_json(*v), *c.written) << c.in;
    EXPECT_TRUE(read) << c.in;
  }
  EXPECT_EQ(parse_json("[1]\0"s).error().message(), "JSON 글 안에 NUL 문자가 있습니다.");
  Strings events;
  ASSERT_TRUE(read_json_events(R"({"\ud83d":"a\udfff"})", events));
  EXPECT_EQ(events.seen, (std::vector<std::string>{fffd, "a" + fffd}));
}

TEST(JsonReader, NestingIsBoundedForValuesAndEvents) {
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
    for (const std::string& text : {nested(depth), nested(depth - 1, "{\"a\":1}")}) {
      auto v = parse_json(text);
      ASSERT_FALSE(v) << depth;
      EXPECT_NE(v.error().message().find("128"), std::string::npos);
      Strings events;
      auto read = read_json_events(text, events);
      ASSERT_FALSE(read) << depth;
      EXPECT_EQ(read.error().message(), v.error().message());
    }
  }
  Strings events;
  EXPECT_TRUE(read_json_events(nested(kMaxJsonDepth - 1, R"({"k":"v"})"), events));
  EXPECT_EQ(events.seen, (std::vector<std::string>{"k", "v"}));
}

TEST(JsonWriter, WritesWhatTheReaderTookAndRefusesDeeperValues) {
  auto text = nested(kMaxJsonDepth - 1, R"({"a":"\ud83d"})");
  auto v = parse_json(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json(*v), nested(kMaxJsonDepth - 1, "{\"a\":\"\xEF\xBF\xBD\"}"));

  // A value that did not come from the reader may nest deeper; writing it would
  // recurse once a level, so it is refused before any writing begins.
  json deep = json::array();
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  EXPECT_THROW(dump_json(deep), JsonTooDeep);
  json one_more = std::move(*v);
  one_more = json::object({{"wrapped", std::move(one_more)}});
  EXPECT_THROW(dump_json(one_more), JsonTooDeep);
}

}  // namespace
}  // namespace quor_remote
