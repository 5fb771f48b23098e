#pragma once
// A folder inside a real git repository made by the test, opened in git mode, for the
// query and undo tests. The user's own ".git" is summed when the fixture is opened, so
// a test can prove at its end that nothing of it changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_snapshot/git_test_util.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/query_fixture.hpp"

namespace quor_snapshot::testing {

struct GitFixture : Repo {
  local::Local l;
  std::string git_before;

  // Opens the folder (the top, or a folder below it) in git mode.
  void open(std::string_view sub = "") {
    l = local::Local::open(root, sub.empty() ? top : top / std::string(sub), {});
    ASSERT_TRUE(l.git);
    // A fresh daily marker keeps the upkeep thread out of the test.
    ASSERT_TRUE(l.git->init_store());
    write(l.git->store / "quor" / "tended", "0");
    git_before = git_sum();
  }
  std::string track() const {
    auto id = l.track();
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
  std::vector<std::string> files(const std::string& a, const std::string& b) const {
    auto r = l.files(a, b);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<std::string>{};
  }
  std::vector<quor_remote::FileDiff> diff(const std::string& a, const std::string& b,
                                          const std::vector<std::string>& paths) const {
    auto r = l.diff(a, b, paths);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<quor_remote::FileDiff>{};
  }
  // The user's repository is exactly as it was when the fixture was opened.
  void expect_git_untouched() const { EXPECT_EQ(git_sum(), git_before); }
};

}  // namespace quor_snapshot::testing
