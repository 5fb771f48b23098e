// The front end in git mode: a folder inside a work tree is recorded in the shadow
// store, and its record notes what git does not hold.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/git_test_util.hpp"
#include "quor_snapshot/local.hpp"

namespace quor_snapshot::local {
namespace {

using marks::Entry;
using marks::Kind;
using marks::Why;
using testing::Repo;
using testing::sh;
namespace fs = std::filesystem;

struct GitFolder : Repo {
  Local open(std::string_view sub = "") const {
    Local l = Local::open(root, sub.empty() ? top : top / std::string(sub), {});
    // A fresh daily marker keeps the upkeep thread out of these tests.
    if (l.git) {
      EXPECT_TRUE(l.git->init_store());
      testing::write(l.git->store / "quor" / "tended", "0");
    }
    return l;
  }
  // The record's entries by whole path.
  testing::FlatManifest manifest(const Local& l, const std::string& id) const {
    auto m = marks::Store{l.git->store / "quor"}.get(id);
    EXPECT_TRUE(m) << m.error().text();
    return m ? testing::flat(*m) : testing::FlatManifest{};
  }
};

TEST(GitMode, OpenChoosesGitModeUnlessTheUserIgnoresTheFolder) {
  GitFolder r;
  r.put(".gitignore", "ignored-dir/\n");
  r.put("sub/a.txt", "a\n");
  r.commit();
  fs::create_directories(r.top / "ignored-dir");
  Local top = r.open();
  ASSERT_TRUE(top.git);
  EXPECT_EQ(top.git->folder, ".");
  Local sub = r.open("sub");
  ASSERT_TRUE(sub.git);
  EXPECT_EQ(sub.git->folder, "sub");
  EXPECT_FALSE(r.open("ignored-dir").git);
  EXPECT_FALSE(Local::open(r.root, r.t / "plain", {}).git);
}

TEST(GitMode, TrackRecordsTheTreeAndNotesWhatGitDoesNotHold) {
  GitFolder r;
  r.put(".gitignore", "*.bin\ncache/\n");
  r.put("a.txt", "a\n");
  r.put("private.txt", "p\n");
  r.put("normal.txt", "n\n");
  r.put(".env", "SECRET=1\n");
  r.commit();
  ::chmod((r.top / "private.txt").c_str(), 0600);
  testing::write_size(r.top / "exact.bin", 2097152);
  testing::write_size(r.top / "over.bin", 2097153);
  r.put("cache/x", "x\n");
  sh(r.top, "git init -q nested && cd nested && echo n > n.txt");
  const std::string before = r.git_sum();

  Local l = r.open();
  ASSERT_TRUE(l.git);
  auto id = l.track();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->size(), 64u);
  auto m = r.manifest(l, *id);
  ASSERT_TRUE(m.git);
  EXPECT_EQ(m.worktree, r.top.string());
  EXPECT_EQ(r.paths(*l.git, *m.git), (std::vector<std::string>{".gitignore", "a.txt", "normal.txt", "private.txt"}));
  auto at = [&](const std::string& p) {
    auto it = m.entries.find(p);
    return it == m.entries.end() ? std::optional<Entry>() : std::optional<Entry>(it->second);
  };
  EXPECT_EQ(at("private.txt"), Entry::file("", 0, 0, 0, 0600));
  EXPECT_FALSE(at("normal.txt"));
  EXPECT_FALSE(at("a.txt"));
  ASSERT_TRUE(at("exact.bin"));
  EXPECT_EQ(at("exact.bin")->w, Why::ignored);
  EXPECT_EQ(at("exact.bin")->k, Kind::skip);
  ASSERT_TRUE(at("over.bin"));
  EXPECT_EQ(at("over.bin")->w, Why::big);
  ASSERT_TRUE(at(".env"));
  EXPECT_EQ(at(".env")->w, Why::secret);
  EXPECT_EQ(at("cache"), Entry::opaque(Why::ignored));
  EXPECT_EQ(at("nested"), Entry::opaque(Why::repo));
  EXPECT_FALSE(at(".git"));
  // The tree is pinned for today, and the user's repository is as it was.
  auto refs = sh(r.top, "git --git-dir " + testing::q(l.git->store.string()) + " for-each-ref --format='%(refname)'");
  EXPECT_EQ(refs, "refs/quor/" + std::to_string(today()) + "/" + *m.git + "\n");
  EXPECT_EQ(r.git_sum(), before);
  // Unchanged: the same snapshot id.
  auto again = l.track();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST(GitMode, FoldersGitIgnoresAsAWholeAreHeldOpaque) {
  GitFolder r;
  r.put("a.txt", "a\n");
  r.commit();
  // Ignored only through the user's global exclude file, which the built-in rules do
  // not read: the shadow store's listing is what tells.
  testing::write(r.t / "excludes", "gen/\n");
  sh(r.top, "git config --global core.excludesFile " + testing::q((r.t / "excludes").string()));
  for (int i = 0; i < 50; ++i) r.put("gen/d" + std::to_string(i) + "/f.txt", "x\n");
  r.put("gen/top.txt", "x\n");
  r.put("kept/inner.txt", "k\n");
  Local l = r.open();
  for (int round = 0; round < 3; ++round) {
    auto id = l.track();
    ASSERT_TRUE(id) << id.error().text();
    auto m = r.manifest(l, *id);
    EXPECT_EQ(m.entries.at("gen"), Entry::opaque(Why::ignored));
    for (const auto& [p, e] : m.entries) EXPECT_FALSE(p.starts_with("gen/")) << p;
    EXPECT_EQ(m.entries.count("kept/inner.txt"), 0u);  // recorded by git
  }
  sh(r.top, "git config --global --unset core.excludesFile");
}

TEST(GitMode, AFolderThatBecomesIgnoredAsTheRecordingDropsItsFilesIsHeldOpaque) {
  GitFolder r;
  r.put("a.txt", "a\n");
  r.put("gen/out.txt", "1\n");
  r.commit();
  Local l = r.open();
  ASSERT_TRUE(l.track());
  // Now ignored (through the global exclude file, which only git reads) and changed:
  // this recording drops it from the shadow index, after which git ignores the folder
  // as a whole.
  testing::write(r.t / "excludes", "gen/\n");
  sh(r.top, "git config --global core.excludesFile " + testing::q((r.t / "excludes").string()));
  r.put("gen/out.txt", "2\n");
  auto id = l.track();
  sh(r.top, "git config --global --unset core.excludesFile");
  ASSERT_TRUE(id) << id.error().text();
  auto m = r.manifest(l, *id);
  EXPECT_EQ(r.paths(*l.git, *m.git), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(m.entries.at("gen"), Entry::opaque(Why::ignored));
  EXPECT_EQ(m.entries.count("gen/out.txt"), 0u);
}

// A file whose bytes cannot be read is no failure of the snapshot: it stays out of the
// tree and is recorded as unreadable, a new one and a changed tracked one alike, also
// one that the runner reads itself (beyond git's path limit, or named so that git
// refuses it), and comes back once it can be read again.
TEST(GitMode, FilesThatCannotBeReadAreRecordedAsSuch) {
  GitFolder r;
  // The deep chain goes a folder at a time: one path could not name its end.
  struct RemoveChain {
    fs::path dir;
    ~RemoveChain() { (void)std::system(("rm -rf " + testing::q(dir.string())).c_str()); }
  } remove_chain{r.top / "deep"};
  r.put("a.txt", "a\n");
  r.put("tracked.txt", "t\n");
  r.commit();
  Local l = r.open();
  ASSERT_TRUE(l.track());
  r.put("b", "new, unreadable\n");
  r.put("tracked.txt", "changed, unreadable\n");
  r.put("c.txt", "new, readable\n");
  r.put(".GIT/u", "refused name, unreadable\n");
  std::string deep = "deep";
  {
    fsutil::Fd dir(::open(r.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::mkdirat(dir.get(), "deep", 0755), 0);
    dir = fsutil::Fd(::openat(dir.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < 2100; ++level, deep += "/d") {
      ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
      dir = fsutil::Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    deep += "/far";
    fsutil::Fd out(::openat(dir.get(), "far", O_WRONLY | O_CREAT | O_CLOEXEC, 0));
    ASSERT_EQ(::write(out.get(), "far\n", 4), 4);
  }
  ASSERT_TRUE(beyond_git(deep));
  ::chmod((r.top / "b").c_str(), 0);
  ::chmod((r.top / "tracked.txt").c_str(), 0);
  ::chmod((r.top / ".GIT/u").c_str(), 0);
  Result<std::string> id = quor_remote::fail("not run");
  const bool ran = testing::as_ordinary_user([&] { id = l.track(); });
  ::chmod((r.top / "b").c_str(), 0644);
  ::chmod((r.top / "tracked.txt").c_str(), 0644);
  fs::remove_all(r.top / ".GIT");
  (void)std::system(("rm -rf " + testing::q((r.top / "deep").string())).c_str());
  if (!ran) GTEST_SKIP() << "the rights that override file modes cannot be given up";
  ASSERT_TRUE(id) << id.error().text();
  auto m = r.manifest(l, *id);
  EXPECT_EQ(r.paths(*l.git, *m.git), (std::vector<std::string>{"a.txt", "c.txt"}));
  for (const std::string& p : {std::string("b"), std::string("tracked.txt"), std::string(".GIT/u"), deep}) {
    ASSERT_EQ(m.entries.count(p), 1u) << p.substr(0, 40);
    EXPECT_EQ(m.entries.at(p).k, Kind::skip) << p.substr(0, 40);
    EXPECT_EQ(m.entries.at(p).w, Why::unreadable) << p.substr(0, 40);
  }
  EXPECT_EQ(m.entries.at("b").s, 16u);
  auto again = l.track();
  ASSERT_TRUE(again) << again.error().text();
  m = r.manifest(l, *again);
  EXPECT_EQ(r.paths(*l.git, *m.git), (std::vector<std::string>{"a.txt", "b", "c.txt", "tracked.txt"}));
  EXPECT_TRUE(m.entries.empty());
}

// Files the person's repository tracks are recorded whatever the built-in rules or the
// size rule say of their names and sizes: after a snapshot saw them deleted and they
// came back, the store records them as a fresh store (a copy of the user's index)
// does, so an undo to that snapshot can bring them back.
TEST(GitMode, TrackedFilesComeBackAfterASnapshotSawThemDeleted) {
  GitFolder r;
  r.put("src/a.txt", "a\n");
  r.put("__pycache__/keep.txt", "k\n");
  r.put("x.log", "l\n");
  testing::write_size(r.top / "big.bin", 2097153);
  r.commit();
  Local l = r.open();
  auto first = l.track();
  ASSERT_TRUE(first) << first.error().text();
  for (const char* p : {"__pycache__/keep.txt", "x.log", "big.bin"}) fs::rename(r.top / p, r.t.path() / fs::path(p).filename());
  ASSERT_TRUE(l.track());
  for (const char* p : {"__pycache__/keep.txt", "x.log", "big.bin"}) fs::rename(r.t.path() / fs::path(p).filename(), r.top / p);
  auto back = l.track();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *first);
  auto m = r.manifest(l, *back);
  EXPECT_EQ(r.paths(*l.git, *m.git),
            (std::vector<std::string>{"__pycache__/keep.txt", "big.bin", "src/a.txt", "x.log"}));
  Local fresh = Local::open(r.t / "fresh", r.top, {});
  ASSERT_TRUE(fresh.git);
  // A fresh daily marker here too: no upkeep thread outlives the test.
  ASSERT_TRUE(fresh.git->init_store());
  testing::write(fresh.git->store / "quor" / "tended", "0");
  auto fresh_id = fresh.track();
  ASSERT_TRUE(fresh_id) << fresh_id.error().text();
  EXPECT_EQ(*fresh_id, *back);
}

TEST(GitMode, SweepSparesTheShadowStoreBeingRecordedInto) {
  GitFolder r;
  r.put("a.txt", "a\n");
  r.commit();
  Local l = r.open();
  ASSERT_TRUE(l.track());
  // Looks abandoned: no snapshot records and an index older than the retention.
  fs::remove_all(l.git->store / "quor");
  testing::age_by(l.git->store / "index", std::chrono::hours(24 * 8));
  sweep(r.root, l.retention, l.store_cap);
  EXPECT_TRUE(fs::exists(l.git->store / "HEAD"));
  auto again = l.track();
  EXPECT_TRUE(again) << again.error().text();
}

TEST(GitMode, SubfolderWalksOnlyItself) {
  GitFolder r;
  r.put("sub/a.txt", "a\n");
  r.put("sub/debug.log", "built-in ignored\n");
  r.put("other/b.txt", "b\n");
  r.put("other/c.log", "c\n");
  r.commit();
  Local l = r.open("sub");
  auto id = l.track();
  ASSERT_TRUE(id) << id.error().text();
  auto m = r.manifest(l, *id);
  for (const auto& [p, e] : m.entries) EXPECT_TRUE(p.starts_with("sub/")) << p;
}

// The day's upkeep of a new store (a repack that drops the object folders it empties)
// starts with its first recording, and the recordings after it come at once: none of
// them fails for it. (Beside it, their git found the folder it was writing into gone,
// some rounds in a run on a busy machine.)
TEST(GitMode, RecordingsBesideTheDaysUpkeepSucceed) {
  // Eight folders of eight files: each recording writes objects into many folders.
  auto file = [](int i) { return "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt"; };
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    GitFolder r;
    for (int i = 0; i < 64; ++i) r.put(file(i), "x\n");
    r.commit();
    Local l = Local::open(r.root, r.top, {});
    ASSERT_TRUE(l.git);
    auto first = l.track();
    ASSERT_TRUE(first) << first.error().text();
    for (int step = 0; step < 4; ++step) {
      for (int i = 0; i < 64; ++i)
        r.put(file(i), std::to_string(round) + "-" + std::to_string(step) + "-" + std::to_string(i) + "\n");
      auto next = l.track();
      ASSERT_TRUE(next) << next.error().text();
    }
  }
}

}  // namespace
}  // namespace quor_snapshot::local
