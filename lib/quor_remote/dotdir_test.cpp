#include "quor_remote/dotdir.hpp"

#include <gtest/gtest.h>

namespace quor_remote::dotdir {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(HeadLine, Keys) {
  for (std::string yes : {"---", "--- \t", "name: x", "name : x", "description:", "argument-hint: [file]",
                          "disable-model-invocation: true", "user-invocable: false", "paths: a", "mode: b"})
    EXPECT_TRUE(head_line(yes)) << yes;
  for (std::string no : {"names: x", "Name: x", " name: x", "model: x", "name", "name x", "mode", " ---x", "-- -"})
    EXPECT_FALSE(head_line(no)) << no;
}

TEST(Front, Grammar) {
  auto f = front("\xEF\xBB\xBF---\nname: skill\ndescription: Does things\n---\nbody\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->fields, (Fields{{"name", "skill"}, {"description", "Does things"}}));
  EXPECT_EQ(f->body, "body\n");
  EXPECT_EQ(front("---"), std::nullopt);
  EXPECT_EQ(front(" ---\nname: x\n---\n"), std::nullopt);
  EXPECT_EQ(front("---\nname: x\n"), std::nullopt);
  ASSERT_TRUE(front("--- \r\nname: x\r\n---"));
  EXPECT_EQ(front("--- \r\nname: x\r\n---")->fields, (Fields{{"name", "x"}}));
  EXPECT_EQ(front("---\n---")->body, "");
  EXPECT_EQ(front("---\n---\n")->fields, Fields{});
  // Folded and literal blocks.
  EXPECT_EQ(front("---\ndescription: >\n  first line\n  second line\n---\n")->fields,
            (Fields{{"description", "first line second line"}}));
  EXPECT_EQ(front("---\ndescription: |\n  first\n    inner\n  last\n\n---\n")->fields,
            (Fields{{"description", "first\n  inner\nlast"}}));
  EXPECT_EQ(front("---\nd: >\n  a\n\n  b\n---\n")->fields, (Fields{{"d", "a  b"}}));
  // Quotes.
  EXPECT_EQ(front("---\nname: 'it''s'\nq: \"a\\nb\\\"c\"\n---\n")->fields, (Fields{{"name", "it's"}, {"q", "a\nb\"c"}}));
  // Lists under an empty value, comments, repeated keys, lines without a colon.
  EXPECT_EQ(front("---\n# top comment\npaths:\n  - a\n  # inner\n  - b\nname: x\nname: y\nno colon\n---\n")->fields,
            (Fields{{"paths", "- a # inner - b"}, {"name", "x"}, {"name", "y"}}));
}

TEST(Unquote, Forms) {
  EXPECT_EQ(unquote("  plain  "), "plain");
  EXPECT_EQ(unquote("\"tab\\there\""), "tab\there");
  EXPECT_EQ(unquote("\"end\\\""), "end");
  EXPECT_EQ(unquote("\"\\한\""), "한");
  EXPECT_EQ(unquote("'a''b'''"), "a'b'");
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("'x\""), "'x\"");
}

TEST(MinIndent, Widths) {
  EXPECT_EQ(min_indent({"    a", "  b", "", "   "}, 8), 2u);
  EXPECT_EQ(min_indent({"x"}, 3), 0u);
  EXPECT_EQ(min_indent({}, 5), 5u);
}

}  // namespace
}  // namespace quor_remote::dotdir
