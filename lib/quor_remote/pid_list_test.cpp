// Process-id lists of the Windows kill commands.
#include <gtest/gtest.h>

#include "quor_remote/pid_list.hpp"

namespace quor_remote {
namespace {

TEST(PidList, ReadsCommaSeparatedIds) {
  using Ids = std::vector<std::uint32_t>;
  struct Row {
    std::string text;
    std::optional<Ids> want;
  } rows[] = {
      {"4242", Ids{4242}},
      {"+7", Ids{7}},
      {"12,34", Ids{12, 34}},
      {"2,4294967295", Ids{2, 4294967295u}},
      {"007", Ids{7}},
      {"-7", std::nullopt},
      {"0", std::nullopt},
      {"1", std::nullopt},
      {"1,5", std::nullopt},
      {"99999999999", std::nullopt},
      {"4294967296", std::nullopt},
      {"12, 34", std::nullopt},
      {"12,,34", std::nullopt},
      {"12,", std::nullopt},
      {"12,x", std::nullopt},
      {"++7", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(pid_list(r.text), r.want) << r.text;
}

TEST(PidList, StepsPieceByPiece) {
  auto first = pid_list_step("12,x");
  EXPECT_EQ(first.pid, 12u);
  ASSERT_TRUE(first.rest);
  EXPECT_EQ(*first.rest, "x");
  auto second = pid_list_step(*first.rest);
  EXPECT_FALSE(second.pid);
  EXPECT_FALSE(second.rest);
}

}  // namespace
}  // namespace quor_remote
