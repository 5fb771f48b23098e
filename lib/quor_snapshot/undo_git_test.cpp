// Undo and restore in git mode: files come back through the shadow store's checkout,
// present files are compared by object id, and nothing outside the attached folder,
// the folder itself or the user's own repository is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "quor_remote/reply.hpp"
#include "quor_remote/snap_act.hpp"
#include "quor_snapshot/git_view_fixture.hpp"
#include "quor_snapshot/undo.hpp"

namespace quor_snapshot::local {
namespace {

using quor_remote::Lost;
using quor_remote::UndoItem;
using quor_remote::UndoPlan;
using quor_remote::UndoReport;
using testing::GitFixture;
using testing::mode_of;
using testing::present;
using testing::read;
using testing::sh;
using Strings = std::vector<std::string>;
using Losts = std::vector<Lost>;
namespace fs = std::filesystem;

UndoReport undo(const GitFixture& f, const UndoPlan& plan, bool apply, bool overwrite = false) {
  auto r = f.l.undo(plan, apply, overwrite);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : UndoReport{};
}

// Names below a folder that undo's temporary files would leave.
Strings leftovers(const fs::path& dir) {
  Strings out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".quor-undo-")) out.push_back(it->path().string());
  }
  return out;
}

// An undo of everything one action changed.
UndoPlan undo_all(const GitFixture& f, const std::string& before, const std::string& after) {
  UndoPlan plan{{before, after}, {{0, 1}}, {}};
  for (const auto& p : f.files(before, after)) plan.items.push_back(UndoItem{p, 0, 1, 0});
  return plan;
}

TEST(GitUndo, BringsBackEditsRemovalsAndCreationsInsideTheFolder) {
  GitFixture f;
  f.put("outside.txt", "outside\n");
  f.put("sub/a.txt", "a\n");
  f.put("sub/d/b.txt", "b\n");
  f.put("sub/link-to", "");
  fs::remove(f.top / "sub/link-to");
  fs::create_symlink("a.txt", f.top / "sub/link-to");
  f.commit();
  f.open("sub");
  const std::string s1 = f.track();
  f.put("sub/a.txt", "agent\n");
  fs::remove_all(f.top / "sub/d");
  f.put("sub/n/m/c.txt", "new\n");
  fs::remove(f.top / "sub/link-to");
  fs::create_symlink("elsewhere", f.top / "sub/link-to");
  fs::create_directories(f.top / "sub/keep");
  f.put("outside.txt", "outside, later\n");
  const std::string s2 = f.track();
  // The user keeps a file of their own in a folder the agent made.
  f.put("sub/keep/mine.txt", "mine\n");

  UndoPlan plan = undo_all(f, s1, s2);
  plan.items.push_back(UndoItem{"outside.txt", 0, 1, 0});
  const UndoReport dry = undo(f, plan, false);
  EXPECT_EQ(dry.conflicts, Strings{});
  EXPECT_EQ(dry.lost, (Losts{{"outside.txt", "failed"}}));
  EXPECT_EQ(f.l.files(s1, s2).value_or(Strings{}),
            (Strings{"sub/a.txt", "sub/d/b.txt", "sub/keep/", "sub/link-to", "sub/n/m/c.txt"}));

  const UndoReport done = undo(f, plan, true);
  EXPECT_EQ(done.conflicts, Strings{});
  // What could not be brought back is said so: the file outside the folder, and the
  // folder that still holds the user's file.
  EXPECT_EQ(done.failed, (Losts{{"outside.txt", "failed"}, {"sub/keep/", "failed"}}));
  EXPECT_EQ(read(f.top / "sub/a.txt"), "a\n");
  EXPECT_EQ(read(f.top / "sub/d/b.txt"), "b\n");
  EXPECT_EQ(fs::read_symlink(f.top / "sub/link-to"), "a.txt");
  EXPECT_FALSE(present(f.top / "sub/n"));
  EXPECT_EQ(read(f.top / "sub/keep/mine.txt"), "mine\n");
  EXPECT_EQ(read(f.top / "outside.txt"), "outside, later\n");
  EXPECT_EQ(leftovers(f.top), Strings{});
  f.expect_git_untouched();
}

TEST(GitUndo, TheAttachedFolderItselfStays) {
  GitFixture f;
  f.put("top.txt", "t\n");
  f.commit();
  fs::create_directories(f.top / "sub");
  f.open("sub");
  const std::string s1 = f.track();
  f.put("sub/made/x.txt", "x\n");
  const std::string s2 = f.track();
  const UndoReport done = undo(f, undo_all(f, s1, s2), true);
  EXPECT_EQ(done, UndoReport{});
  EXPECT_FALSE(present(f.top / "sub/made"));
  EXPECT_TRUE(fs::is_directory(f.top / "sub"));
  // The folder is no item of its own either.
  UndoPlan plan{{s1}, {}, {UndoItem{"sub", 0, std::nullopt, std::nullopt}}};
  EXPECT_EQ(undo(f, plan, true).failed, (Losts{{"sub", "failed"}}));
  EXPECT_TRUE(fs::is_directory(f.top / "sub"));
  f.expect_git_untouched();
}

TEST(GitUndo, ModesAfterACheckout) {
  struct Case {
    unsigned recorded;  // the file's mode when the snapshot was taken
    unsigned present;   // its mode when undo runs (its bytes changed too)
    unsigned want;
  };
  // A recorded 0644 file has no mode of its own in the record: the user's unusual
  // mode stays, 0644 and 0755 become what the tree says. A recorded unusual mode is
  // brought back. An executable bit the tree records is given back too.
  for (const Case& c : {Case{0644, 0600, 0600}, Case{0644, 0644, 0644}, Case{0644, 0755, 0644},
                        Case{0600, 0644, 0600}, Case{0755, 0644, 0755}, Case{0755, 0600, 0700}}) {
    SCOPED_TRACE(std::to_string(c.recorded) + " " + std::to_string(c.present));
    GitFixture f;
    f.put("f.txt", "recorded\n");
    ::chmod((f.top / "f.txt").c_str(), c.recorded);
    f.commit();
    f.open();
    const std::string s = f.track();
    f.put("f.txt", "changed\n");
    ::chmod((f.top / "f.txt").c_str(), c.present);
    ASSERT_EQ(f.l.restore({{"f.txt", s}}), (quor_remote::Result<void>{}));
    EXPECT_EQ(read(f.top / "f.txt"), "recorded\n");
    EXPECT_EQ(mode_of(f.top / "f.txt"), c.want);
    f.expect_git_untouched();
  }
}

TEST(GitUndo, AnExecutableBitAloneIsBroughtBack) {
  GitFixture f;
  f.put("run.sh", "echo\n");
  f.commit();
  f.open();
  const std::string s1 = f.track();
  ::chmod((f.top / "run.sh").c_str(), 0755);
  const std::string s2 = f.track();
  EXPECT_EQ(f.files(s1, s2), Strings{"run.sh"});
  EXPECT_EQ(undo(f, undo_all(f, s1, s2), true), UndoReport{});
  EXPECT_EQ(mode_of(f.top / "run.sh"), 0644u);
  f.expect_git_untouched();
}

TEST(GitUndo, ConflictsByExpectedSnapshotAndGaps) {
  GitFixture f;
  f.put("a.txt", "1\n");
  f.commit();
  f.open();
  const std::string s1 = f.track();
  f.put("a.txt", "2\n");
  const std::string s2 = f.track();  // after the agent's action
  UndoPlan plan{{s1, s2}, {{0, 1}}, {UndoItem{"a.txt", 0, 1, std::nullopt}}};
  EXPECT_EQ(undo(f, plan, false).conflicts, Strings{});
  f.put("a.txt", "3\n");  // the user after the agent
  EXPECT_EQ(undo(f, plan, false).conflicts, Strings{"a.txt"});
  // Not overwritten without leave, and not a failure either.
  EXPECT_EQ(undo(f, plan, true).failed, Losts{});
  EXPECT_EQ(read(f.top / "a.txt"), "3\n");

  // The file is back as the agent left it, but someone changed it between actions.
  const std::string s3 = f.track();
  f.put("a.txt", "2\n");
  const std::string s4 = f.track();
  UndoPlan gaps{{s1, s2, s3, s4}, {{0, 1}, {2, 3}}, {UndoItem{"a.txt", 0, 3, 0}}};
  EXPECT_EQ(undo(f, gaps, false).conflicts, Strings{"a.txt"});
  gaps.spans = {{0, 1}, {1, 3}};
  EXPECT_EQ(undo(f, gaps, false).conflicts, Strings{});
  EXPECT_EQ(undo(f, gaps, true, true), UndoReport{});
  EXPECT_EQ(read(f.top / "a.txt"), "1\n");
  f.expect_git_untouched();
}

TEST(GitUndo, LostBeforeAnythingIsWritten) {
  GitFixture f;
  f.put("d/x.txt", "x\n");
  f.put(".env", "TOKEN=1\n");
  f.commit();
  testing::write_size(f.top / "big.bin", 2097153);
  f.open();
  const std::string s1 = f.track();
  f.put("d/x.txt", "agent\n");
  testing::write_size(f.top / "big.bin", 2097160);
  const std::string s2 = f.track();
  // The folder on the way becomes a link to somewhere else.
  f.put("elsewhere/x.txt", "elsewhere\n");
  fs::rename(f.top / "d", f.top / "d-moved");
  fs::create_directory_symlink(f.top / "elsewhere", f.top / "d");
  UndoPlan plan{{s1, s2},
                {{0, 1}},
                {UndoItem{"d/x.txt", 0, 1, 0}, UndoItem{".env", 0, 1, 0}, UndoItem{"big.bin", 0, 1, 0},
                 UndoItem{"../x", 0, 1, 0}, UndoItem{"gone.txt", 5, 1, 0}}};
  const UndoReport done = undo(f, plan, true);
  const Losts want{
      {"../x", "link"}, {".env", "secret"}, {"big.bin", "big"}, {"d/x.txt", "link"}, {"gone.txt", "expired"}};
  EXPECT_EQ(done.lost, want);
  EXPECT_EQ(done.failed, want);
  EXPECT_EQ(read(f.top / "elsewhere/x.txt"), "elsewhere\n");
  f.expect_git_untouched();
}

TEST(GitUndo, AVanishedRepositoryIsLost) {
  // Nothing committed: every object the snapshots need lives in the shadow store.
  GitFixture f;
  f.put("a.txt", "a\n");
  f.open();
  const std::string s1 = f.track();
  f.put("a.txt", "b\n");
  const std::string s2 = f.track();
  fs::rename(f.top / ".git", f.top / ".git-away");
  UndoPlan plan{{s1, s2}, {{0, 1}}, {UndoItem{"a.txt", 0, 1, 0}}};
  const UndoReport done = undo(f, plan, true);
  EXPECT_EQ(done.lost, (Losts{{".git/", "repo"}}));
  EXPECT_EQ(done.lost_total, 1u);
  EXPECT_EQ(done.failed, Losts{});
  EXPECT_EQ(read(f.top / "a.txt"), "a\n");
}

// What a snapshot recorded for a path, against what the disk holds now: the object id
// of each, absent where there is none.
struct RecordedAndDisk {
  std::optional<std::string> recorded, disk;
};
RecordedAndDisk recorded_and_disk(const GitFixture& f, const std::string& id, const std::string& path) {
  RecordedAndDisk out;
  auto m = marks::Store{f.l.git->store / "quor"}.get(id);
  EXPECT_TRUE(m) << m.error().text();
  if (!m || !m->git) return out;
  auto listed = f.l.git->list(*m->git);
  EXPECT_TRUE(listed) << listed.error().text();
  if (listed && listed->count(path)) out.recorded = listed->at(path).second;
  if (present(f.top / path)) {
    auto h = f.l.git->hash_bytes(read(f.top / path));
    EXPECT_TRUE(h) << h.error().text();
    if (h) out.disk = *h;
  }
  return out;
}

// A new store starts from the person's index, whatever that index says of a file:
// that git is to take it as unchanged, that it stays off the disk (a sparse checkout),
// that it is only meant to be added, or what a file-system monitor vouched for; and
// the store's git reads the person's own settings. Each snapshot records the bytes on
// disk and gives back exactly those, also after the person takes the mark back.
TEST(GitUndo, ANewStoreRecordsTheDiskWhateverThePersonsGitSays) {
  struct Case {
    const char* name;
    const char* mark;    // run in the person's repository before the store is made
    const char* unmark;  // run later, with the file changed after it
  };
  const Case cases[] = {
      {"assume unchanged", "git update-index --assume-unchanged sub/f.txt",
       "git update-index --no-assume-unchanged sub/f.txt"},
      {"skip worktree", "git update-index --skip-worktree sub/f.txt", "git update-index --no-skip-worktree sub/f.txt"},
      {"sparse checkout", "git sparse-checkout set --no-cone '/*' '!/sub/'", "git sparse-checkout disable"},
      {"sparse index", "git sparse-checkout set --cone --sparse-index keep", "git sparse-checkout disable"},
      {"intent to add", "git rm -q --cached sub/f.txt && git add -N sub/f.txt", "git add sub/f.txt"},
      {"file-system monitor",
       "printf '#!/bin/sh\\nprintf \"token\\\\0\"\\n' > ../nothing-changed && chmod +x ../nothing-changed && "
       "git config core.fsmonitor \"$PWD/../nothing-changed\" && git status --porcelain",
       "git config --unset core.fsmonitor"},
      // A setting of the person's own that every git run reads, the store's too: git
      // then takes each file it adds to an index as unchanged from there on.
      {"ignore-stat setting", "git config --global core.ignoreStat true", "git config --global --unset core.ignoreStat"},
  };
  const std::string path = "sub/f.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitFixture f;
    f.put(path, "committed\n");
    f.put("keep/k.txt", "k\n");
    f.commit();
    sh(f.top, c.mark);
    // A sparse checkout has taken the file off the disk; a mark leaves it there.
    if (present(f.top / "sub")) f.put(path, "disk 0\n");
    f.open();
    auto check = [&](const std::string& id, const char* when) {
      auto [recorded, disk] = recorded_and_disk(f, id, path);
      EXPECT_EQ(recorded, disk) << when;
    };
    const std::string s0 = f.track();
    check(s0, "first snapshot");
    f.put(path, "disk 1\n");
    const std::string s1 = f.track();
    check(s1, "the file changed");
    f.put(path, "disk 2\n");
    const std::string s2 = f.track();
    check(s2, "the file changed again");
    auto back = f.l.restore({{path, s1}});
    EXPECT_TRUE(back) << (back ? "" : back.error().text());
    EXPECT_EQ(read(f.top / path), "disk 1\n");
    f.expect_git_untouched();

    sh(f.top, c.unmark);
    f.put(path, "disk 3\n");
    const std::string s3 = f.track();
    check(s3, "the mark taken back");
    back = f.l.restore({{path, s2}});
    EXPECT_TRUE(back) << (back ? "" : back.error().text());
    EXPECT_EQ(read(f.top / path), "disk 2\n");
  }
}

TEST(GitUndo, RestoreNamesWhatItCouldNotWrite) {
  GitFixture f;
  f.put("sub/a.txt", "a\n");
  f.put("sub/p/x.txt", "x\n");
  f.commit();
  f.open("sub");
  const std::string s = f.track();
  f.put("sub/a.txt", "changed\n");
  fs::remove_all(f.top / "sub/p");
  f.put("sub/p", "a file where the folder was\n");
  auto r = f.l.restore({{"sub/a.txt", s}, {"sub/p/x.txt", s}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "되돌리지 못한 파일: sub/p/x.txt");
  EXPECT_EQ(read(f.top / "sub/a.txt"), "a\n");
  EXPECT_EQ(read(f.top / "sub/p"), "a file where the folder was\n");
  // Into folders that are gone: they are made again.
  fs::remove(f.top / "sub/p");
  ASSERT_EQ(f.l.restore({{"sub/p/x.txt", s}}), (quor_remote::Result<void>{}));
  EXPECT_EQ(read(f.top / "sub/p/x.txt"), "x\n");
  EXPECT_EQ(leftovers(f.top), Strings{});
  f.expect_git_untouched();
}

// A file in a nested repository or a submodule is not recorded in git mode: a restore
// that is asked for one says it did not bring it back, and leaves it as it is.
TEST(GitUndo, RestoreNamesFilesOfNestedRepositories) {
  struct Case {
    const char* name;
    const char* setup;  // makes "inner" with "inner/x.txt" holding "x"
  };
  const Case cases[] = {
      {"nested repository", "git init -q inner && printf x > inner/x.txt && git -C inner add x.txt"},
      {"submodule",
       "git init -q ../source && printf x > ../source/x.txt && git -C ../source add x.txt && "
       "git -C ../source commit -q -m s && git -c protocol.file.allow=always submodule add -q ../source inner && "
       "git commit -q -m sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitFixture f;
    f.put("a.txt", "a\n");
    f.commit();
    sh(f.top, c.setup);
    f.open();
    const std::string s = f.track();
    f.put("a.txt", "agent\n");
    f.put("inner/x.txt", "agent");
    auto r = f.l.restore({{"a.txt", s}, {"inner/x.txt", s}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "되돌리지 못한 파일: inner/x.txt");
    EXPECT_EQ(read(f.top / "a.txt"), "a\n");
    EXPECT_EQ(read(f.top / "inner/x.txt"), "agent");
  }
}

// Names git's index refuses (".git" in another letter case, the forms Windows and
// macOS take for ".git", a link named as one of git's own files) are held in both
// modes like any other file: recorded with their bytes, an edit listed, and undo
// writing them back, never into the person's ".git".
TEST(GitUndo, NamesGitRefusesAreHeldInBothModes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"GIT~1/x.txt", "short name\n"}, {".git. ", "trailing dot and space\n"}, {".GIT/z.txt", "upper case\n"},
      {"d/.Git", "a file\n"},          {".g\xE2\x80\x8Cit/y.txt", "folds to .git on macOS\n"}};
  for (bool git_mode : {true, false}) {
    SCOPED_TRACE(git_mode ? "git mode" : "copy mode");
    GitFixture g;
    testing::Fixture c;
    const fs::path top = git_mode ? g.top : c.folder;
    const Local& l = git_mode ? g.l : c.l;
    if (git_mode) {
      g.put("a.txt", "a\n");
      g.commit();
      sh(g.top, "git config core.protectHFS true");
    }
    for (const auto& [p, bytes] : files) testing::write(top / p, bytes);
    fs::create_directories(top / "sub");
    fs::create_symlink("../a.txt", top / "sub/.gitmodules");
    if (git_mode) g.open();
    auto track = [&] { return git_mode ? g.track() : c.track(); };
    const std::string s1 = track();
    auto view = l.view(s1);
    ASSERT_TRUE(view) << view.error().text();
    for (const auto& [p, bytes] : files) {
      auto held = view->content(p);
      ASSERT_TRUE(held) << p;
      if (git_mode) {
        ASSERT_TRUE(view->listing.count(p)) << p;
        EXPECT_EQ(view->shadow->blob(view->listing.at(p).second).value_or(""), bytes) << p;
      } else {
        EXPECT_EQ(held->value_or(""), bytes) << p;
      }
    }
    for (const auto& [p, bytes] : files) testing::write(top / p, "agent\n");
    fs::remove(top / "sub/.gitmodules");
    fs::create_symlink("elsewhere", top / "sub/.gitmodules");
    const std::string s2 = track();
    Strings changed;
    for (const auto& [p, bytes] : files) changed.push_back(p);
    changed.push_back("sub/.gitmodules");
    std::sort(changed.begin(), changed.end());
    auto listed = l.files(s1, s2);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, changed);
    std::vector<std::pair<std::string, std::string>> back;
    for (const auto& p : changed) back.emplace_back(p, s1);
    auto r = l.restore(back);
    EXPECT_TRUE(r) << r.error().text();
    for (const auto& [p, bytes] : files) EXPECT_EQ(read(top / p), bytes) << p;
    EXPECT_EQ(fs::read_symlink(top / "sub/.gitmodules"), "../a.txt");
    if (git_mode) g.expect_git_untouched();
  }
}

// A name that is not UTF-8 is held as `skip name`, in git mode too: a restore asked for
// it by its raw bytes leaves it on disk and says it did not bring it back, whether git
// tracks it or not.
TEST(GitUndo, RestoreOfARawNameTheSnapshotCouldNotHold) {
  for (const std::string name : {"bad\xff.txt", "d\xff/x.txt"}) {
    for (bool tracked : {false, true}) {
      SCOPED_TRACE(name + (tracked ? " tracked" : " untracked"));
      GitFixture f;
      f.put("a.txt", "a\n");
      if (tracked) f.put(name, "the user's\n");
      f.commit();
      if (!tracked) f.put(name, "the user's\n");
      f.open();
      const std::string s = f.track();
      f.put("a.txt", "agent\n");
      auto r = f.l.restore({{"a.txt", s}, {name, s}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "되돌리지 못한 파일: " + name);
      EXPECT_EQ(read(f.top / "a.txt"), "a\n");
      EXPECT_EQ(read(f.top / name), "the user's\n");
      f.expect_git_untouched();
    }
  }
}

// Paths are handed to git one a line; a name that ends in a carriage return comes back
// and is found to have come back.
TEST(GitUndo, ANameEndingInACarriageReturn) {
  GitFixture f;
  f.put("cr\r", "one\n");
  f.put("\"quoted\r", "two\n");
  f.commit();
  f.open();
  const std::string s1 = f.track();
  f.put("cr\r", "agent\n");
  f.put("\"quoted\r", "agent\n");
  const std::string s2 = f.track();
  EXPECT_EQ(f.files(s1, s2), (Strings{"\"quoted\r", "cr\r"}));
  auto r = f.l.restore({{"cr\r", s1}, {"\"quoted\r", s1}});
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(read(f.top / "cr\r"), "one\n");
  EXPECT_EQ(read(f.top / "\"quoted\r"), "two\n");
  f.expect_git_untouched();
}

}  // namespace
}  // namespace quor_snapshot::local
