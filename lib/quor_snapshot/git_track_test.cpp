// Recording folders into the shadow store and writing recorded files back, against
// real repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "quor_snapshot/git.hpp"
#include "quor_snapshot/git_test_util.hpp"

namespace quor_snapshot {
namespace {

using testing::Repo;
using testing::sh;
namespace fs = std::filesystem;

std::vector<std::string> leftovers(const Snapshots& s) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(s.store)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("index.quor-")) out.push_back(n);
  }
  return out;
}

TEST(GitTrack, GoneTopGivesTheEmptyTreeWithoutGit) {
  Snapshots s = Snapshots::open_store("/nonexistent/store", "/nonexistent/top", ".");
  auto t = s.track();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, kEmptyTree);
  EXPECT_FALSE(fs::exists("/nonexistent/store"));
}

TEST(GitTrack, RecordsWhatGitHoldsAndLeavesOutTheRest) {
  Repo r;
  r.put("a.txt", "a\n");
  r.put(".env", "SECRET=1\n");  // tracked by the user, secret by name
  r.put(".gitignore", "*.tmp\n");
  r.put("keep/b.txt", "b\n");
  r.commit();
  const std::string before = r.git_sum();
  r.put("new.txt", "new\n");
  r.put("scratch.tmp", "ignored by the user\n");
  r.put("node_modules/x.js", "built-in ignored folder\n");
  r.put("debug.log", "built-in ignored name\n");
  r.put("id_rsa", "untracked secret\n");
  testing::write_size(r.top / "exact.bin", 2097152);
  testing::write_size(r.top / "over.bin", 2097153);
  fs::create_symlink("over.bin", r.top / "link-to-big");
  sh(r.top, "git init -q nested && cd nested && echo n > n.txt");

  Snapshots s = r.snaps();
  auto tree = s.track();
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(r.paths(s, *tree), (std::vector<std::string>{".gitignore", "a.txt", "exact.bin", "keep/b.txt",
                                                           "link-to-big", "new.txt"}));
  auto entries = s.list(*tree);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->at("link-to-big").first, "120000");
  // The file's bytes, unconverted, are what was stored.
  auto ids = s.hash_files({"a.txt", "new.txt"});
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0], entries->at("a.txt").second);
  EXPECT_EQ((*ids)[1], entries->at("new.txt").second);
  EXPECT_TRUE(leftovers(s).empty());
  EXPECT_EQ(r.git_sum(), before);

  // The store index follows: indexed lists it under the folder.
  auto idx = s.indexed();
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->count(".env"), 0u);
  EXPECT_EQ(idx->count("new.txt"), 1u);
}

TEST(GitTrack, FreshRepositoryWithoutIndex) {
  Repo r;
  r.put("new.txt", "n\n");
  Snapshots s = r.snaps();
  auto t = s.track();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(r.paths(s, *t), std::vector<std::string>{"new.txt"});
  EXPECT_TRUE(fs::exists(s.store / "index"));
  EXPECT_TRUE(leftovers(s).empty());
  EXPECT_FALSE(fs::exists(r.top / ".git" / "index"));
  // Emptied again: git's empty tree.
  fs::remove(r.top / "new.txt");
  auto empty = s.track();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kEmptyTree);
}

TEST(GitTrack, ASnapshotRootInsideTheWorkTreeIsNotRecorded) {
  Repo r;
  r.put("a.txt", "a\n");
  r.commit();
  auto s = Snapshots::for_git_folder(r.top / ".data" / "snapshot", r.top);
  ASSERT_TRUE(s);
  for (int i = 0; i < 2; ++i) {
    auto t = s->track();
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(r.paths(*s, *t), std::vector<std::string>{"a.txt"});
  }
}

TEST(GitTrack, UnchangedRecordingKeepsTheTreeAndLeavesNoIndexBehind) {
  Repo r;
  r.put("a.txt", "a\n");
  r.commit();
  Snapshots s = r.snaps();
  auto first = s.track();
  ASSERT_TRUE(first);
  struct stat before;
  ASSERT_EQ(::stat((s.store / "index").c_str(), &before), 0);
  for (int i = 0; i < 3; ++i) {
    auto again = s.track();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
  }
  // No update-index ran: the store index is the same file, and not one temporary
  // index (a hard link of it) remains to pin an old copy.
  struct stat after;
  ASSERT_EQ(::stat((s.store / "index").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, before.st_nlink);
  EXPECT_TRUE(leftovers(s).empty());
}

TEST(GitTrack, WholeTreeRecordingHandsOverItsIndexLists) {
  Repo r;
  r.put("a.txt", "a\n");
  r.put("b.txt", "b\n");
  r.put("sub/c.txt", "c\n");
  r.commit();
  Snapshots s = r.snaps();
  ASSERT_TRUE(s.track());
  auto set_of = [](const std::vector<std::string>& v) { return std::set<std::string>(v.begin(), v.end()); };
  auto indexed = s.indexed();
  ASSERT_TRUE(indexed);

  // Unchanged: both lists are the store index, which stays the same file.
  IndexListing same;
  ASSERT_TRUE(s.track(&same));
  EXPECT_EQ(set_of(same.before), *indexed);
  EXPECT_EQ(set_of(same.after), *indexed);
  EXPECT_TRUE(same.after_file);
  EXPECT_EQ(same.after_file, file_identity(s.store / "index"));

  // Changed: `after` is what the store index holds now, also when files go.
  r.put("new.txt", "n\n");
  r.put("id_rsa", "untracked secret\n");
  fs::remove(r.top / "b.txt");
  IndexListing changed;
  ASSERT_TRUE(s.track(&changed));
  EXPECT_EQ(set_of(changed.before), *indexed);
  auto now = s.indexed();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, (std::set<std::string>{"a.txt", "new.txt", "sub/c.txt"}));
  EXPECT_EQ(set_of(changed.after), *now);
  EXPECT_EQ(changed.after_file, file_identity(s.store / "index"));
  EXPECT_TRUE(leftovers(s).empty());

  // A sub-folder's recording lists only its own paths, so it hands over nothing.
  Snapshots sub = r.snaps("sub");
  r.put("sub/d.txt", "d\n");
  IndexListing none;
  ASSERT_TRUE(sub.track(&none));
  EXPECT_TRUE(none.before.empty());
  EXPECT_TRUE(none.after.empty());
  EXPECT_FALSE(none.after_file);
}

TEST(GitTrack, UnchangedIndexWithoutFolderTreesGetsThemAndKeepsTheUsersIndex) {
  // A file staged after the last commit leaves the user's index without the trees of
  // its folders; the store starts from that index, finds nothing to change, and its
  // write-tree adds those trees into a new store index file.
  Repo r;
  r.put("a.txt", "a\n");
  r.commit();
  r.put("dir/staged.txt", "s\n");
  sh(r.top, "git add dir/staged.txt");
  const std::string before = r.git_sum();
  Snapshots s = r.snaps();
  auto t1 = s.track();
  ASSERT_TRUE(t1) << t1.error().text();
  EXPECT_EQ(r.paths(s, *t1), (std::vector<std::string>{"a.txt", "dir/staged.txt"}));
  struct stat user_index, store_index;
  ASSERT_EQ(::stat((r.top / ".git" / "index").c_str(), &user_index), 0);
  ASSERT_EQ(::stat((s.store / "index").c_str(), &store_index), 0);
  EXPECT_NE(user_index.st_ino, store_index.st_ino);
  EXPECT_EQ(user_index.st_nlink, 1u);
  EXPECT_EQ(r.git_sum(), before);
  EXPECT_TRUE(leftovers(s).empty());
  auto t2 = s.track();
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t2, *t1);
  EXPECT_TRUE(leftovers(s).empty());
}

TEST(GitTrack, EntriesMarkedInThePersonsIndexAreRecordedAsOnDisk) {
  // A new store starts from the person's index. An entry marked assume-unchanged whose
  // file changed, and one marked skip-worktree whose file is not on disk (as a sparse
  // checkout leaves it), are recorded as the disk holds them, for the whole work tree
  // and for a folder in it; untracked files beside them are added.
  for (const char* folder : {"", "d"}) {
    SCOPED_TRACE(folder);
    Repo r;
    r.put("d/a.txt", "a\n");
    r.put("d/sparse/b.txt", "b\n");
    r.put("outside.txt", "o\n");
    r.commit();
    sh(r.top, "git update-index --assume-unchanged d/a.txt outside.txt && git update-index --skip-worktree "
              "d/sparse/b.txt && rm d/sparse/b.txt");
    r.put("d/a.txt", "a, changed\n");
    r.put("d/new.txt", "n\n");
    const std::string before = r.git_sum();
    Snapshots s = r.snaps(folder);
    auto t = s.track();
    ASSERT_TRUE(t) << t.error().text();
    auto listed = s.list(*t);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_FALSE(listed->count("d/sparse/b.txt"));
    EXPECT_TRUE(listed->count("d/new.txt"));
    ASSERT_TRUE(listed->count("d/a.txt"));
    EXPECT_EQ(listed->at("d/a.txt").second, s.hash_bytes("a, changed\n").value_or(""));
    auto idx = s.indexed();
    ASSERT_TRUE(idx);
    std::set<std::string> want{"d/a.txt", "d/new.txt"};
    if (*folder == '\0') want.insert("outside.txt");
    EXPECT_EQ(*idx, want);
    // The marks are gone from the store's index; the person's own index keeps them.
    EXPECT_EQ(sh(r.top, "git --git-dir " + testing::q(s.store.string()) + " ls-files -v | grep -v '^H ' || true"), "");
    EXPECT_EQ(r.git_sum(), before);
    EXPECT_EQ(s.track().value_or(""), *t);
  }
}

TEST(GitTrack, ChangesDeletionsAndNewlyIgnoredFiles) {
  Repo r;
  r.put("a.txt", "a\n");
  r.put("gone.txt", "g\n");
  r.put("later-ignored.txt", "x\n");
  r.commit();
  Snapshots s = r.snaps();
  auto t1 = s.track();
  ASSERT_TRUE(t1);
  r.put("a.txt", "changed\n");
  fs::remove(r.top / "gone.txt");
  r.put("later-ignored.txt", "changed too\n");
  r.put(".git/info/exclude", "later-ignored.txt\n");
  auto t2 = s.track();
  ASSERT_TRUE(t2);
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(r.paths(s, *t2), (std::vector<std::string>{"a.txt"}));
  auto files = s.files(*t1, *t2);
  ASSERT_TRUE(files);
  // later-ignored.txt is withheld from the change lists as well.
  EXPECT_EQ(*files, (std::vector<std::string>{"a.txt", "gone.txt"}));
  // A file replacing a folder of the same name, and back.
  fs::remove_all(r.top / "a.txt");
  r.put("a.txt/inner", "i\n");
  auto t3 = s.track();
  ASSERT_TRUE(t3) << t3.error().text();
  EXPECT_EQ(r.paths(s, *t3), (std::vector<std::string>{"a.txt/inner"}));
  fs::remove_all(r.top / "a.txt");
  r.put("a.txt", "file again\n");
  auto t4 = s.track();
  ASSERT_TRUE(t4) << t4.error().text();
  EXPECT_EQ(r.paths(s, *t4), (std::vector<std::string>{"a.txt"}));
}

TEST(GitTrack, SubfolderExaminesOnlyItsPathsButDropsSecretsEverywhere) {
  Repo r;
  r.put("sub/a.txt", "a\n");
  r.put("other/b.txt", "b\n");
  r.put("other/.env.local", "S=1\n");
  r.commit();
  const std::string before = r.git_sum();
  Snapshots s = r.snaps("sub");
  EXPECT_EQ(s.folder, "sub");
  r.put("sub/new.txt", "n\n");
  r.put("other/new.txt", "outside\n");
  r.put("other/b.txt", "changed outside\n");
  auto t = s.track();
  ASSERT_TRUE(t) << t.error().text();
  auto l = s.list(*t);
  ASSERT_TRUE(l);
  EXPECT_EQ(r.paths(s, *t), (std::vector<std::string>{"other/b.txt", "sub/a.txt", "sub/new.txt"}));
  // The tree keeps the committed state outside the folder.
  auto committed = sh(r.top, "git rev-parse HEAD:other/b.txt");
  EXPECT_EQ(l->at("other/b.txt").second + "\n", committed);
  auto idx = s.indexed();
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, (std::set<std::string>{"sub/a.txt", "sub/new.txt"}));
  EXPECT_EQ(r.git_sum(), before);
}

TEST(GitTrack, LineEndsAttributesAndFiltersNeverChangeTheBytes) {
  Repo r;
  sh(r.top, "git config core.autocrlf true");
  r.put(".gitattributes", "*.txt text eol=crlf\n*.dat filter=evil\n");
  sh(r.top, "git config filter.evil.clean 'touch " + (r.t / "filter-ran").string() + "; cat'");
  r.put("crlf.txt", "one\r\ntwo\r\n");
  r.put("lf.txt", "one\ntwo\n");
  r.put("f.dat", "data\n");
  const std::string before = r.git_sum();
  Snapshots s = r.snaps();
  auto t = s.track();
  ASSERT_TRUE(t) << t.error().text();
  auto l = s.list(*t);
  ASSERT_TRUE(l);
  for (const char* name : {"crlf.txt", "lf.txt", "f.dat"}) {
    std::string expect = sh(r.top, std::string("git hash-object --no-filters ") + name);
    EXPECT_EQ(l->at(name).second + "\n", expect) << name;
  }
  EXPECT_FALSE(fs::exists(r.t / "filter-ran"));
  EXPECT_EQ(r.git_sum(), before);
}

TEST(GitTrack, AwkwardNamesPassUnchanged) {
  Repo r;
  r.put("plain.txt", "p\n");
  r.commit();
  const std::vector<std::string> names = {"with space.txt", "quote\"d.txt", "tab\tname.txt", "한글.txt",
                                          "-dash.txt",      "\"lead.txt",   "line\nend.txt", "star*.txt",
                                          ":(glob)x.txt"};
  for (const auto& n : names) r.put(n, n + "\n");
  Snapshots s = r.snaps();
  auto t = s.track();
  ASSERT_TRUE(t) << t.error().text();
  auto l = s.list(*t);
  ASSERT_TRUE(l);
  for (const auto& n : names) EXPECT_EQ(l->count(n), 1u) << n;
  auto ids = s.hash_files(names);
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_EQ(ids->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto h = s.hash_bytes(names[i] + "\n");
    ASSERT_TRUE(h);
    EXPECT_EQ((*ids)[i], *h) << names[i];
    EXPECT_EQ((*ids)[i], l->at(names[i]).second) << names[i];
  }
  // Checking out restores them by their literal names.
  for (const auto& n : names) r.put(n, "overwritten\n");
  ASSERT_TRUE(s.checkout(*t, names));
  for (const auto& n : names) EXPECT_EQ(testing::read(r.top / n), n + "\n") << n;
}

TEST(GitTrack, FolderReplacedByALinkAndPathspecLikeNames) {
  Repo r;
  r.put("d/x.txt", "x\n");
  r.put(".gitignore", "*.tmp\n");
  r.commit();
  Snapshots s = r.snaps();
  ASSERT_TRUE(s.track());
  // The tracked d/x.txt now lies beyond a symbolic link: git counts it as deleted,
  // and asking the user's ignore rules about it must not fail the recording.
  fs::remove_all(r.top / "d");
  r.put("elsewhere/y.txt", "y\n");
  fs::create_directory_symlink("elsewhere", r.top / "d");
  r.put(":(glob)n.tmp", "ignored\n");
  r.put(":/top.txt", "kept\n");
  auto t = s.track();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(r.paths(s, *t), (std::vector<std::string>{".gitignore", ":/top.txt", "d", "elsewhere/y.txt"}));
  auto w = s.withheld({":(glob)n.tmp", ":/top.txt", "d/x.txt"});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, std::set<std::string>{":(glob)n.tmp"});
}

TEST(GitTrack, RecordingsFromManyThreadsAgree) {
  Repo r;
  r.put("a.txt", "a\n");
  r.commit();
  r.put("b.txt", "b\n");
  Snapshots s = r.snaps();
  std::vector<std::string> trees(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    threads.emplace_back([&, i] {
      auto t = i % 2 ? s.track() : r.snaps().track();
      trees[i] = t ? *t : t.error().text();
      if (t) (void)s.checkout(*t, {"a.txt"});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& t : trees) EXPECT_EQ(t, trees[0]);
  EXPECT_EQ(r.paths(s, trees[0]), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(leftovers(s).empty());
}

TEST(KeepRef, PinsByDayAndChecksTheId) {
  Repo r;
  r.put("a.txt", "a\n");
  r.commit();
  Snapshots s = r.snaps();
  auto t = s.track();
  ASSERT_TRUE(t);
  ASSERT_TRUE(s.keep_ref(*t));
  ASSERT_TRUE(s.keep_ref(kEmptyTree));
  auto refs = sh(r.top, "git --git-dir " + testing::q(s.store.string()) + " for-each-ref --format='%(refname)'");
  const std::string ref = "refs/quor/" + std::to_string(today()) + "/" + *t;
  EXPECT_EQ(refs, ref + "\n");
  // Pinning again keeps the ref; a ref that names something else is set right.
  ASSERT_TRUE(s.keep_ref(*t));
  testing::write(s.store / ref, std::string(kEmptyTree) + "\n");
  ASSERT_TRUE(s.keep_ref(*t));
  auto named = sh(r.top, "git --git-dir " + testing::q(s.store.string()) + " rev-parse " + ref);
  EXPECT_EQ(named, *t + "\n");
  for (const std::string& bad : {std::string(39, 'a'), std::string(65, 'a'), std::string("--all")}) {
    auto k = s.keep_ref(bad);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "tree 값이 이상하다");
  }
}

TEST(Checkout, WritesChosenFilesBackWithoutTouchingTheIndexOrRunningHooks) {
  Repo r;
  r.put("a.txt", "a\n");
  r.put("b.txt", "b\n");
  r.commit();
  Snapshots s = r.snaps();
  auto t = s.track();
  ASSERT_TRUE(t);
  const std::string index_before = testing::read(s.store / "index");
  // A hook in the store itself is not run either.
  testing::write(s.store / "hooks" / "post-checkout", "#!/bin/sh\ntouch " + (r.t / "hook-ran").string() + "\n");
  ::chmod((s.store / "hooks" / "post-checkout").c_str(), 0755);
  r.put("a.txt", "agent\n");
  r.put("b.txt", "agent\n");
  const std::string before = r.git_sum();
  ASSERT_TRUE(s.checkout(*t, {"a.txt"}));
  EXPECT_EQ(testing::read(r.top / "a.txt"), "a\n");
  EXPECT_EQ(testing::read(r.top / "b.txt"), "agent\n");
  EXPECT_EQ(testing::read(s.store / "index"), index_before);
  EXPECT_TRUE(leftovers(s).empty());
  EXPECT_FALSE(fs::exists(r.t / "hook-ran"));
  EXPECT_EQ(r.git_sum(), before);
  // A path the tree does not hold fails; a bad id fails first.
  EXPECT_FALSE(s.checkout(*t, {"missing.txt"}));
  EXPECT_TRUE(leftovers(s).empty());
  EXPECT_EQ(s.checkout("zz", {"a.txt"}).error().message(), "tree 값이 이상하다");
}

TEST(Checkout, NothingToDoNeedsNoStore) {
  Repo r;
  Snapshots s = r.snaps();
  EXPECT_TRUE(s.checkout(std::string(40, 'a'), {}));
  auto h = s.hash_files({});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->empty());
  EXPECT_FALSE(fs::exists(s.store));
}

TEST(Withheld, SecretsAlwaysUserIgnoresOnlyWithAGitEntry) {
  Repo r;
  r.put(".gitignore", "*.tmp\n");
  r.commit();
  Snapshots s = r.snaps();
  auto w = s.withheld({"a.tmp", ".env", "src/main.c", "x/.env.local"});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, (std::set<std::string>{".env", "a.tmp", "x/.env.local"}));
  Snapshots no_git = Snapshots::open_store(s.store, r.t / "elsewhere", ".");
  auto only = no_git.withheld({"a.tmp", ".env"});
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, std::set<std::string>{".env"});
}

}  // namespace
}  // namespace quor_snapshot
