// Reading of snapshot sub-actions and undo plans: JSON in, record or exact error text out.
#include "quor_remote/snap_act.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quor_remote/test_util.hpp"

namespace quor_remote {
namespace {

using test_util::parse;
using test_util::expect_reads;
using test_util::expect_refusals;

using S = SnapAct;

UndoPlan one_item_plan() { return UndoPlan{{"T0", "T1"}, {{0, 1}}, {UndoItem{"a.txt", 0, std::nullopt, std::nullopt}}}; }

TEST(SnapAct, ReadsEveryKindInBothForms) {
  struct Case {
    std::string_view in;
    SnapAct want;
  } cases[] = {
      {R"({"do": "track"})", {S::Track{}}},
      {R"({"do": "track", "x": 1, "from": [null]})", {S::Track{}}},  // a unit kind ignores every key
      {R"(["track"])", {S::Track{}}},
      {R"([0])", {S::Track{}}},
      {R"({"do": "files", "from": "a", "to": "b"})", {S::Files{"a", "b"}}},
      {R"({"do": 1, "from": "a", "to": "b"})", {S::Files{"a", "b"}}},
      {R"([1, "a", "b"])", {S::Files{"a", "b"}}},
      {R"({"to": "b", "from": "x", "do": "files", "from": "a"})", {S::Files{"a", "b"}}},  // last repeat wins
      {R"({"do": "diff", "from": "a", "to": "b", "paths": []})", {S::Diff{"a", "b", {}}}},
      {R"(["diff", "a", "b", ["src/x.c", "doc/"]])", {S::Diff{"a", "b", {"src/x.c", "doc/"}}}},
      {R"({"do": "patch", "from": "a", "to": "b", "path": "src/x.c", "trace": {"deep": [1, 2]}})",
       {S::Patch{"a", "b", "src/x.c"}}},
      {R"([3, "a", "b", "p"])", {S::Patch{"a", "b", "p"}}},
      {R"({"do": "restore", "files": [["src/a.txt", "T1"], ["b", "T2"]]})",
       {S::Restore{{{"src/a.txt", "T1"}, {"b", "T2"}}}}},
      {R"(["restore", []])", {S::Restore{}}},
      // "apply" sorts before the tag: fields met before "do" wait until the kind is known.
      {R"({"apply": true, "do": "undo", "overwrite": false,
           "plan": {"trees": ["T0", "T1"], "spans": [[0, 1]], "items": [{"file": "a.txt", "to": 0}]}})",
       {S::Undo{one_item_plan(), true, false}}},
      {R"([5, [["T0", "T1"], [[0, 1]], [["a.txt", 0]]], false, true])", {S::Undo{one_item_plan(), false, true}}},
  };
  expect_reads(read_snap_act, cases);
}

TEST(SnapAct, RefusesWithTheReadingTexts) {
  const std::string plan = R"({"trees": [], "spans": [], "items": []})";
  struct Case {
    std::string in;
    std::string_view err;
  } cases[] = {
      // the tag
      {"{}", "missing field `do`"},
      {"[]", "missing field `do`"},
      {R"({"from": "a", "to": "b"})", "missing field `do`"},
      {R"({"do": "Track"})",
       "unknown variant `Track`, expected one of `track`, `files`, `diff`, `patch`, `restore`, `undo`"},
      {R"(["trak"])", "unknown variant `trak`, expected one of `track`, `files`, `diff`, `patch`, `restore`, `undo`"},
      {R"({"do": 6})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"([6, "a"])", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"do": -1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"do": 1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"do": null})", "invalid type: null, expected variant identifier"},
      {R"({"do": ["track"]})", "invalid type: sequence, expected variant identifier"},
      {R"([null])", "invalid type: null, expected variant identifier"},
      // a bad tag is met before any buffered field is read
      {R"({"apply": null, "do": "nope"})",
       "unknown variant `nope`, expected one of `track`, `files`, `diff`, `patch`, `restore`, `undo`"},
      // neither object nor array
      {R"("track")", R"(invalid type: string "track", expected internally tagged enum SnapAct)"},
      {"5", "invalid type: integer `5`, expected internally tagged enum SnapAct"},
      {"null", "invalid type: null, expected internally tagged enum SnapAct"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum SnapAct"},
      // array form lengths
      {R"(["track", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"([0, 1, 2])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["files", "a"])", "invalid length 1, expected struct variant SnapAct::Files with 2 elements"},
      {R"(["files"])", "invalid length 0, expected struct variant SnapAct::Files with 2 elements"},
      {R"(["files", "a", "b", "c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["diff", "a", "b"])", "invalid length 2, expected struct variant SnapAct::Diff with 3 elements"},
      {R"(["patch", "a"])", "invalid length 1, expected struct variant SnapAct::Patch with 3 elements"},
      {R"(["restore"])", "invalid length 0, expected struct variant SnapAct::Restore with 1 element"},
      {R"(["restore", [], []])", "invalid length 2, expected 1 element in sequence"},
      {R"(["undo", [[], [], []]])", "invalid length 1, expected struct variant SnapAct::Undo with 3 elements"},
      {R"(["undo", {}])", "missing field `trees`"},  // the plan is read before the length is known
      // missing fields, first in declared order
      {R"({"do": "files"})", "missing field `from`"},
      {R"({"do": "files", "from": "a"})", "missing field `to`"},
      {R"({"do": "diff", "from": "a", "to": "b"})", "missing field `paths`"},
      {R"({"do": "patch", "from": "a", "to": "b"})", "missing field `path`"},
      {R"({"do": "restore"})", "missing field `files`"},
      {R"({"do": "undo", "apply": true, "overwrite": true})", "missing field `plan`"},
      {R"({"do": "undo", "plan": )" + plan + R"(, "overwrite": true})", "missing field `apply`"},
      {R"({"do": "undo", "plan": )" + plan + R"(, "apply": true})", "missing field `overwrite`"},
      // bad values, and a bad value before a missing one
      {R"({"do": "files", "from": 1, "to": 2})", "invalid type: integer `1`, expected a string"},
      {R"({"do": "files", "to": null})", "invalid type: null, expected a string"},
      {R"({"do": "diff", "from": "a", "to": "b", "paths": "src"})", R"(invalid type: string "src", expected a sequence)"},
      {R"({"do": "diff", "from": "a", "to": "b", "paths": null})", "invalid type: null, expected a sequence"},
      {R"({"do": "diff", "from": "a", "to": "b", "paths": ["x", 2]})", "invalid type: integer `2`, expected a string"},
      {R"({"do": "restore", "files": [0]})", "invalid type: integer `0`, expected a tuple of size 2"},
      {R"({"do": "restore", "files": [{"a": "T"}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"do": "restore", "files": [["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"do": "restore", "files": [[]]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"do": "restore", "files": [["a", "T", "x"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"do": "restore", "files": [["a", 1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"do": "undo", "plan": )" + plan + R"(, "apply": null, "overwrite": true})",
       "invalid type: null, expected a boolean"},
      {R"({"do": "undo", "plan": )" + plan + R"(, "apply": 1, "overwrite": true})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"do": "undo", "plan": "p", "apply": true, "overwrite": true})",
       R"(invalid type: string "p", expected struct UndoPlan)"},
      {R"({"do": "undo", "plan": {"trees": []}, "apply": true, "overwrite": true})", "missing field `spans`"},
  };
  expect_refusals(read_snap_act, cases);
}

TEST(UndoItem, OptionalPositionsMayBeLeftOffOrNull) {
  struct Case {
    std::string_view in;
    UndoItem want;
  } cases[] = {
      {R"({"file": "a.txt", "to": 0})", {"a.txt", 0, std::nullopt, std::nullopt}},
      {R"(["a.txt", 0])", {"a.txt", 0, std::nullopt, std::nullopt}},
      {R"(["a.txt", 0, null, null])", {"a.txt", 0, std::nullopt, std::nullopt}},
      {R"(["a.txt", 0, 2])", {"a.txt", 0, 2u, std::nullopt}},
      {R"(["dir/", 1, 2, 3])", {"dir/", 1, 2u, 3u}},
      {R"({"file": "a", "to": 4294967295, "expect": null, "since": 0})", {"a", 4294967295u, std::nullopt, 0u}},
      // positions are not checked against the plan's lists here
      {R"({"file": "a", "to": 7, "why": "x"})", {"a", 7, std::nullopt, std::nullopt}},
  };
  expect_reads(read_undo_item, cases);
}

TEST(UndoItem, RefusesWithTheReadingTexts) {
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {R"(["a.txt"])", "invalid length 1, expected struct UndoItem with 4 elements"},
      {"[]", "invalid length 0, expected struct UndoItem with 4 elements"},
      {R"(["a", 0, 1, 2, 3])", "invalid length 5, expected 4 elements in sequence"},
      {"{}", "missing field `file`"},
      {R"({"to": 0})", "missing field `file`"},
      {R"({"file": "a"})", "missing field `to`"},
      {R"({"file": "a", "to": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"file": "a", "to": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"file": "a", "to": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"file": "a", "to": "1"})", R"(invalid type: string "1", expected u32)"},
      {R"({"file": "a", "to": null})", "invalid type: null, expected u32"},
      {R"({"file": "a", "to": 0, "expect": -2})", "invalid value: integer `-2`, expected u32"},
      {R"({"file": "a", "to": 0, "since": true})", "invalid type: boolean `true`, expected u32"},
      {R"(["a", 0, 1.5])", "invalid type: floating point `1.5`, expected u32"},
      {R"({"file": 3, "to": 0})", "invalid type: integer `3`, expected a string"},
      {"7", "invalid type: integer `7`, expected struct UndoItem"},
      {R"("a.txt")", R"(invalid type: string "a.txt", expected struct UndoItem)"},
  };
  expect_refusals(read_undo_item, cases);
}

TEST(UndoPlan, ReadsObjectAndArrayForms) {
  UndoPlan want{{"T0", "T1", "T2", "T3"},
                {{0, 1}, {2, 3}},
                {UndoItem{"a", 0, 1u, 0u}, UndoItem{"b/", 2, std::nullopt, std::nullopt}}};
  for (std::string_view in : {
           R"({"trees": ["T0", "T1", "T2", "T3"], "spans": [[0, 1], [2, 3]],
               "items": [{"file": "a", "to": 0, "expect": 1, "since": 0}, ["b/", 2]]})",
           R"([["T0", "T1", "T2", "T3"], [[0, 1], [2, 3]], [["a", 0, 1, 0], {"to": 2, "file": "b/"}]])",
       }) {
    auto got = read_undo_plan(parse(in));
    ASSERT_TRUE(got) << in << " -> " << got.error().text();
    EXPECT_EQ(*got, want) << in;
  }
  auto empty = read_undo_plan(parse(R"({"items": [], "spans": [], "trees": []})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UndoPlan{});
}

TEST(UndoPlan, RefusesWithTheReadingTexts) {
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {"{}", "missing field `trees`"},
      {R"({"trees": []})", "missing field `spans`"},
      {R"({"trees": [], "spans": []})", "missing field `items`"},
      {R"({"trees": [], "spans": [[0, 1, 2]], "items": []})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"trees": [], "spans": [[0]], "items": []})", "invalid length 1, expected a tuple of size 2"},
      {R"({"trees": [], "spans": [0], "items": []})", "invalid type: integer `0`, expected a tuple of size 2"},
      {R"({"trees": [], "spans": [[0, -1]], "items": []})", "invalid value: integer `-1`, expected u32"},
      {R"({"trees": [], "spans": [[0, 1.0]], "items": []})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"trees": ["a", 1], "spans": [], "items": []})", "invalid type: integer `1`, expected a string"},
      {R"({"trees": [], "spans": [], "items": [{"file": "a", "to": 0}, {"file": "b"}]})", "missing field `to`"},
      {R"({"trees": [], "spans": [], "items": null})", "invalid type: null, expected a sequence"},
      // keys in ascending order: "items" is read before "trees"
      {R"({"trees": [1], "spans": [], "items": [5]})", "invalid type: integer `5`, expected struct UndoItem"},
      {R"([["T"], [[0, 0]]])", "invalid length 2, expected struct UndoPlan with 3 elements"},
      {R"([[], [], [], []])", "invalid length 4, expected 3 elements in sequence"},
      {"null", "invalid type: null, expected struct UndoPlan"},
  };
  expect_refusals(read_undo_plan, cases);
}

TEST(UndoPlan, RestoreNamesEachSnapshotOnceInOrderOfFirstUse) {
  auto plan = restore_plan({{"src/a.txt", "T1"}, {"src/b.txt", "T2"}, {"src/c.txt", "T1"}});
  EXPECT_EQ(plan, (UndoPlan{{"T1", "T2"},
                            {},
                            {UndoItem{"src/a.txt", 0, std::nullopt, std::nullopt},
                             UndoItem{"src/b.txt", 1, std::nullopt, std::nullopt},
                             UndoItem{"src/c.txt", 0, std::nullopt, std::nullopt}}}));
  EXPECT_EQ(restore_plan({}), UndoPlan{});
}

TEST(SnapAct, NamesFollowTheKind) {
  EXPECT_EQ((SnapAct{S::Track{}}).name(), "track");
  EXPECT_EQ((SnapAct{S::Restore{}}).name(), "restore");
  EXPECT_EQ((SnapAct{S::Undo{}}).name(), "undo");
}

}  // namespace
}  // namespace quor_remote
