// The omission marker, the patch budget and the background part of a command result.
#include "quor_remote/clip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quor_remote/changes.hpp"
#include "quor_remote/reply.hpp"

namespace quor_remote {
namespace {

TEST(Clip, MarkerCountsTheBytesLeftOut) {
  EXPECT_EQ(clip::marker(1), "\n... (가운데 1바이트 생략) ...\n");
  EXPECT_EQ(clip::marker(5000), "\n... (가운데 5000바이트 생략) ...\n");
  EXPECT_EQ(clip::marker(18446744073709551615u), "\n... (가운데 18446744073709551615바이트 생략) ...\n");
}

TEST(Changes, ClipPatchAtLineAndCharacterBoundaries) {
  constexpr std::size_t kBudget = changes::kPatchBudget;
  ASSERT_EQ(kBudget, 262144u);

  auto [empty, empty_cut] = changes::clip_patch("");
  EXPECT_EQ(empty, "");
  EXPECT_FALSE(empty_cut);

  const std::string fits(kBudget, 'a');
  auto [whole, whole_cut] = changes::clip_patch(fits);
  EXPECT_EQ(whole, fits);
  EXPECT_FALSE(whole_cut);

  // One byte over, with the only line feed at byte 10: the first line survives.
  std::string over(kBudget + 1, 'a');
  over[10] = '\n';
  auto [line, line_cut] = changes::clip_patch(over);
  EXPECT_EQ(line, over.substr(0, 11));
  EXPECT_TRUE(line_cut);

  // No line feed, a three-byte character on bytes 262143 to 262145: the cut moves
  // back before it instead of splitting it.
  std::string wide(300000, 'b');
  wide.replace(kBudget - 1, 3, "가");
  auto [head, head_cut] = changes::clip_patch(wide);
  EXPECT_EQ(head.size(), kBudget - 1);
  EXPECT_EQ(head, wide.substr(0, kBudget - 1));
  EXPECT_TRUE(head_cut);

  // A character that ends exactly at the budget is kept whole.
  std::string exact(300000, 'c');
  exact.replace(kBudget - 3, 3, "가");
  EXPECT_EQ(changes::clip_patch(exact).first, exact.substr(0, kBudget));

  // A character across the budget in a line that began earlier: the cut goes back
  // to the end of the previous line, and a line feed right after the budget is not
  // looked at.
  std::string lines(300000, 'd');
  lines[1000] = '\n';
  lines.replace(kBudget - 2, 3, "가");
  lines[kBudget + 1] = '\n';
  EXPECT_EQ(changes::clip_patch(lines).first, lines.substr(0, 1001));
}

TEST(ExecOut, SetFinishedAndWithJob) {
  const BgJob a{.id = 1, .running = false, .exit = 0};
  const BgJob b{.id = 2, .running = false, .exit = 1};
  const BgJob c{.id = 3, .running = true};

  ExecOut quiet;
  quiet.set_finished({});
  EXPECT_FALSE(quiet.bg.has_value());

  ExecOut one;
  one.set_finished({a});
  ASSERT_TRUE(one.bg.has_value());
  EXPECT_EQ(*one.bg, (BgOut{.job = std::nullopt, .finished = {a}}));

  // An empty list keeps what was there; a new list replaces it.
  one.set_finished({});
  EXPECT_EQ(one.bg->finished, std::vector<BgJob>{a});
  one.set_finished({b});
  EXPECT_EQ(one.bg->finished, std::vector<BgJob>{b});

  // with_job drops the finished jobs set earlier; set_finished afterwards keeps the job.
  ExecOut started = std::move(one).with_job(c);
  EXPECT_EQ(*started.bg, (BgOut{.job = c, .finished = {}}));
  started.set_finished({a, b});
  EXPECT_EQ(*started.bg, (BgOut{.job = c, .finished = {a, b}}));
}

}  // namespace
}  // namespace quor_remote
