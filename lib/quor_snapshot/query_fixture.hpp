#pragma once
// A plain folder with its own snapshot root, for the query and undo tests.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "quor_remote/reply.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/marks.hpp"
#include "quor_snapshot/test_util.hpp"

namespace quor_remote {

// Readable failure messages for the records the queries and undo give.
inline void PrintTo(const FileDiff& d, std::ostream* os) {
  *os << "{" << d.file << " " << d.status << " +" << d.additions << " -" << d.deletions << (d.binary ? " binary" : "")
      << "}";
}
inline void PrintTo(const Lost& l, std::ostream* os) { *os << "{" << l.file << " " << l.why << "}"; }
inline void PrintTo(const UndoReport& r, std::ostream* os) {
  *os << "{conflicts " << ::testing::PrintToString(r.conflicts) << ", locked " << ::testing::PrintToString(r.locked)
      << ", lost " << ::testing::PrintToString(r.lost) << " of " << r.lost_total << ", failed "
      << ::testing::PrintToString(r.failed) << "}";
}

}  // namespace quor_remote

namespace quor_snapshot::testing {

using local::Local;
using marks::Entry;

inline constexpr char kExpired[] = "보관 기간이 지났거나 삭제된 기록입니다";

struct Fixture {
  TempDir t;
  fs::path folder = t / "folder";
  fs::path root = t / "snapshots";
  Local l;
  Fixture() {
    fs::create_directories(folder);
    l = Local::open(root, folder, {});
    testing::write(store_dir(l) / "tended", "0");  // no upkeep thread beside the test
  }
  std::string track() {
    auto id = l.track();
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
  // A record put straight into the folder's store.
  std::string put(std::map<std::string, Entry> entries, std::string worktree = {}) {
    marks::Manifest m;
    m.worktree = worktree.empty() ? l.folder.string() : worktree;
    m.entries = tree_of(entries);
    auto id = marks::Store{store_dir(l)}.put(m);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
  std::vector<std::string> files(const std::string& a, const std::string& b) {
    auto r = l.files(a, b);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<std::string>{};
  }
  std::vector<quor_remote::FileDiff> diff(const std::string& a, const std::string& b, std::vector<std::string> paths) {
    auto r = l.diff(a, b, paths);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<quor_remote::FileDiff>{};
  }
};

}  // namespace quor_snapshot::testing
