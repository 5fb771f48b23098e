// The snapshot queries in git mode: two git snapshots are compared by the shadow
// store, a git snapshot and a copy-mode one by their states, and every answer stays
// inside the attached folder whatever tree id comes in.
#include <gtest/gtest.h>

#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/git_view_fixture.hpp"
#include "quor_snapshot/query.hpp"

namespace quor_snapshot::local {
namespace {

using quor_remote::FileDiff;
using testing::GitFixture;
using testing::sh;
using Strings = std::vector<std::string>;
using Diffs = std::vector<FileDiff>;
namespace fs = std::filesystem;

constexpr char kHidden[] = "보일 수 없는 경로다: ";

// A repository whose attached folder is "sub", with a file beside it at the top.
struct SubRepo : GitFixture {
  std::string s1, s2;
  SubRepo() {
    put("outside.txt", "outside\n");
    put("sub/a.txt", "one\ntwo\nthree\n");
    put("sub/old.txt", "old\n");
    put("sub/bin.dat", std::string("\0\1\2", 3));
    put("sub/.env", "TOKEN=1\n");
    commit();
    open("sub");
    s1 = track();
    put("sub/a.txt", "one\n2\nthree\nfour\n");
    fs::rename(top / "sub/old.txt", top / "sub/new.txt");
    put("sub/bin.dat", std::string("\0\3", 2));
    put("sub/src/x.c", "int x;\n");
    put("sub/.env", "TOKEN=2\n");
    put("outside.txt", "changed outside\n");
    s2 = track();
  }
};

TEST(GitQueries, TwoGitSnapshotsAreComparedByTheShadowStore) {
  SubRepo r;
  EXPECT_EQ(r.l.root(), r.top);
  EXPECT_EQ(r.files(r.s1, r.s2), (Strings{"sub/a.txt", "sub/bin.dat", "sub/new.txt", "sub/old.txt", "sub/src/x.c"}));
  EXPECT_EQ(r.diff(r.s1, r.s2,
                   {"sub/src/", "sub/a.txt", "sub/bin.dat", "sub/new.txt", "sub/old.txt", "sub/.env", "outside.txt",
                    "sub/../outside.txt", "sub/same.txt"}),
            (Diffs{{"sub/a.txt", "modified", 2, 1, false},
                   {"sub/bin.dat", "modified", 0, 0, true},
                   {"sub/new.txt", "added", 1, 0, false},
                   {"sub/old.txt", "deleted", 0, 1, false},
                   {"sub/src/", "added", 0, 0, false}}));
  auto patch = r.l.patch(r.s1, r.s2, "sub/a.txt");
  ASSERT_TRUE(patch) << patch.error().text();
  EXPECT_NE(patch->find("--- a/sub/a.txt\n+++ b/sub/a.txt\n@@ -1,3 +1,4 @@\n one\n-two\n+2\n three\n+four\n"),
            std::string::npos)
      << *patch;
  for (const char* p : {"outside.txt", "sub/.env", "../x", "sub"}) {
    auto refused = r.l.patch(r.s1, r.s2, p);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().message(), kHidden + std::string(p));
  }
  // The snapshot ids of the records and the tree ids they name answer alike.
  auto v1 = r.l.view(r.s1);
  auto v2 = r.l.view(r.s2);
  ASSERT_TRUE(v1 && v2);
  EXPECT_TRUE(v1->shadowed());
  EXPECT_EQ(r.files(v1->tree, v2->tree), r.files(r.s1, r.s2));
  r.expect_git_untouched();
}

TEST(GitQueries, ForeignTreeIdsAreConfinedToTheFolder) {
  SubRepo r;
  const std::string empty(kEmptyTree);
  const std::string head = testing::sh(r.top, "git rev-parse HEAD^{tree}").substr(0, 40);
  // Git's empty tree and the user's own commit hold files all over the repository.
  for (const std::string& from : {empty, head}) {
    SCOPED_TRACE(from);
    for (const auto& p : r.files(from, r.s2)) EXPECT_TRUE(p.starts_with("sub/")) << p;
    EXPECT_EQ(r.diff(from, r.s2, {"outside.txt", "sub/a.txt", "sub/.env"}).size(), 1u);
    auto refused = r.l.patch(from, r.s2, "outside.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string(kHidden) + "outside.txt");
    auto v = r.l.view(from);
    ASSERT_TRUE(v) << v.error().text();
    for (const auto& [p, entry] : v->listing) EXPECT_TRUE(p.starts_with("sub/")) << p;
  }
  EXPECT_EQ(r.files(empty, r.s1), (Strings{"sub/a.txt", "sub/bin.dat", "sub/old.txt"}));
  // The user's commit still held the secret file: it is never shown.
  EXPECT_EQ(r.files(head, r.s1), Strings{});
  for (const char* bad : {"zz", "0123456789abcdef0123456789abcdef0123456"}) {
    auto v = r.l.view(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), testing::kExpired);
  }
  r.expect_git_untouched();
}

TEST(GitQueries, ThePatchOfAPathShowsThatPathAlone) {
  GitFixture r;
  r.put("conf/.env", "TOKEN=committed\n");
  r.put("conf/a.txt", "a\n");
  r.put("p", "a file\n");
  r.commit();
  r.open();
  const std::string head = sh(r.top, "git rev-parse HEAD^{tree}").substr(0, 40);
  const std::string s1 = r.track();
  fs::remove(r.top / "p");
  r.put("p/x.txt", "below\n");
  const std::string s2 = r.track();
  // Git reads a path as a folder too; what lies below it is not part of the answer.
  auto patch = r.l.patch(s1, s2, "p");
  ASSERT_TRUE(patch) << patch.error().text();
  EXPECT_NE(patch->find("-a file\n"), std::string::npos) << *patch;
  EXPECT_EQ(patch->find("p/x.txt"), std::string::npos) << *patch;
  // The user's commit holds a secret file below the folder asked for.
  patch = r.l.patch(head, s2, "conf");
  ASSERT_TRUE(patch) << patch.error().text();
  EXPECT_EQ(*patch, "");
  r.expect_git_untouched();
}

TEST(GitQueries, RecordOfTheTopOpenedFromAFolderBelowIt) {
  GitFixture r;
  r.put("top.txt", "t\n");
  r.put("sub/a.txt", "a\n");
  r.commit();
  r.open();
  const std::string whole = r.track();
  r.open("sub");
  r.put("sub/a.txt", "b\n");
  r.put("top.txt", "u\n");
  const std::string mine = r.track();
  auto v = r.l.view(whole);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->shadow);
  EXPECT_EQ(v->shadow->folder, "sub");
  EXPECT_EQ(v->base, r.top);
  EXPECT_EQ(r.files(whole, mine), Strings{"sub/a.txt"});
  r.expect_git_untouched();
}

TEST(GitQueries, CopyModeAndGitSnapshotsCompareByState) {
  GitFixture r;
  r.put("a.txt", "a\n");
  r.commit();
  r.open();
  const std::string git_id = r.track();
  // A record of the same folder from the time it was snapshotted in copy mode.
  marks::Manifest m;
  m.worktree = r.l.folder.string();
  m.entries = testing::tree_of({{"a.txt", marks::Entry::file(sha256_hex("a\n"), 2, 1, 1, 0644)},
                                {"gone.txt", marks::Entry::file(sha256_hex("g\n"), 2, 1, 1, 0644)}});
  marks::Store store{store_dir(r.l)};
  for (const char* bytes : {"a\n", "g\n"}) testing::write(store.blob(sha256_hex(bytes)), bytes);
  auto copy_id = store.put(m);
  ASSERT_TRUE(copy_id) << copy_id.error().text();
  // The two sides name contents of different stores: the file reads as modified,
  // with no counts, and only what the first one holds and the second lacks is listed.
  EXPECT_EQ(r.diff(*copy_id, git_id, {"a.txt", "gone.txt"}),
            (Diffs{{"a.txt", "modified", 0, 0, false}, {"gone.txt", "deleted", 0, 1, false}}));
  EXPECT_EQ(r.files(*copy_id, git_id), Strings{"gone.txt"});
  EXPECT_EQ(r.files(git_id, *copy_id), Strings{});
  r.expect_git_untouched();
}

}  // namespace
}  // namespace quor_snapshot::local
