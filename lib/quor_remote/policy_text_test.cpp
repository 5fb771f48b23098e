// Tests of the policy's small text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_remote/policy_text.hpp"

namespace quor_remote {
namespace {

using Words = std::vector<std::string>;

TEST(ShCommands, YieldsEveryTextsCommandsInOrderWithoutFor) {
  auto names = [](std::vector<std::string> texts) {
    Words out;
    for (const auto& c : protect::sh_commands(std::move(texts))) out.push_back(c.name);
    return out;
  };
  EXPECT_EQ(names({"for f in *; do rm $f; done", "ls > x"}), (Words{"rm", "ls"}));
  EXPECT_EQ(names({"", "a $(b)", "FOR x; fork"}), (Words{"b", "a", "fork"}));
  EXPECT_EQ(names({}), Words{});

  // Step by step, the walk ends and stays ended.
  protect::ShCommands walk{{"a; b", "c"}};
  EXPECT_EQ(protect::sh_commands_step(walk)->name, "a");
  EXPECT_EQ(protect::sh_commands_step(walk)->name, "b");
  EXPECT_EQ(protect::sh_commands_step(walk)->args, Words{});
  EXPECT_FALSE(protect::sh_commands_step(walk));
  EXPECT_FALSE(protect::sh_commands_step(walk));
}

TEST(PlainWords, SplitsAtWhiteSpaceAndDropsQuotes) {
  EXPECT_EQ(plain_words("sudo '' rm"), (Words{"sudo", "rm"}));
  EXPECT_EQ(plain_words(" \"a b\"\tc\u3000d\u2029e\u000B'f'g "), (Words{"a", "b", "c", "d", "e", "fg"}));
  EXPECT_EQ(plain_words("\u00A0 \n"), Words{});
  EXPECT_EQ(plain_words("\u200Bx"), Words{"\u200Bx"});
  EXPECT_EQ(strip_quotes("'a\"b'c"), "abc");
  EXPECT_EQ(strip_quotes("\u2018x\u2019"), "\u2018x\u2019");
}

TEST(NameChars, PrefixesAndFilters) {
  EXPECT_EQ(protect::name_chars("My Project_2-x!"), "MyProject_2-x");
  EXPECT_EQ(protect::name_chars("프로젝트-a"), "-a");
  EXPECT_EQ(protect::word_prefix("app_1.service"), "app_1");
  EXPECT_EQ(protect::word_prefix("-x"), "");
  EXPECT_EQ(protect::word_prefix("abcé"), "abc");
  EXPECT_EQ(ident_prefix("PID_FILE}/x"), "PID_FILE");
  EXPECT_EQ(project_name_chars("a.b c"), "abc");
}

}  // namespace
}  // namespace quor_remote
