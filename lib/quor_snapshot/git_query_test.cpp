// Queries over recorded trees, against real repositories.
#include <gtest/gtest.h>

#include "quor_snapshot/git.hpp"
#include "quor_snapshot/git_test_util.hpp"

namespace quor_snapshot {
namespace {

using quor_remote::FileDiff;
using testing::Repo;
using testing::sh;
namespace fs = std::filesystem;

// Two recordings of one repository: before and after the changes made in between.
struct Two : Repo {
  Snapshots s;
  std::string from, to;
  template <class F>
  void record(F change, std::string_view sub = "") {
    s = snaps(sub);
    auto a = s.track();
    ASSERT_TRUE(a) << a.error().text();
    change();
    auto b = s.track();
    ASSERT_TRUE(b) << b.error().text();
    from = *a;
    to = *b;
  }
};

FileDiff fd(std::string file, std::string status, std::uint64_t add, std::uint64_t del, bool binary = false) {
  FileDiff d;
  d.file = std::move(file);
  d.status = std::move(status);
  d.additions = add;
  d.deletions = del;
  d.binary = binary;
  return d;
}

TEST(GitDiff, StatusesCountsBinaryTypeChangesAndRenames) {
  Two r;
  r.put("mod.txt", "1\n2\n3\n");
  r.put("gone.txt", "g\n");
  r.put("bin.dat", std::string("\0\1\2", 3));
  r.put("typed", "file\n");
  r.put("old-name.txt", "moved\n");
  r.put(".env", "A=1\n");
  r.commit();
  const std::string before = r.git_sum();
  r.record([&] {
    r.put("mod.txt", "1\nTWO\n3\n4\n");
    fs::remove(r.top / "gone.txt");
    r.put("bin.dat", std::string("\0\1\3", 3));
    fs::remove(r.top / "typed");
    fs::create_symlink("mod.txt", r.top / "typed");
    fs::rename(r.top / "old-name.txt", r.top / "new-name.txt");
    r.put("added.txt", "a\n");
    r.put(".env", "A=2\n");
  });
  const std::vector<std::string> asked = {"mod.txt", "gone.txt",    "bin.dat",  "typed", "old-name.txt",
                                          "new-name.txt", "added.txt", ".env", "/abs", "a/../b",
                                          "a\\b",    "C:x",         "./mod.txt", "unchanged.txt"};
  auto d = r.s.diff(r.from, r.to, asked);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, (std::vector<FileDiff>{fd("added.txt", "added", 1, 0), fd("bin.dat", "modified", 0, 0, true),
                                       fd("gone.txt", "deleted", 0, 1), fd("mod.txt", "modified", 2, 1),
                                       fd("new-name.txt", "added", 1, 0), fd("old-name.txt", "deleted", 0, 1),
                                       fd("typed", "modified", 1, 1)}));
  // Only what was asked for.
  auto one = r.s.diff(r.from, r.to, {"mod.txt"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto files = r.s.files(r.from, r.to);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"added.txt", "bin.dat", "gone.txt", "mod.txt", "new-name.txt",
                                              "old-name.txt", "typed"}));
  EXPECT_EQ(r.git_sum(), before);
}

TEST(GitDiff, NothingToCompareRunsNoGit) {
  Repo r;
  Snapshots s = r.snaps();
  const std::string a(40, 'a'), b(40, 'b');
  auto none = s.diff(a, b, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto same = s.diff(a, a, {"x"});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  auto files = s.files(a, a);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  auto list = s.list(kEmptyTree);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(s.store));
  for (const auto& bad : {std::string("xyz"), std::string(39, 'a'), std::string(65, 'a')}) {
    EXPECT_EQ(s.diff(bad, a, {"x"}).error().message(), "tree 값이 이상하다");
    EXPECT_EQ(s.diff(a, bad, {}).error().message(), "tree 값이 이상하다");
    EXPECT_EQ(s.files(bad, bad).error().message(), "tree 값이 이상하다");
    EXPECT_EQ(s.patch(a, bad, "x").error().message(), "tree 값이 이상하다");
    EXPECT_EQ(s.list(bad).error().message(), "tree 값이 이상하다");
  }
}

TEST(GitPatch, UnifiedTextAndRefusedPaths) {
  Two r;
  r.put("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
  r.put(".gitignore", "*.tmp\n");
  r.commit();
  r.record([&] {
    r.put("a.txt", "1\n2\n3\n4\nFIVE\n6\n7\n8\n");
    r.put("x.tmp", "ignored\n");
  });
  auto p = r.s.patch(r.from, r.to, "a.txt");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_NE(p->find("@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+FIVE\n 6\n 7\n 8\n"), std::string::npos) << *p;
  EXPECT_EQ(p->find("\x1b["), std::string::npos);
  auto same = r.s.patch(r.from, r.from, "a.txt");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "");
  for (const char* bad : {".env", "x.tmp", "/etc/passwd", "../a.txt", "a//b", "C:x"}) {
    auto refused = r.s.patch(r.from, r.to, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), std::string("보일 수 없는 경로다: ") + bad);
  }
}

TEST(GitQueries, ConfinedToTheAttachedFolder) {
  Two r;
  r.put("sub/a.txt", "a\n");
  r.put("other/b.txt", "b\n");
  r.commit();
  r.record([&] { r.put("sub/a.txt", "changed\n"); }, "sub");
  // git's empty tree against a recorded tree would name every file of the repository.
  auto files = r.s.files(kEmptyTree, r.to);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::vector<std::string>{"sub/a.txt"});
  auto d = r.s.diff(kEmptyTree, r.to, {"sub/a.txt", "other/b.txt"});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].file, "sub/a.txt");
  auto outside = r.s.patch(kEmptyTree, r.to, "other/b.txt");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "보일 수 없는 경로다: other/b.txt");
  auto inside = r.s.patch(kEmptyTree, r.to, "sub/a.txt");
  ASSERT_TRUE(inside);
  EXPECT_NE(inside->find("+changed"), std::string::npos);
  // The user's own trees are reachable through the shared objects; still only the folder.
  std::string head_tree = sh(r.top, "git rev-parse HEAD^{tree}");
  head_tree.pop_back();
  auto user = r.s.files(kEmptyTree, head_tree);
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(*user, std::vector<std::string>{"sub/a.txt"});
}

TEST(GitList, ModesIdsAndWholeNames) {
  Repo r;
  r.put("tab\tand space.txt", "t\n");
  r.put("exec.sh", "#!/bin/sh\n");
  ::chmod((r.top / "exec.sh").c_str(), 0755);
  fs::create_symlink("exec.sh", r.top / "link");
  Snapshots s = r.snaps();
  auto t = s.track();
  ASSERT_TRUE(t);
  auto l = s.list(*t);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ(l->at("tab\tand space.txt").first, "100644");
  EXPECT_EQ(l->at("exec.sh").first, "100755");
  EXPECT_EQ(l->at("link").first, "120000");
  auto h = s.hash_bytes("t\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(l->at("tab\tand space.txt").second, *h);
}

TEST(GitIgnoredQueries, FolderIgnoredAndIgnoredListing) {
  Repo r;
  r.put(".gitignore", "skipped/\n*.tmp\nwhole/\n");
  r.put("work/keep.txt", "k\n");
  r.commit();
  fs::create_directories(r.top / "skipped");
  r.put("work/whole/a.txt", "a\n");
  r.put("work/whole/deep/b.txt", "b\n");
  r.put("work/x.tmp", "x\n");
  EXPECT_FALSE(r.snaps().folder_ignored());
  EXPECT_TRUE(r.snaps("skipped").folder_ignored());
  Snapshots work = r.snaps("work");
  EXPECT_FALSE(work.folder_ignored());
  ASSERT_TRUE(work.track());
  auto listing = work.ignored_listing();
  ASSERT_TRUE(listing) << listing.error().text();
  EXPECT_EQ(*listing, (std::vector<std::string>{"work/whole/", "work/x.tmp"}));
  // Without the user's repository at hand nothing counts as ignored.
  Snapshots gone = Snapshots::open_store(work.store, r.t / "nowhere", "skipped");
  EXPECT_FALSE(gone.folder_ignored());
}

}  // namespace
}  // namespace quor_snapshot
