// Reading of command rules, permission rules and permission sets.
#include "quor_remote/perm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "quor_remote/test_util.hpp"
#include "quor_remote/rule.hpp"

namespace quor_remote {
namespace {

using test_util::parse;
using test_util::expect_reads;
using test_util::expect_refusals;

TEST(Rule, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view in;
    Rule want;
  } cases[] = {
      {R"({"tokens": ["git", "status"], "prefix": true})", {{"git", "status"}, true}},
      {R"([["git", "status"], true])", {{"git", "status"}, true}},
      {R"({"prefix": false, "tokens": ["ls"], "note": "x"})", {{"ls"}, false}},
      {R"({"tokens": [], "prefix": false})", {{}, false}},  // readable, though it never matches
  };
  expect_reads(read_rule, cases);
}

TEST(Rule, RefusesWithTheReadingTexts) {
  expect_refusals(read_rule, {
      {R"({"tokens": ["git", "status"]})", "missing field `prefix`"},
      {R"({"prefix": true})", "missing field `tokens`"},
      {"{}", "missing field `tokens`"},
      {R"([["git"]])", "invalid length 1, expected struct Rule with 2 elements"},
      {"[]", "invalid length 0, expected struct Rule with 2 elements"},
      {R"([["git"], true, 1])", "invalid length 3, expected 2 elements in sequence"},
      {R"("git status")", R"(invalid type: string "git status", expected struct Rule)"},
      {"null", "invalid type: null, expected struct Rule"},
      {R"({"tokens": "git", "prefix": true})", R"(invalid type: string "git", expected a sequence)"},
      {R"({"tokens": ["git", 1], "prefix": true})", "invalid type: integer `1`, expected a string"},
      {R"({"tokens": [], "prefix": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"tokens": [], "prefix": null})", "invalid type: null, expected a boolean"},
  });
}

TEST(PermEffect, ReadsAsAPlainChoice) {
  using perm::Effect;
  struct Case {
    std::string_view in;
    Effect want;
  } cases[] = {
      {R"("allow")", Effect::Allow}, {R"("deny")", Effect::Deny},     {R"("ask")", Effect::Ask},
      {R"({"deny": null})", Effect::Deny}, {R"({"ask": {}})", Effect::Ask},
  };
  expect_reads(perm::read_effect, cases);
  expect_refusals(perm::read_effect, {
      {R"("Deny")", "unknown variant `Deny`, expected one of `allow`, `deny`, `ask`"},
      {R"("block")", "unknown variant `block`, expected one of `allow`, `deny`, `ask`"},
      {R"("")", "unknown variant ``, expected one of `allow`, `deny`, `ask`"},
      {R"({"block": null})", "unknown variant `block`, expected one of `allow`, `deny`, `ask`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"deny": null, "ask": null})", "invalid value: map, expected map with a single key"},
      {R"({"deny": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"deny": {"a": 1}})", "invalid type: map, expected unit"},
      {R"({"deny": []})", "invalid type: sequence, expected unit"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["deny"])", "invalid type: sequence, expected string or map"},
  });
}

TEST(PermEffect, NamesAndLabels) {
  using perm::Effect;
  EXPECT_EQ(Effect(Effect::Allow).label(), "허용");
  EXPECT_EQ(Effect(Effect::Deny).label(), "거부");
  EXPECT_EQ(Effect(Effect::Ask).label(), "확인");
  for (auto e : {Effect::Allow, Effect::Deny, Effect::Ask}) EXPECT_EQ(Effect::from_name(Effect(e).name()), e);
  EXPECT_EQ(Effect::from_name("Allow"), std::nullopt);
}

TEST(PermSet, ReadsObjectAndArrayForms) {
  using perm::Effect;
  using perm::PermRule;
  using perm::PermSet;
  const PermRule shell_git{"shell", "git *", Effect::Allow};
  const PermRule edit_deny{"edit", "src/**", Effect::Deny};
  struct Case {
    std::string_view in;
    PermSet want;
  } cases[] = {
      {"{}", {}},
      {R"({"rules": []})", {}},
      {"[]", {}},
      {R"({"rules": [{"action": "shell", "pattern": "git *", "effect": "allow"}],
           "saved": [["edit", "src/**", {"deny": null}]], "version": 3})",
       {{shell_git}, {edit_deny}}},
      {R"([[["shell", "git *", "allow"], {"effect": "deny", "pattern": "src/**", "action": "edit"}]])",
       {{shell_git, edit_deny}, {}}},
      {R"([[], [["shell", "git *", "allow"]]])", {{}, {shell_git}}},
      // a saved deny is kept as sent; what it means is the deciding step's business
      {R"({"saved": [{"action": "shell", "pattern": "rm *", "effect": "deny"}]})",
       {{}, {PermRule{"shell", "rm *", Effect::Deny}}}},
  };
  expect_reads(perm::read_perm_set, cases);
}

TEST(PermSet, RefusesWithTheReadingTexts) {
  expect_refusals(perm::read_perm_set, {
      {R"("x")", R"(invalid type: string "x", expected struct PermSet)"},
      {"null", "invalid type: null, expected struct PermSet"},
      {R"({"rules": null})", "invalid type: null, expected a sequence"},
      {R"({"saved": {}})", "invalid type: map, expected a sequence"},
      {"[[], [], []]", "invalid length 3, expected 2 elements in sequence"},
      {R"({"rules": [{"action": "shell", "pattern": "x", "effect": "block"}]})",
       "unknown variant `block`, expected one of `allow`, `deny`, `ask`"},
      {R"({"rules": [{"action": "shell", "pattern": "x"}]})", "missing field `effect`"},
      {R"({"rules": [{"action": "shell", "effect": "ask"}]})", "missing field `pattern`"},
      {R"({"rules": [{}]})", "missing field `action`"},
      {R"({"rules": [["shell", "x"]]})", "invalid length 2, expected struct PermRule with 3 elements"},
      {R"({"rules": [["shell", "x", "ask", 1]]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"rules": [5]})", "invalid type: integer `5`, expected struct PermRule"},
      {R"({"rules": [{"action": 1, "pattern": "x", "effect": "ask"}]})", "invalid type: integer `1`, expected a string"},
      // "rules" sorts before "saved": its fault is the one reported
      {R"({"saved": [7], "rules": [{"effect": "no"}]})", "unknown variant `no`, expected one of `allow`, `deny`, `ask`"},
  });
}

TEST(PermRule, ReadsDirectly) {
  auto r = perm::read_perm_rule(parse(R"(["read", "**/.env", {"ask": {}}])"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (perm::PermRule{"read", "**/.env", perm::Effect::Ask}));
  expect_refusals(perm::read_perm_rule, {
      {"true", "invalid type: boolean `true`, expected struct PermRule"},
      {R"({"action": "read", "pattern": "x", "effect": "Deny"})",
       "unknown variant `Deny`, expected one of `allow`, `deny`, `ask`"},
  });
}

}  // namespace
}  // namespace quor_remote
