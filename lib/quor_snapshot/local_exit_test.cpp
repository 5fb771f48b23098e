// A program that returns from main right after its first snapshot of the day: the
// store's upkeep has only just started, and the exit must not pull the libraries out
// from under it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/test_util.hpp"
#include "quor_sys/process.hpp"

namespace quor_snapshot {
namespace {

namespace fs = std::filesystem;

TEST(Exit, ReturningRightAfterTheFirstSnapshotIsClean) {
  testing::TempDir t;
  // Enough records and contents that the upkeep is still reading them at exit.
  const fs::path folder = t / "folder";
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 10; ++f) {
      testing::write(folder / ("d" + std::to_string(d)) / ("f" + std::to_string(f)),
                     std::string(static_cast<std::size_t>(100 + d * 10 + f), static_cast<char>('a' + f)));
    }
  }
  constexpr int kRuns = 200;
  constexpr int kAtOnce = 8;
  std::vector<std::string> failures;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<quor_sys::Child> batch;
    for (int i = first; i < first + kAtOnce && i < kRuns; ++i) {
      quor_sys::Options o;
      o.program = QUOR_EXIT_PROBE;
      o.args = {(t / ("root" + std::to_string(i))).string(), folder.string()};
      auto child = quor_sys::Child::start(o);
      ASSERT_TRUE(child) << child.error().message();
      batch.push_back(std::move(*child));
    }
    for (auto& child : batch) {
      quor_sys::Collect how;
      how.deadline = std::chrono::seconds(60);
      auto got = quor_sys::collect(child, how);
      std::string id = got.out.substr(0, got.out.find('\n'));
      if (got.status.exit_code() != 0 || !is_id(id)) {
        failures.push_back("exit " + std::to_string(got.status.exit_code().value_or(-1)) + ", signal " +
                           std::to_string(got.status.signal) + ": " + got.err.substr(0, 400));
      }
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns << " runs failed; the first: " << failures[0];
}

}  // namespace
}  // namespace quor_snapshot
