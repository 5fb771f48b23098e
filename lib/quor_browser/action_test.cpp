// Reading of browser actions: JSON in, action or exact error text out.
#include "quor_browser/action.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "quor_remote/test_util.hpp"

namespace quor_browser {
namespace {

using quor_remote::test_util::parse;
using quor_remote::test_util::expect_reads;
using quor_remote::test_util::expect_refusals;

using A = Action;

TEST(Action, ReadsEveryKindInBothForms) {
  struct Case {
    std::string_view in;
    Action want;
  } cases[] = {
      {R"({"action": "open", "url": " https://a.example/ "})", {A::Open{" https://a.example/ "}}},
      {R"(["open", "http://x"])", {A::Open{"http://x"}}},
      {R"({"action": "snapshot", "extra": 1})", {A::Snapshot{}}},
      {R"({"a": [1], "action": "snapshot"})", {A::Snapshot{}}},
      {R"(["snapshot"])", {A::Snapshot{}}},
      {R"({"action": "click", "ref": "e12"})", {A::Click{"e12"}}},
      {R"({"action": "click_xy", "x": 100, "y": 0})", {A::ClickXy{100.0, 0.0}}},
      // range is checked when the action runs, not when it is read
      {R"(["click_xy", 12.5, -3e2])", {A::ClickXy{12.5, -300.0}}},
      {R"({"action": "type", "ref": "e7", "text": "hi"})", {A::Type{"e7", "hi", false}}},
      {R"(["type", "e7", "hi"])", {A::Type{"e7", "hi", false}}},
      {R"(["type", "e7", "hi", true])", {A::Type{"e7", "hi", true}}},
      {R"({"submit": true, "text": "", "ref": "e1", "action": "type"})", {A::Type{"e1", "", true}}},
      {R"({"action": "select", "ref": "e2", "value": "Seoul"})", {A::Select{"e2", "Seoul"}}},
      {R"({"action": "key", "key": " PageDown "})", {A::Key{" PageDown "}}},
      {R"(["back"])", {A::Back{}}},
      {R"({"action": "screenshot"})", {A::Screenshot{}}},
      {R"({"action": "text", "text": 5})", {A::Text{}}},
      {R"({"action": "close"})", {A::Close{}}},
  };
  expect_reads(read_action, cases);
}

TEST(Action, RefusesWithTheReadingTexts) {
  constexpr std::string_view kNames =
      "expected one of `open`, `snapshot`, `click`, `click_xy`, `type`, `select`, `key`, `back`, `screenshot`, "
      "`text`, `close`";
  struct Case {
    std::string_view in;
    std::string err;
  } cases[] = {
      {"{}", "missing field `action`"},
      {"[]", "missing field `action`"},
      {R"({"url": "http://x"})", "missing field `action`"},
      // names only: a position is refused like any other non-name
      {R"({"action": 0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"action": 2})", "invalid type: integer `2`, expected variant identifier"},
      {R"([0])", "invalid type: integer `0`, expected variant identifier"},
      {R"({"action": null})", "invalid type: null, expected variant identifier"},
      {R"({"action": "zoom"})", "unknown variant `zoom`, " + std::string(kNames)},
      {R"({"action": "Open"})", "unknown variant `Open`, " + std::string(kNames)},
      {R"(["open "])", "unknown variant `open `, " + std::string(kNames)},
      {R"("open")", R"(invalid type: string "open", expected internally tagged enum Action)"},
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum Action"},
      {"null", "invalid type: null, expected internally tagged enum Action"},
      // array form lengths
      {R"(["back", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["open"])", "invalid length 0, expected struct variant Action::Open with 1 element"},
      {R"(["open", "u", 1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["click_xy", 1])", "invalid length 1, expected struct variant Action::ClickXy with 2 elements"},
      {R"(["type", "e7"])", "invalid length 1, expected struct variant Action::Type with 3 elements"},
      {R"(["type", "e7", "hi", true, 1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["select", "e1"])", "invalid length 1, expected struct variant Action::Select with 2 elements"},
      {R"(["key"])", "invalid length 0, expected struct variant Action::Key with 1 element"},
      // missing fields
      {R"({"action": "open"})", "missing field `url`"},
      {R"({"action": "click"})", "missing field `ref`"},
      {R"({"action": "click_xy", "y": 1})", "missing field `x`"},
      {R"({"action": "click_xy", "x": 1})", "missing field `y`"},
      {R"({"action": "type", "ref": "e7"})", "missing field `text`"},
      {R"({"action": "type", "text": "hi"})", "missing field `ref`"},
      {R"({"action": "select", "ref": "e1"})", "missing field `value`"},
      {R"({"action": "key"})", "missing field `key`"},
      // bad values
      {R"({"action": "click_xy", "x": "10", "y": 1})", R"(invalid type: string "10", expected f64)"},
      {R"({"action": "click_xy", "x": 1, "y": null})", "invalid type: null, expected f64"},
      {R"({"action": "type", "ref": "e7", "text": "hi", "submit": null})", "invalid type: null, expected a boolean"},
      {R"(["type", "e7", "hi", "yes"])", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"action": "open", "url": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"action": "click", "ref": 12})", "invalid type: integer `12`, expected a string"},
  };
  expect_refusals(read_action, cases);
}

TEST(Action, PageActingKinds) {
  struct Case {
    Action action;
    std::string_view name;
    bool acts;
  } cases[] = {
      {{A::Open{}}, "open", false},
      {{A::Snapshot{}}, "snapshot", false},
      {{A::Click{}}, "click", true},
      {{A::ClickXy{}}, "click_xy", true},
      {{A::Type{}}, "type", true},
      {{A::Select{}}, "select", true},
      {{A::Key{}}, "key", true},
      {{A::Back{}}, "back", false},
      {{A::Screenshot{}}, "screenshot", false},
      {{A::Text{}}, "text", false},
      {{A::Close{}}, "close", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.action.name(), c.name);
    EXPECT_EQ(c.action.acts_on_page(), c.acts) << c.name;
  }
}

}  // namespace
}  // namespace quor_browser
