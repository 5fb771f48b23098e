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

namespace quor_remote::update {
namespace {

TEST(Version, OrderOfTheRunningVersionAgainstCandidates) {
  struct Case {
    std::string_view current, candidate;
    bool newer;
  };
  const Case cases[] = {
      {"0.9.8", "0.9.10", true},      {"0.9.8", "0.9.8", false},    {"0.9.8", "0.9.8-beta", false},
      {"0.9.8", "1.x", false},        {"0.9.8", "  v1.0 ", true},   {"0.9.8-beta", "0.9.8", true},
      {"1.2.0.0", "v1.2", false},     {"1.2", "1.2.0.0", false},    {"1.2.0", "1.2.0-rc1", false},
      {"1.2.0-rc1", "1.2.0", true},   {"1.2.3", "1.2.3+build5", false}, {"1.2.3+build5", "1.2.4", true},
      {"0.1", "1.2.3.4.5", false},    {"1.2.3.4.5", "0.1", false},  {"0.9.8", "", false},
      {"0.9.8", "1..0", false},       {"0.9.8", "V1.0", false},     {"0.9.8", "vv1.0", true},
      {"0.9.8", "99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.current, c.candidate), c.newer) << c.current << " < " << c.candidate;
}

TEST(Release, UsableOnlyWithDigestSizeAndNameInBounds) {
  const std::string hex(64, 'a');
  struct Case {
    std::string sha;
    std::uint64_t size;
    std::string file;
    std::optional<std::string> why;
  };
  const std::string sha_text =
      "서버가 SHA-256 값을 제공하지 않았거나 서버 폴더의 해시 목록과 파일이 일치하지 않아 업데이트하지 않았습니다. "
      "관리자에게 문의하십시오.";
  const std::string name_text = "서버가 알려 준 파일 이름을 쓸 수 없습니다.";
  const Case cases[] = {
      {hex, 5, "quor-desktop-linux-x86_64.tar.gz", std::nullopt},
      {std::string(64, 'F'), 5, "quor-", std::nullopt},
      {hex, 209'715'200, "quor-a", std::nullopt},
      {hex, 0, "quor-a", "서버가 알려 준 파일 크기(0 바이트)가 받을 수 있는 범위 밖입니다."},
      {hex, 209'715'201, "quor-a", "서버가 알려 준 파일 크기(209715201 바이트)가 받을 수 있는 범위 밖입니다."},
      {std::string(63, 'a'), 5, "quor-a", sha_text},
      {std::string(65, 'a'), 5, "quor-a", sha_text},
      {std::string(63, 'a') + "g", 5, "quor-a", sha_text},
      {hex, 5, "quor-../x", name_text},
      {hex, 5, "quor-a/b", name_text},
      {hex, 5, "desktop.dmg", name_text},
      {hex, 5, "quor", name_text},
  };
  for (const auto& c : cases) {
    Release r{"1.0", c.file, c.size, c.sha, {}, 0};
    EXPECT_EQ(r.usable(), c.why) << c.file << " " << c.size << " " << c.sha;
  }
}

TEST(Release, FileNamesForEachComputer) {
  using V = std::vector<std::string>;
  EXPECT_EQ(file_for(true, "macos", "aarch64", false),
            (V{"quor-desktop-macos-universal.dmg", "quor-desktop-macos-arm64.dmg"}));
  EXPECT_EQ(file_for(true, "linux", "amd64", true), (V{"quor-desktop-linux-x86_64.deb"}));
  EXPECT_EQ(file_for(true, "linux", "arm64", false), (V{"quor-desktop-linux-arm64.tar.gz"}));
  EXPECT_EQ(file_for(true, "windows", "x86_64", false),
            (V{"quor-desktop-windows-x86_64.exe", "quor-desktop-windows-x86_64.zip"}));
  EXPECT_EQ(file_for(true, "windows", "arm64", false), V{});
  EXPECT_EQ(file_for(false, "linux", "x86_64", true), (V{"quor-linux-x86_64.tar.gz"}));
  EXPECT_EQ(file_for(false, "windows", "amd64", false), (V{"quor-windows-x86_64.zip"}));
  EXPECT_EQ(file_for(true, "linux", "riscv64", false), V{});
  EXPECT_EQ(file_for(false, "freebsd", "x86_64", false), V{});
}

TEST(Release, NotesListEightThenACount) {
  Release r;
  EXPECT_EQ(change_items(r), std::vector<std::string>{"서버에 변경 내역이 없습니다"});
  for (int i = 0; i < 10; ++i) r.changes.push_back({i == 0 ? "fix" : i == 1 ? "feat" : "docs", std::to_string(i)});
  auto items = change_items(r);
  ASSERT_EQ(items.size(), 9U);
  EXPECT_EQ(items[0], "고침: 0");
  EXPECT_EQ(items[1], "새 기능: 1");
  EXPECT_EQ(items[2], "바뀐 점: 2");
  EXPECT_EQ(items[8], "그 밖 2개 더");
}

TEST(Release, BusyTextJoinsThePartsPresent) {
  EXPECT_EQ(busy_text(0, 0), std::nullopt);
  EXPECT_EQ(busy_text(2, 1), "이 앱이 연 로컬 폴더에서 진행 중인 대화 2개, 이 앱이 실행 중인 명령 1개");
  EXPECT_EQ(busy_text(0, 3), "이 앱이 실행 중인 명령 3개");
  EXPECT_EQ(not_listed_line(std::nullopt), "서버의 다운로드 목록에 이 컴퓨터용 파일이 없습니다.");
  EXPECT_EQ(failed_line("x"), "업데이트하지 못했습니다: x 지금 버전을 그대로 씁니다.");
}

}  // namespace
}  // namespace quor_remote::update
