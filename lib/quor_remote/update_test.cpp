// Reading of the release record that the self-update check receives.
#include "quor_remote/update.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "quor_remote/test_util.hpp"

namespace quor_remote::update {
namespace {

using test_util::parse;
using test_util::expect_reads;
using test_util::expect_refusals;

TEST(Release, ReadsObjectAndArrayForms) {
  const Release bare{"1.2.3", "x.dmg", 10, "ab", {}, 0};
  struct Case {
    std::string_view in;
    Release want;
  } cases[] = {
      {R"({"version": "1.2.3", "file": "x.dmg", "size": 10, "sha256": "ab"})", bare},
      {R"({"version": "1.2.3", "file": "x.dmg", "size": 10, "sha256": "ab", "changes": [],
           "notes": "ignored", "url": null})",
       bare},
      {R"(["1.2.3", "x.dmg", 10, "ab"])", bare},
      {R"(["1.2.3", "x.dmg", 10, "ab", []])", bare},
      {R"({"version": "2.0", "file": "q.dmg", "size": 18446744073709551615, "sha256": "ff", "busy_turns": 3,
           "changes": [{"kind": "feat", "text": "새 창"}, ["fix", "crash on start"]]})",
       {"2.0", "q.dmg", 18446744073709551615u, "ff", {{"feat", "새 창"}, {"fix", "crash on start"}}, 3}},
      {R"(["2.0", "q.dmg", 0, "", [["docs", "t"]], 7])", {"2.0", "q.dmg", 0, "", {{"docs", "t"}}, 7}},
  };
  expect_reads(read_release, cases);
}

TEST(Release, RefusesWithItsOwnTexts) {
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {"{}", "missing field `version`"},
      {R"({"version": "1"})", "missing field `file`"},
      {R"({"version": "1", "file": "x"})", "missing field `size`"},
      {R"({"version": "1", "file": "x", "size": 1})", "missing field `sha256`"},
      {R"({"version": "1", "file": "x", "size": 10, "sha256": "ab", "changes": null})",
       "invalid type: null, expected a sequence"},
      {R"({"version": "1", "file": "x", "size": 10, "sha256": "ab", "busy_turns": null})",
       "invalid type: null, expected u64"},
      {R"({"version": "1", "file": "x", "size": -1, "sha256": "ab"})", "invalid value: integer `-1`, expected u64"},
      {R"({"version": "1", "file": "x", "size": 10.0, "sha256": "ab"})",
       "invalid type: floating point `10.0`, expected u64"},
      {R"({"version": "1", "file": "x", "size": "10", "sha256": "ab"})", R"(invalid type: string "10", expected u64)"},
      {R"({"version": 1, "file": "x", "size": 1, "sha256": "ab"})", "invalid type: integer `1`, expected a string"},
      // a bad value is met during the walk, before missing fields are counted
      {R"({"size": -1})", "invalid value: integer `-1`, expected u64"},
      // "busy_turns" sorts before "changes"
      {R"({"changes": 5, "busy_turns": true})", "invalid type: boolean `true`, expected u64"},
      {R"(["1.2.3", "x.dmg", 10])", "invalid length 3, expected struct Release with 6 elements"},
      {"[]", "invalid length 0, expected struct Release with 6 elements"},
      {R"(["1", "x", 10, "ab", [], 0, null])", "invalid length 7, expected fewer elements in array"},
      {R"(["1", "x", 10, "ab", null])", "invalid type: null, expected a sequence"},
      {R"(["1", "x", -3, "ab"])", "invalid value: integer `-3`, expected u64"},
      {R"("1.2.3")", R"(invalid type: string "1.2.3", expected struct Release)"},
      {"null", "invalid type: null, expected struct Release"},
      {"false", "invalid type: boolean `false`, expected struct Release"},
      // the changes
      {R"(["1", "x", 1, "a", [{"kind": "fix"}]])", "missing field `text`"},
      {R"(["1", "x", 1, "a", [{"text": "t"}]])", "missing field `kind`"},
      {R"(["1", "x", 1, "a", [{}]])", "missing field `kind`"},
      {R"(["1", "x", 1, "a", [["fix"]]])", "invalid length 1, expected struct Change with 2 elements"},
      {R"(["1", "x", 1, "a", [["fix", "a", "b"]]])", "invalid length 3, expected fewer elements in array"},
      {R"(["1", "x", 1, "a", [5]])", "invalid type: integer `5`, expected struct Change"},
      {R"(["1", "x", 1, "a", [{"kind": "fix", "text": null}]])", "invalid type: null, expected a string"},
  };
  expect_refusals(read_release, cases);
}

TEST(Release, IntegerBeyondSixtyFourBitsIsAFloatingPoint) {
  auto got = read_release(parse(R"(["1", "x", 18446744073709551616, "a"])"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("invalid type: floating point `")) << got.error().text();
  EXPECT_TRUE(got.error().text().ends_with("`, expected u64")) << got.error().text();
}

TEST(Change, ReadsBothForms) {
  for (std::string_view in : {R"(["fix", "crash on start"])", R"({"text": "crash on start", "kind": "fix", "x": 1})"}) {
    auto got = read_change(parse(in));
    ASSERT_TRUE(got) << in << " -> " << got.error().text();
    EXPECT_EQ(*got, (Change{"fix", "crash on start"}));
  }
}

}  // namespace
}  // namespace quor_remote::update
