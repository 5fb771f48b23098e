// Tree records: the canonical text (its hash is the id) and the tolerant reader.
#include <gtest/gtest.h>

#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/marks.hpp"

namespace quor_snapshot::marks {
namespace {

constexpr char kH[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(TreeRecord, WritesCanonicalText) {
  struct Case {
    const char* what;
    Node node;
    std::string text;
  };
  Node file_node;
  file_node.e["a.txt"] = Entry::file(kH, 3, 5, 6, 0644);
  Node all;
  all.git = "g";
  all.worktree = "/w";
  all.e["l"] = Entry::link("../x");
  all.e["d"] = Entry::dir();
  all.e["s"] = Entry::skip(Why::big, 7, 8);
  all.e["o"] = Entry::opaque(Why::name);
  all.e[""] = Entry::opaque(Why::many);
  all.d["sub"] = kH;
  all.d["d"] = kH;  // a name may stand in both maps
  Node escapes;
  escapes.e[std::string("t\t\"q\x01/한\x7f\b\f\n\r\\")] = Entry::dir();
  Node empty_git;
  empty_git.git = "";
  Case cases[] = {
      {"nothing set", Node{}, "{}"},
      {"worktree only", Node{std::nullopt, "/w", {}, {}}, R"({"worktree":"/w"})"},
      {"file entry", file_node,
       std::string(R"({"e":{"a.txt":{"k":"file","h":")") + kH + R"(","s":3,"t":5,"c":6,"m":420}}})"},
      {"every kind", all,
       std::string(R"({"git":"g","worktree":"/w","e":{"":{"k":"opaque","w":"many"},"d":{"k":"dir"},)") +
           R"("l":{"k":"link","to":"../x"},"o":{"k":"opaque","w":"name"},"s":{"k":"skip","w":"big","s":7,"t":8}},)" +
           R"("d":{"d":")" + kH + R"(","sub":")" + kH + R"("}})"},
      {"escapes", escapes, "{\"e\":{\"t\\t\\\"q\\u0001/한\x7f\\b\\f\\n\\r\\\\\":{\"k\":\"dir\"}}}"},
      {"empty git is still written", empty_git, R"({"git":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_node(c.node), c.text) << c.what;
    auto back = read_node(c.text);
    ASSERT_TRUE(back) << c.what << ": " << back.error().text();
    EXPECT_EQ(*back, c.node) << c.what;
  }
}

TEST(TreeRecord, ReaderAcceptsOtherForms) {
  Entry file = Entry::file(kH, 3, 5, 6, 420);
  std::string h = kH;
  struct Case {
    std::string text;
    Node want;
  };
  Node with_file;
  with_file.e["a"] = file;
  Node with_skip;
  with_skip.e["a"] = Entry::skip(Why::repo, 1, 2);
  Node arr;
  arr.git = "g";
  arr.worktree = "w";
  Node dup_name;
  dup_name.e["a"] = Entry::opaque(Why::time);
  Node arr_entries = arr;
  arr_entries.e["a"] = Entry::dir();
  arr_entries.e["b"] = file;
  Case cases[] = {
      {R"({"e":{"a":{"h":")" + h + R"(","s":3,"t":5,"c":6,"m":420,"x":[1],"k":"file"}}})", with_file},
      {R"({"e":{"a":["file",")" + h + R"(",3,5,6,420]}})", with_file},
      {R"({"e":{"a":{"k":"skip","w":8,"s":1,"t":2}}})", with_skip},
      {R"({"git":null,"other":{"x":1}})", Node{}},
      {R"(["g","w"])", arr},
      {R"(["g","w",{"b":["file",")" + h + R"(",3,5,6,420],"a":{"k":"dir"}}])", arr_entries},
      {"[]", Node{}},
      {" {} \t\r\n", Node{}},
      {R"({"e":{"a":{"k":"dir"},"a":{"k":"opaque","w":"time"}}})", dup_name},
  };
  for (const auto& c : cases) {
    auto n = read_node(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().text();
    EXPECT_EQ(*n, c.want) << c.text;
  }
}

TEST(TreeRecord, ReaderRefusesBadRecords) {
  std::string h = kH;
  struct Case {
    std::string text;
    std::string message;  // empty: any failure
  };
  Case cases[] = {
      {R"({"e":{"a":{"k":"file","h":")" + h + R"(","s":3,"t":5,"c":6}}})", "missing field `m`"},
      {R"({"e":{"a":{"k":"skip","w":"big","s":-1,"t":2}}})", ""},
      {R"({"e":{"a":{"w":"big"}}})", "missing field `k`"},
      {R"({"e":{"a":{"k":"dir","k":"dir"}}})", "duplicate field `k`"},
      {R"({"e":{"a":{"k":"link","to":"x","to":"y"}}})", "duplicate field `to`"},
      {R"({"git":"a","git":"b"})", "duplicate field `git`"},
      {R"({"e":{"a":{"k":"nope"}}})", ""},
      {R"({"e":{"a":{"k":"opaque","w":10}}})", ""},
      {R"({"e":{"a":{"k":"opaque","w":"Big"}}})", ""},
      {R"({"e":{"a":{"k":"file","h":"x","s":1.5,"t":5,"c":6,"m":1}}})", ""},
      {R"({"e":{"a":{"k":"file","h":"x","s":1,"t":5,"c":6,"m":4294967296}}})", ""},
      {R"({"e":{"a":{"k":"file","h":"x","s":18446744073709551616,"t":5,"c":6,"m":1}}})", ""},
      {R"({"d":{"a":1}})", ""},
      {R"({"worktree":null})", ""},
      {R"({} x)", ""},
      {R"("x")", ""},
      {R"([1,2,3,4,5])", ""},
      {R"({"e":{"a":["link"]}})", ""},
      {R"({"e":{"a":{"k":"dir"},"b":1}})", "invalid type: integer `1`, expected internally tagged enum Entry"},
      {R"(["g","w",{"a":{"k":"dir"},"b":{"k":"file"}}])", "missing field `h`"},
      {std::string(200, '[') + std::string(200, ']'), ""},
      {"{\"worktree\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    auto n = read_node(c.text);
    ASSERT_FALSE(n) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(n.error().message(), c.message) << c.text;
    }
  }
}

TEST(TreeRecord, WhyWordsInOrder) {
  const char* words[] = {"secret", "big", "quota", "time", "many", "unreadable", "ignored", "folder", "repo", "name"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(why_word(static_cast<Why>(i)), words[i]);
    auto by_pos = read_node(R"({"e":{"a":{"k":"opaque","w":)" + std::to_string(i) + "}}}");
    ASSERT_TRUE(by_pos);
    EXPECT_EQ(by_pos->e.at("a").w, static_cast<Why>(i));
  }
}

}  // namespace
}  // namespace quor_snapshot::marks
