// The generic reading rules: how values are named in error texts, the value rules,
// records in object and array form, and tagged records.
#include "quor_remote/wire_read.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quor_remote/test_util.hpp"

namespace quor_remote::wire {
namespace {

using test_util::parse;

// The error text of a failed read, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(WireRead, ValueKindsAsErrorTextsNameThem) {
  struct Case {
    std::string json;
    std::string kind;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      // Outside both 64-bit ranges a number is a floating point.
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"2e0", "floating point `2.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `1e-7`"},
      {"1.25e22", "floating point `1.25e22`"},
      // The shortest digits, with an exponent only outside 0.0001 to 10^16.
      {"-1.5e-300", "floating point `-1.5e-300`"},
      {"1.7976931348623157e308", "floating point `1.7976931348623157e308`"},
      {"5e-324", "floating point `5e-324`"},
      {"0.0001", "floating point `0.0001`"},
      {"0.00009", "floating point `9e-5`"},
      {"9999999999999998.0", "floating point `9999999999999998.0`"},
      {"1e16", "floating point `1e16`"},
      {"10.0", "floating point `10.0`"},
      {"123.456", "floating point `123.456`"},
      {R"("abc")", R"(string "abc")"},
      {R"("")", R"(string "")"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("l1\nl2\tx\r")", R"(string "l1\nl2\tx\r")"},
      {R"("\u0000\u001b\u007f")", R"(string "\0\u{1b}\u{7f}")"},
      {R"("한글 é")", R"(string "한글 é")"},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
      {R"({"a":1})", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(parse(c.json)), c.kind) << c.json;
  // Values built in code rather than parsed: a signed type holding a positive number.
  EXPECT_EQ(kind(Json(std::int64_t{7})), "integer `7`");
}

TEST(WireRead, UnknownVariantListsOneTwoOrMoreNames) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", one).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", two).message(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x\"y", three).message(), "unknown variant `x\"y`, expected one of `a`, `b`, `c`");
}

TEST(WireRead, ScalarRules) {
  struct Case {
    std::string json;
    std::string text, boolean, u64, usize, u32, i64, f64;
  } cases[] = {
      {R"("s")", "ok", "invalid type: string \"s\", expected a boolean", "invalid type: string \"s\", expected u64",
       "invalid type: string \"s\", expected usize", "invalid type: string \"s\", expected u32",
       "invalid type: string \"s\", expected i64", "invalid type: string \"s\", expected f64"},
      {"null", "invalid type: null, expected a string", "invalid type: null, expected a boolean",
       "invalid type: null, expected u64", "invalid type: null, expected usize", "invalid type: null, expected u32",
       "invalid type: null, expected i64", "invalid type: null, expected f64"},
      {"true", "invalid type: boolean `true`, expected a string", "ok", "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected usize", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected f64"},
      {"0", "invalid type: integer `0`, expected a string", "invalid type: integer `0`, expected a boolean", "ok", "ok",
       "ok", "ok", "ok"},
      {"-1", "invalid type: integer `-1`, expected a string", "invalid type: integer `-1`, expected a boolean",
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected usize",
       "invalid value: integer `-1`, expected u32", "ok", "ok"},
      {"4294967295", "invalid type: integer `4294967295`, expected a string",
       "invalid type: integer `4294967295`, expected a boolean", "ok", "ok", "ok", "ok", "ok"},
      {"4294967296", "invalid type: integer `4294967296`, expected a string",
       "invalid type: integer `4294967296`, expected a boolean", "ok", "ok",
       "invalid value: integer `4294967296`, expected u32", "ok", "ok"},
      {"9223372036854775807", "invalid type: integer `9223372036854775807`, expected a string",
       "invalid type: integer `9223372036854775807`, expected a boolean", "ok", "ok",
       "invalid value: integer `9223372036854775807`, expected u32", "ok", "ok"},
      {"9223372036854775808", "invalid type: integer `9223372036854775808`, expected a string",
       "invalid type: integer `9223372036854775808`, expected a boolean", "ok", "ok",
       "invalid value: integer `9223372036854775808`, expected u32",
       "invalid value: integer `9223372036854775808`, expected i64", "ok"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected a string",
       "invalid type: floating point `1.8446744073709552e19`, expected a boolean",
       "invalid type: floating point `1.8446744073709552e19`, expected u64",
       "invalid type: floating point `1.8446744073709552e19`, expected usize",
       "invalid type: floating point `1.8446744073709552e19`, expected u32",
       "invalid type: floating point `1.8446744073709552e19`, expected i64", "ok"},
      {"2.0", "invalid type: floating point `2.0`, expected a string",
       "invalid type: floating point `2.0`, expected a boolean", "invalid type: floating point `2.0`, expected u64",
       "invalid type: floating point `2.0`, expected usize", "invalid type: floating point `2.0`, expected u32",
       "invalid type: floating point `2.0`, expected i64", "ok"},
      {"[1]", "invalid type: sequence, expected a string", "invalid type: sequence, expected a boolean",
       "invalid type: sequence, expected u64", "invalid type: sequence, expected usize",
       "invalid type: sequence, expected u32", "invalid type: sequence, expected i64",
       "invalid type: sequence, expected f64"},
      {"{}", "invalid type: map, expected a string", "invalid type: map, expected a boolean",
       "invalid type: map, expected u64", "invalid type: map, expected usize", "invalid type: map, expected u32",
       "invalid type: map, expected i64", "invalid type: map, expected f64"},
  };
  for (const auto& c : cases) {
    Json v = parse(c.json);
    EXPECT_EQ(outcome(text(v)), c.text) << c.json;
    EXPECT_EQ(outcome(boolean(v)), c.boolean) << c.json;
    EXPECT_EQ(outcome(u64(v)), c.u64) << c.json;
    EXPECT_EQ(outcome(usize(v)), c.usize) << c.json;
    EXPECT_EQ(outcome(u32(v)), c.u32) << c.json;
    EXPECT_EQ(outcome(i64(v)), c.i64) << c.json;
    EXPECT_EQ(outcome(f64(v)), c.f64) << c.json;
  }
}

TEST(WireRead, ScalarValuesReadBack) {
  EXPECT_EQ(*text(parse(R"("a\u0000b")")), std::string("a\0b", 3));
  EXPECT_EQ(*u64(parse("18446744073709551615")), 18446744073709551615ULL);
  EXPECT_EQ(*u32(parse("4294967295")), 4294967295U);
  EXPECT_EQ(*i64(parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*i64(parse("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(*f64(parse("7")), 7.0);
  EXPECT_EQ(*f64(parse("-2.5e-3")), -0.0025);
  EXPECT_FALSE(*boolean(parse("false")));
  EXPECT_EQ(raw(parse(R"({"b":[1,null]})"))->get(), parse(R"({"b":[1,null]})"));
}

TEST(WireRead, CompositeRules) {
  auto strings = list(text);
  EXPECT_EQ(*strings(parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(strings(parse("[]"))->empty());
  EXPECT_EQ(outcome(strings(parse(R"("a")"))), "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(outcome(strings(parse("null"))), "invalid type: null, expected a sequence");
  EXPECT_EQ(outcome(strings(parse(R"(["a",7,null])"))), "invalid type: integer `7`, expected a string");

  auto span = pair(u32, u32);
  EXPECT_EQ(*span(parse("[0,1]")), (std::pair<std::uint32_t, std::uint32_t>(0, 1)));
  EXPECT_EQ(outcome(span(parse("0"))), "invalid type: integer `0`, expected a tuple of size 2");
  EXPECT_EQ(outcome(span(parse("[]"))), "invalid length 0, expected a tuple of size 2");
  EXPECT_EQ(outcome(span(parse("[0]"))), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(outcome(span(parse("[0,1,2]"))), "invalid length 3, expected 2 elements in sequence");
  // Elements are read before the length is judged.
  EXPECT_EQ(outcome(span(parse("[-1]"))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome(span(parse("[0,1.5,2]"))), "invalid type: floating point `1.5`, expected u32");

  auto maybe = optional(text);
  EXPECT_EQ(*maybe(parse("null")), std::nullopt);
  EXPECT_EQ(*maybe(parse(R"("x")")), "x");
  EXPECT_EQ(outcome(maybe(parse("5"))), "invalid type: integer `5`, expected a string");
}

enum class Color { Red, Green, Blue };
constexpr std::string_view kColors[] = {"red", "green", "blue"};
constexpr std::string_view kTwo[] = {"on", "off"};

TEST(WireRead, PlainChoice) {
  struct Case {
    std::string json;
    std::string result;  // a name, or the error text
  } cases[] = {
      {R"("green")", "green"},
      {R"({"blue":null})", "blue"},
      {R"({"blue":{}})", "blue"},
      {R"("Green")", "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {R"({"pink":null})", "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"({"pink":1})", "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"({"red":1})", "invalid type: integer `1`, expected unit"},
      {R"({"red":[]})", "invalid type: sequence, expected unit"},
      {R"({"red":{"a":1}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"red":null,"blue":null})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["red"])", "invalid type: sequence, expected string or map"},
  };
  auto color = choice_of<Color>(kColors);
  for (const auto& c : cases) {
    auto r = color(parse(c.json));
    EXPECT_EQ(r ? std::string(kColors[static_cast<int>(*r)]) : r.error().message(), c.result) << c.json;
  }
  EXPECT_EQ(outcome(choice(parse(R"("x")"), kTwo)), "unknown variant `x`, expected `on` or `off`");
}

// A small record with every kind of presence, in the shape of the protocol's own.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  bool flag = true;
  std::vector<std::string> tags;

  friend bool operator==(const Sample&, const Sample&) = default;
};

Result<Sample> read_sample(const Fields& fields) {
  return record<Sample>(fields, structure("Sample"), req("name", &Sample::name, text),
                        opt("note", &Sample::note, text), req("count", &Sample::count, u32),
                        def("flag", &Sample::flag, boolean), def("tags", &Sample::tags, list(text)));
}

TEST(WireRead, RecordObjectForm) {
  struct Case {
    std::string json;
    std::string result;
  } cases[] = {
      {R"({"name":"a","count":1})", "ok"},
      // Unknown keys are passed over whatever they hold; a repeated key keeps its last value.
      {R"({"name":"b","count":1,"zz":{"deep":[1,2]},"Name":5})", "ok"},
      {R"({"name":"x","name":"a","count":1})", "ok"},
      // The first missing required field in declared order, not key order.
      {R"({})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"count":1,"note":"n"})", "missing field `name`"},
      // A bad value is reported before any missing field, and the first bad value in key
      // order is the one reported.
      {R"({"note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"count":-1,"name":7})", "invalid value: integer `-1`, expected u32"},
      {R"({"tags":[1],"flag":null})", "invalid type: null, expected a boolean"},
      // Optional: null is none; defaulted: null is refused.
      {R"({"name":"a","count":1,"note":null})", "ok"},
      {R"({"name":"a","count":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {"7", "invalid type: integer `7`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_sample(parse(c.json))), c.result) << c.json;

  auto full = read_sample(parse(R"({"tags":["t"],"note":"n","flag":false,"count":3,"name":"a"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Sample{"a", "n", 3, false, {"t"}}));
  auto plain = read_sample(parse(R"({"count":3,"name":"a","note":null})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (Sample{"a", std::nullopt, 3, true, {}}));
}

TEST(WireRead, RecordArrayForm) {
  struct Case {
    std::string json;
    std::string result;
  } cases[] = {
      {R"(["a",null,1])", "ok"},
      {R"(["a","n",1,false,["t"]])", "ok"},
      {R"(["a","n",1,false])", "ok"},
      // An optional field without a default must still stand in the array.
      {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements"},
      {"[]", "invalid length 0, expected struct Sample with 5 elements"},
      {R"(["a",null])", "invalid length 2, expected struct Sample with 5 elements"},
      {R"(["a",null,1,true,[],9])", "invalid length 6, expected 5 elements in sequence"},
      // Elements are read in order before the count is judged.
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["a",null,1,true,[2],9])", "invalid type: integer `2`, expected a string"},
      {R"(["a",null,1,null])", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_sample(parse(c.json))), c.result) << c.json;
  EXPECT_EQ(*read_sample(parse(R"(["a","n",1,false])")), (Sample{"a", "n", 1, false, {}}));
}

struct One {
  std::string v;
};
struct Two {
  std::string a;
  std::uint64_t b = 0;
};

TEST(WireRead, ShapesNameThemselves) {
  auto one = [](const Json& v) { return record<One>(v, structure("One"), req("v", &One::v, text)); };
  EXPECT_EQ(outcome(one(parse("[]"))), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(outcome(one(parse(R"(["a","b"])"))), "invalid length 2, expected 1 element in sequence");
  auto two = [](const Json& v) {
    return record<Two>(v, structure("Two", Shape::Excess::Array), req("a", &Two::a, text),
                       def("b", &Two::b, u64));
  };
  EXPECT_EQ(outcome(two(parse(R"(["a",1,2])"))), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(two(parse(R"(["a"])"))->b, 0u);
  auto kind_of = [](const Json& v) {
    return record<One>(v, variant("Thing::One"), req("v", &One::v, text));
  };
  EXPECT_EQ(outcome(kind_of(parse("[]"))), "invalid length 0, expected struct variant Thing::One with 1 element");
}

constexpr std::string_view kKinds[] = {"stop", "one", "two"};
constexpr Tags kByPosition{"do", "Thing", kKinds, true};
constexpr Tags kByName{"action", "Act", kKinds, false};

// The kind's name and its fields as "field=value", or the error text.
std::string read_thing(const Json& v, const Tags& tags) {
  auto t = tagged(v, tags);
  if (!t) return t.error().message();
  switch (t->kind) {
    case 0: {
      auto u = unit(t->fields);
      return u ? "stop" : u.error().message();
    }
    case 1: {
      auto r = record<One>(t->fields, variant("Thing::One"), req("v", &One::v, text));
      return r ? "one v=" + r->v : r.error().message();
    }
    default: {
      auto r = record<Two>(t->fields, variant("Thing::Two"), req("a", &Two::a, text), req("b", &Two::b, u64));
      return r ? "two a=" + r->a + " b=" + std::to_string(r->b) : r.error().message();
    }
  }
}

TEST(WireRead, TaggedRecords) {
  struct Case {
    std::string json;
    std::string by_position, by_name;
  } cases[] = {
      {R"({"do":"stop"})", "stop", "missing field `action`"},
      {R"({"action":"stop","x":[1]})", "missing field `do`", "stop"},
      // The tag may stand anywhere; the other keys are the kind's fields.
      {R"({"v":"x","do":"one","action":"one"})", "one v=x", "one v=x"},
      {R"({"a":"x","b":2,"do":"two","z":1})", "two a=x b=2", "missing field `action`"},
      {R"({"do":"one"})", "missing field `v`", "missing field `action`"},
      {R"({"do":"Stop"})", "unknown variant `Stop`, expected one of `stop`, `one`, `two`", "missing field `action`"},
      // The tag is judged before any field.
      {R"({"do":"nine","v":5})", "unknown variant `nine`, expected one of `stop`, `one`, `two`",
       "missing field `action`"},
      {R"({"do":1,"v":"y"})", "one v=y", "missing field `action`"},
      {R"({"do":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3", "missing field `action`"},
      {R"({"do":-1})", "invalid type: integer `-1`, expected variant identifier", "missing field `action`"},
      {R"({"do":1.0})", "invalid type: floating point `1.0`, expected variant identifier", "missing field `action`"},
      {R"({"do":null})", "invalid type: null, expected variant identifier", "missing field `action`"},
      {R"({"action":2})", "missing field `do`", "invalid type: integer `2`, expected variant identifier"},
      // Array form: the tag first, then the fields in declared order.
      {R"(["stop"])", "stop", "stop"},
      {R"([0])", "stop", "invalid type: integer `0`, expected variant identifier"},
      {R"(["stop",1])", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence"},
      {R"(["two","x",3])", "two a=x b=3", "two a=x b=3"},
      {R"(["two","x"])", "invalid length 1, expected struct variant Thing::Two with 2 elements",
       "invalid length 1, expected struct variant Thing::Two with 2 elements"},
      {R"(["one","x","y"])", "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `do`", "missing field `action`"},
      {R"("stop")", "invalid type: string \"stop\", expected internally tagged enum Thing",
       "invalid type: string \"stop\", expected internally tagged enum Act"},
      {"null", "invalid type: null, expected internally tagged enum Thing",
       "invalid type: null, expected internally tagged enum Act"},
  };
  for (const auto& c : cases) {
    Json v = parse(c.json);
    EXPECT_EQ(read_thing(v, kByPosition), c.by_position) << c.json;
    EXPECT_EQ(read_thing(v, kByName), c.by_name) << c.json;
  }
}

TEST(WireRead, RawJsonIsAValue) {
  RawJson a(parse(R"({"x":[1,2]})"));
  RawJson b = a;
  EXPECT_EQ(a, b);
  RawJson c = std::move(b);
  EXPECT_EQ(c, a);
  EXPECT_TRUE(RawJson().get().is_null());
  c = RawJson();
  EXPECT_NE(c, a);
  EXPECT_EQ((*a)["x"][1], 2);
}

}  // namespace
}  // namespace quor_remote::wire
