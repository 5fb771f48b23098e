// The one JSON reader: what it takes beyond the library's own reading (lone surrogate
// escapes) and what it refuses (a NUL byte anywhere, nesting beyond the bound), the
// same for values and for events; and the writer that never recurses deeper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quor_remote/json.hpp"

namespace quor_remote {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Records the strings and keys it is handed, and the floating-point numbers.
struct Strings : TakeJsonEvents<> {
  std::vector<std::string> seen;
  std::vector<double> floats;
  bool number_float(number_float_t v, const string_t&) override {
    floats.push_back(v);
    return true;
  }
  bool string(string_t& s) override {
    seen.push_back(s);
    return true;
  }
  bool key(string_t& k) override {
    seen.push_back(k);
    return true;
  }
};

std::string nested(std::size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

// Both readers take `in`, or both refuse it (`written` empty); a value read writes back
// as `written`. The events the event reader handed on.
Strings expect_read(const std::string& in, const std::optional<std::string>& written) {
  auto v = parse_json(in);
  Strings events;
  auto read = read_json_events(in, events);
  if (!written) {
    EXPECT_FALSE(v) << in;
    EXPECT_FALSE(read) << in;
    return events;
  }
  if (!v) {
    ADD_FAILURE() << in << ": " << v.error().message();
    return events;
  }
  EXPECT_EQ(dump_json(*v).value(), *written) << in;
  EXPECT_TRUE(read) << in << ": " << (read ? "" : read.error().message());
  return events;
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
  for (const auto& c : cases) expect_read(c.in, c.written);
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

// Valid JSON whose numbers lie beyond the double range: the text is read, each such
// number as the nearest double, and only texts that are JSON pass.
TEST(JsonReader, NumbersBeyondTheDoubleRangeReadAsTheNearestDouble) {
  const double max = std::numeric_limits<double>::max();
  const std::string digits400 = "1" + std::string(399, '0');
  struct Case {
    std::string in;
    std::optional<std::string> written;  // none: refused
    std::vector<double> floats;          // what the events reader hands on
  } cases[] = {
      {"1e400", "1.7976931348623157e+308", {max}},
      {"-1e400", "-1.7976931348623157e+308", {-max}},
      {"1e309", "1.7976931348623157e+308", {max}},
      {"1E+400", "1.7976931348623157e+308", {max}},
      {"1.7976931348623159e308", "1.7976931348623157e+308", {max}},  // rounds up past the largest
      {"1e99999999999999999999999", "1.7976931348623157e+308", {max}},
      {digits400, "1.7976931348623157e+308", {max}},
      {"-" + digits400 + ".5e-20", "-1.7976931348623157e+308", {-max}},
      {R"({"n":1e400,"m":[-2e400, 7, 1e308]})", R"({"m":[-1.7976931348623157e+308,7,1e+308],"n":1.7976931348623157e+308})",
       {max, -max, 1e308}},
      {R"(["a\"1e400", 1e400])", R"(["a\"1e400",1.7976931348623157e+308])", {max}},
      {"[true,1e400,false,null]", "[true,1.7976931348623157e+308,false,null]", {max}},
      // Below the range a number already read as zero; it still does.
      {"1e-400", "0.0", {0.0}},
      {"0." + std::string(400, '0') + "1e10", "0.0", {0.0}},
      // Not JSON, whatever the numbers in it.
      {"01e400", std::nullopt, {}},
      {"1e400x", std::nullopt, {}},
      {"[1e400", std::nullopt, {}},
      {"1e400e1", std::nullopt, {}},
      {"+1e400", std::nullopt, {}},
      {"1.e400", std::nullopt, {}},
      {"-e400", std::nullopt, {}},
      {"tru1e400", std::nullopt, {}},
      {"[1e400 1]", std::nullopt, {}},
      {"\"1e400", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto events = expect_read(c.in, c.written);
    if (c.written) {
      EXPECT_EQ(events.floats, c.floats) << c.in;
    }
  }
}

// One container holding very many values, and one object with very many keys, are read
// whole. (How the reading time grows with the count is measured by bench/json_read.)
TEST(JsonReader, ManyValuesInOneContainerAreAllRead) {
  constexpr std::size_t n = 340000;  // a page message just under the 1 MiB line
  std::string objects = "[";
  for (std::size_t i = 0; i < n; ++i) objects += i ? ",{}" : "{}";
  objects += "]";
  ASSERT_LT(objects.size(), std::size_t{1} << 20);
  auto v = parse_json(objects);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), n);
  EXPECT_EQ((*v)[n - 1], json::object());

  std::string keyed = "{";
  for (std::size_t i = 0; i < 50000; ++i) keyed += (i ? ",\"k" : "\"k") + std::to_string(i) + R"(":[{"a":{}},{}])";
  keyed += R"(,"k7":{"last":[{}]}})";
  v = parse_json(keyed);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size(), 50000u);
  EXPECT_EQ(dump_json((*v)["k7"]).value(), R"({"last":[{}]})");  // a repeated key keeps its last value
  EXPECT_EQ(dump_json((*v)["k49999"]).value(), R"([{"a":{}},{}])");
}

// An error names the place and the text as the caller wrote them, also where a number
// beyond the double range was read in its stead.
TEST(JsonReader, ErrorsQuoteTheTextAsWritten) {
  struct Case {
    std::string in;
    std::string place;   // line and column
    std::string quoted;  // what it last read, or what it found
  } cases[] = {
      {"[1e400 x]", "line 1, column 8", "last read: '1e400 x'"},
      {"[1 x]", "line 1, column 4", "last read: '1 x'"},
      {"[-2e308,\n -1E999 x]", "line 2, column 9", "last read: '-1E999 x'"},
      {"[1e400,\"ab\x01\"]", "line 1, column 11", "last read: '\"ab<U+0001>'"},
      {"[\"\\ud83d\" x]", "line 1, column 11", "last read: '\"\\ud83d\" x'"},
      {"{\"\\ud83d\" 1e400}", "line 1, column 15", "unexpected number literal"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_THAT(v.error().message(), testing::HasSubstr(c.place)) << c.in;
    EXPECT_THAT(v.error().message(), testing::HasSubstr(c.quoted)) << c.in;
  }
}

// The members `drop` picks taken out of the value, at any depth.
bool dropped(std::string_view key) { return key == "drop" || key == "Drop"; }
json without_dropped(json v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto& [k, item] : v.items())
      if (!dropped(k)) out[k] = without_dropped(item);
    return out;
  }
  if (v.is_array())
    for (auto& item : v) item = without_dropped(item);
  return v;
}

// The rewriter writes what the writer writes of the value the reader makes, less the
// dropped members: keys in byte order with a repeat keeping its last member, numbers
// and strings as the writer spells them.
TEST(JsonRewriter, WritesWhatTheWriterWritesLessTheDroppedMembers) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ 1 , 2.50 ] } )", R"({"a":[1,2.5],"b":1})"},
      {R"({"a":1,"drop":{"x":[1,{"y":2}]},"b":[]})", R"({"a":1,"b":[]})"},
      {R"({"drop":[[[{"drop":1}]]],"Drop":{},"DROP":"kept"})", R"({"DROP":"kept"})"},
      {R"([{"drop":"x"},{},{"k":{"drop":null,"z":{}}},[{}]])", R"([{},{},{"k":{"z":{}}},[{}]])"},
      // Repeats: the last member holds, also over one written with dropped members.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"drop":1,"q":1},"c":0,"a":[true]})", R"({"a":[true],"c":0})"},
      {R"({"a":1,"drop":2,"a":{"drop":3}})", R"({"a":{}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      // Byte order of the keys as read, not as escaped.
      {"{\"\xC3\xA9\":1,\"z\":2,\"\\u0062\":3,\"\":4,\"B\":5}", "{\"\":4,\"B\":5,\"b\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"\n":1,"\"":2,"\u0001":3})", R"({"\u0001":3,"\n":1,"\"":2})"},
      // Numbers and strings as the writer spells them.
      {R"([1E2,-0,-0.0,0.10,1e-400,1e400,-1e400,18446744073709551615,18446744073709551616,-9223372036854775809])",
       "[100.0,0,-0.0,0.1,0.0,1.7976931348623157e+308,-1.7976931348623157e+308,18446744073709551615,"
       "1.8446744073709552e+19,-9.223372036854776e+18]"},
      {R"(["\/\b\f\n\r\t\u00e9\u007f\u001f\\","\ud83d","\uD83D\uDE00"])",
       "[\"/\\b\\f\\n\\r\\t\xC3\xA9\x7F\\u001f\\\\\",\"" + fffd + "\",\"\xF0\x9F\x98\x80\"]"},
      {R"({"drop":1})", "{}"},
      {"\"text\"", "\"text\""},
      {"7", "7"},
      {"null", "null"},
      {nested(kMaxJsonDepth - 2, R"({"z":1,"drop":[],"a":{}})"), nested(kMaxJsonDepth - 2, R"({"a":{},"z":1})")},
  };
  for (const auto& c : cases) {
    auto out = rewrite_json(c.in, dropped);
    ASSERT_TRUE(out) << c.in << ": " << out.error().message();
    EXPECT_EQ(*out, c.out) << c.in;
    EXPECT_EQ(*out, dump_json(without_dropped(parse_json(c.in).value())).value()) << c.in;
  }
  // It fails where the reader fails, with its words.
  for (std::string bad : {"{\"a\":1,}"s, "[1]\0"s, nested(kMaxJsonDepth + 1), "{\"drop\":[1,}"s}) {
    auto out = rewrite_json(bad, dropped);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().message(), parse_json(bad).error().message());
  }
}

TEST(JsonWriter, WritesWhatTheReaderTookAndRefusesDeeperValues) {
  auto text = nested(kMaxJsonDepth - 1, R"({"a":"\ud83d"})");
  auto v = parse_json(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json(*v).value(), nested(kMaxJsonDepth - 1, "{\"a\":\"\xEF\xBF\xBD\"}"));

  // A value that did not come from the reader may nest deeper; writing it would
  // recurse once a level, so it is refused before any writing begins, as a returned
  // failure that a caller on any thread can handle.
  json deep = json::array();
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  auto written = dump_json(deep);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("128"), std::string::npos);
  json one_more = std::move(*v);
  one_more = json::object({{"wrapped", std::move(one_more)}});
  EXPECT_FALSE(dump_json(one_more));
  EXPECT_TRUE(dump_json(one_more["wrapped"]));
}

}  // namespace
}  // namespace quor_remote
