// The sync's request layer: readers of the server's items, the bodies of updates, and
// how answers are judged, against a loopback server where the network matters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/test_server.hpp"

namespace quor_runner::filesync {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(SyncItemReaderTest, TolerantReading) {
  EXPECT_EQ(item_from_json(json()), Item{});
  EXPECT_EQ(item_from_json(json::array()), Item{});
  auto item = item_from_json(json::parse(R"({"kind": "skill", "name": 3, "folder": "g", "body": "b",
      "files": [{"path": "a.py", "text": "x"}, {"text": "no path"}, {"path": "b.py"}, {"path": 1}, "junk"],
      "rev": 4294967297})"));
  EXPECT_EQ(item, (Item{"skill", "", "g", "", "b", {{"a.py", "x"}, {"b.py", ""}}, 1}));
  EXPECT_EQ(item_from_json(json{{"rev", -3}}).rev, -3);
  EXPECT_EQ(item_from_json(json{{"rev", 1.5}}).rev, 0);
  EXPECT_EQ(item_from_json(json{{"rev", 18446744073709551615ULL}}).rev, 0);  // beyond 64 signed bits
  EXPECT_EQ(file_from_json(json{{"path", "p"}, {"text", 5}}), (ItemFile{"p", ""}));
  EXPECT_EQ(file_from_json(json{{"text", "t"}}), std::nullopt);
}

// Which members each record needs: a whole item all its texts, its files and its
// revision; an element of the list of items no texts, and files for a skill alone; a
// created item its id as well.
TEST(SyncItemReaderTest, StrictReadingByRecord) {
  const json whole = json::parse(R"({"kind": "skill", "name": "s", "folder": "g", "description": "d", "body": "b",
      "files": [{"path": "a.py", "text": "x"}], "rev": 4, "id": 9})");
  const auto without = [&](json value, const char* key) {
    value.erase(key);
    return value;
  };
  const auto with = [&](json value, const char* key, json v) {
    value[key] = std::move(v);
    return value;
  };
  const json inst_entry = json{{"kind", "instruction"}, {"name", "a.md"}, {"folder", ""}, {"rev", 1}};
  struct Case {
    json value;
    Record record;
    bool taken;
  };
  const std::vector<Case> cases = {
      {whole, Record::kItem, true},
      {whole, Record::kCreated, true},
      {without(whole, "id"), Record::kItem, true},
      {without(whole, "id"), Record::kCreated, false},
      {with(whole, "id", 0), Record::kCreated, false},
      {without(without(whole, "body"), "description"), Record::kEntry, true},
      {inst_entry, Record::kEntry, true},
      {inst_entry, Record::kItem, false},
      {with(whole, "files", json::array({json{{"path", "a.py"}}})), Record::kEntry, true},
      {with(whole, "files", json::array({json{{"path", "a.py"}}})), Record::kItem, false},
      {with(whole, "kind", "note"), Record::kEntry, false},
      {with(whole, "name", ""), Record::kEntry, false},
      {with(whole, "rev", -1), Record::kItem, false},
      {with(whole, "rev", 4294967297), Record::kItem, false},
      {with(whole, "rev", 1.0), Record::kItem, false},
      {without(whole, "folder"), Record::kEntry, false},
      {without(whole, "files"), Record::kEntry, false},
      {json(), Record::kItem, false},
      {json::array(), Record::kEntry, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = read_item(cases[i].value, cases[i].record);
    EXPECT_EQ(got.has_value(), cases[i].taken) << (got ? "" : got.error().text());
    if (got) {
      EXPECT_EQ(*got, item_from_json(cases[i].value));
    }
  }
}

TEST(SyncUpdateBodyTest, ByPart) {
  EXPECT_EQ(update_body("", "text\n", nullptr), (json{{"body", "text\n"}}));
  EXPECT_EQ(update_body("SKILL.md", "no front matter\n", nullptr), (json{{"body", "no front matter"}}));
  EXPECT_EQ(update_body("SKILL.md", "---\nname: \"d\"\ndescription: ships\n---\n\nsteps\n", nullptr),
            (json{{"body", "steps"}, {"name", "d"}, {"description", "ships"}}));
  Item item{"skill", "d", "", "", "", {{"a.py", "A"}, {"b.py", "B"}}, 3};
  EXPECT_EQ(update_body("a.py", "new", &item),
            (json{{"files", {{{"path", "b.py"}, {"text", "B"}}, {{"path", "a.py"}, {"text", "new"}}}}}));
  EXPECT_EQ(update_body("c.py", "C", &item), (json{{"files",
                                                    {{{"path", "a.py"}, {"text", "A"}},
                                                     {{"path", "b.py"}, {"text", "B"}},
                                                     {{"path", "c.py"}, {"text", "C"}}}}}));
}

TEST(SyncServerErrorTest, Texts) {
  EXPECT_EQ(server_error(204, json()), std::nullopt);
  EXPECT_EQ(server_error(500, json{{"error", "망가짐"}}), "망가짐");
  EXPECT_EQ(server_error(500, json{{"error", ""}}), "서버가 오류로 답했습니다(응답 코드 500)");
  EXPECT_EQ(server_error(404, json()), "서버가 오류로 답했습니다(응답 코드 404)");
}

class SyncRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = client::Api::make(server.url(), std::nullopt, std::chrono::seconds(10));
    ASSERT_TRUE(made);
    api = std::make_unique<client::Api>(*made);
  }
  test::TestServer server;
  std::unique_ptr<client::Api> api;
};

TEST_F(SyncRequestTest, AnswersAsJudged) {
  const std::string item = "/api/namespaces/3/knowledge/9";
  server.can(item, {200, R"({"item": {"kind": "instruction", "name": "a.md", "folder": "", "description": "",
      "body": "x", "files": [], "rev": 2}})"});
  auto got = get_item(*api, 3, 9);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->rev, 2);
  EXPECT_EQ(server.last().method, "GET");
  EXPECT_EQ(server.last().header("Accept"), "application/json");

  // A write: compact JSON with sorted keys; 409 with the current revision is no error.
  server.can(item, {409, R"({"error": "stale", "detail": {"current_rev": 12}})"});
  auto put = put_item(*api, 3, 9, json{{"body", "b"}, {"base_rev", 7}});
  ASSERT_TRUE(put);
  EXPECT_EQ(std::get<Stale>(*put).current_rev, 12);
  EXPECT_EQ(server.last().body, R"({"base_rev":7,"body":"b"})");
  EXPECT_EQ(server.last().header("Content-Type"), "application/json");

  server.can(item, {409, R"({"detail": {"current_rev": "12"}})"});
  EXPECT_EQ(put_item(*api, 3, 9, json::object()).error().message(), "서버가 오류로 답했습니다(응답 코드 409)");
  server.can(item, {409, R"({"detail": {"current_rev": 4294967297}})"});
  EXPECT_FALSE(put_item(*api, 3, 9, json::object()));
  // A write answered by something other than the server took nothing.
  server.can(item, {200, "not json"});
  EXPECT_THAT(put_item(*api, 3, 9, json::object()).error().message(), HasSubstr("항목이 아닙니다"));
  server.can(item, {401, R"({"error": "server words"})"});
  EXPECT_EQ(get_item(*api, 3, 9).error().message(), "로그인이 끝났습니다. 다시 로그인하십시오");
  server.can(item, {500, R"({"error": "망가짐"})"});
  EXPECT_EQ(get_item(*api, 3, 9).error().message(), "망가짐");
  auto answer = request(*api, "DELETE", item, nullptr);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 500);
  EXPECT_EQ(server.last().body, "");
}

}  // namespace
}  // namespace quor_runner::filesync
