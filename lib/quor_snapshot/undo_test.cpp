// Undo and restore: checks before anything is written, conflicts, lost files, the
// writing phases and what they refuse to do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "quor_remote/reply.hpp"
#include "quor_remote/snap_act.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/query_fixture.hpp"
#include "quor_snapshot/undo.hpp"

namespace quor_snapshot::local {
namespace {

using marks::Entry;
using marks::Why;
using quor_remote::Lost;
using quor_remote::UndoItem;
using quor_remote::UndoPlan;
using quor_remote::UndoReport;
using testing::Fixture;
using testing::mode_of;
using testing::names_in;
using testing::present;
using testing::read;
using testing::write;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Losts = std::vector<Lost>;

UndoReport undo(const Fixture& f, const UndoPlan& plan, bool apply, bool overwrite = false) {
  auto r = f.l.undo(plan, apply, overwrite);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : UndoReport{};
}

UndoItem item(std::string file, std::uint32_t to, std::optional<std::uint32_t> expect = std::nullopt,
              std::optional<std::uint32_t> since = std::nullopt) {
  return UndoItem{std::move(file), to, expect, since};
}

mode_t umask_now() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(Undo, ItemsThatCannotBeBroughtBack) {
  Fixture f;
  f.l.file_limit = 4;
  write(f.folder / "big.bin", "0123456789");
  write(f.folder / "real/x.txt", "x\n");
  write(f.folder / "ok.txt", "ok\n");
  std::string s = f.track();
  write(f.t / "elsewhere/x.txt", "not yours\n");
  fs::remove_all(f.folder / "real");
  fs::create_directory_symlink(f.t / "elsewhere", f.folder / "real");
  fs::remove(f.folder / "ok.txt");

  UndoPlan plan{{s},
                {},
                {item("big.bin", 0), item("../x", 0), item(".env", 0), item("real/x.txt", 0), item("gone", 7),
                 item("ok.txt", 0)}};
  Losts lost{{"../x", "link"}, {".env", "secret"}, {"big.bin", "big"}, {"gone", "expired"}, {"real/x.txt", "link"}};
  UndoReport dry = undo(f, plan, false);
  EXPECT_EQ(dry.lost, lost);
  EXPECT_EQ(dry.lost_total, 5u);
  EXPECT_TRUE(dry.failed.empty());
  EXPECT_TRUE(dry.conflicts.empty());
  EXPECT_FALSE(present(f.folder / "ok.txt"));  // a dry run writes nothing

  // Applied, the items that were never brought back are failures too, with the same
  // words; the one that could be is written.
  UndoReport applied = undo(f, plan, true, true);
  EXPECT_EQ(applied.lost, lost);
  EXPECT_EQ(applied.failed, lost);
  EXPECT_TRUE(applied.locked.empty());
  EXPECT_EQ(read(f.folder / "ok.txt"), "ok\n");
  EXPECT_EQ(read(f.t / "elsewhere/x.txt"), "not yours\n");
}

TEST(Undo, OnlyExpiredItem) {
  Fixture f;
  UndoPlan plan{{"no-such"}, {}, {item("a.txt", 7)}};
  UndoReport want;
  want.lost = {{"a.txt", "expired"}};
  want.lost_total = 1;
  EXPECT_EQ(undo(f, plan, false), want);
  want.failed = want.lost;
  EXPECT_EQ(undo(f, plan, true, true), want);
  // An id that names no snapshot is expired the same way.
  plan.items[0].to = 0;
  EXPECT_EQ(undo(f, plan, true), want);
}

TEST(Undo, UnchangedFileNeedsNothing) {
  Fixture f;
  write(f.folder / "a.txt", "a\n");
  std::string s = f.track();
  EXPECT_EQ(undo(f, UndoPlan{{s}, {}, {item("a.txt", 0)}}, true), UndoReport{});
}

TEST(Undo, Conflicts) {
  Fixture f;
  write(f.folder / "a.txt", "before\n");
  std::string s0 = f.track();
  write(f.folder / "a.txt", "agent\n");
  std::string s1 = f.track();
  write(f.folder / "a.txt", "user\n");
  std::string s2 = f.track();
  write(f.folder / "a.txt", "agent again\n");
  std::string s3 = f.track();
  // trees: 0 before, 1 after the first action, 2 before the second, 3 after it.
  struct Case {
    const char* name;
    UndoItem it;
    bool conflict;
  } cases[] = {
      {"no expect, no since", item("a.txt", 0), true},
      {"expect matches", item("a.txt", 0, 3), false},
      {"expect is the older state", item("a.txt", 0, 1), true},
      {"expect not opened", item("a.txt", 0, 9), true},
      {"since covers the user's gap", item("a.txt", 0, 3, 0), true},
      {"since after the gap", item("a.txt", 0, 3, 1), false},
  };
  for (const auto& c : cases) {
    UndoPlan plan{{s0, s1, s2, s3}, {{0, 1}, {2, 3}}, {c.it}};
    UndoReport r = undo(f, plan, false);
    EXPECT_EQ(r.conflicts, c.conflict ? Strings{"a.txt"} : Strings{}) << c.name;
  }

  // Applied without overwrite, a conflict is left as it is and is no failure.
  UndoPlan plan{{s0, s1, s2, s3}, {{0, 1}, {2, 3}}, {item("a.txt", 0, 3, 0)}};
  UndoReport kept = undo(f, plan, true, false);
  EXPECT_EQ(kept.conflicts, Strings{"a.txt"});
  EXPECT_TRUE(kept.failed.empty());
  EXPECT_EQ(read(f.folder / "a.txt"), "agent again\n");
  // With overwrite it is brought back all the same.
  UndoReport over = undo(f, plan, true, true);
  EXPECT_EQ(over.conflicts, Strings{"a.txt"});
  EXPECT_TRUE(over.failed.empty());
  EXPECT_EQ(read(f.folder / "a.txt"), "before\n");
}

TEST(Undo, RestoreIntoMissingFolders) {
  Fixture f;
  write(f.folder / "d/e/f.txt", "kept\n");
  fs::permissions(f.folder / "d/e/f.txt", static_cast<fs::perms>(0640));
  testing::age_by(f.folder / "d/e/f.txt", std::chrono::hours(48));
  fs::create_symlink("e/f.txt", f.folder / "d/link");
  std::string s = f.track();
  fs::remove_all(f.folder / "d");

  auto r = f.l.restore({{"d/e/f.txt", s}, {"d/link", s}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read(f.folder / "d/e/f.txt"), "kept\n");
  EXPECT_EQ(mode_of(f.folder / "d/e/f.txt"), 0640u);
  EXPECT_EQ(fs::read_symlink(f.folder / "d/link"), "e/f.txt");
  EXPECT_EQ(mode_of(f.folder / "d"), 0777u & ~umask_now());
  EXPECT_EQ(mode_of(f.folder / "d/e"), 0777u & ~umask_now());
  struct stat st;
  ASSERT_EQ(::lstat((f.folder / "d/e/f.txt").c_str(), &st), 0);
  EXPECT_GT(fsutil::mtime_ns(st) + 60'000'000'000ULL, fsutil::now_ns());  // written now, not the recorded time
  EXPECT_EQ(names_in(f.folder / "d"), (Strings{"e", "link"}));
  EXPECT_EQ(names_in(f.folder / "d/e"), Strings{"f.txt"});
}

// Past the length of path the system opens in one go, a folder too wide for all of
// its sub-folders to stay open while they wait is still walked to the bottom: every
// file is recorded, and brought back.
TEST(Undo, WideFolderBelowAPathLongerThanTheSystemOpens) {
  Fixture f;
  testing::LongPath deep(f.folder, 5400);
  ASSERT_GE(deep.fd(), 0);
  constexpr int kWide = 300;
  auto name = [](int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "c%04d", i);
    return std::string(buf);
  };
  std::vector<std::string> files;
  for (int i = 0; i < kWide; ++i) {
    for (const char* rel : {"/f.txt", "/sub/f.txt"}) {
      testing::write_at(deep.fd(), name(i) + rel, name(i) + rel + "\n");
      files.push_back(name(i) + rel);
    }
  }
  std::string s = f.track();
  auto m = marks::Store{store_dir(f.l)}.get(s);
  ASSERT_TRUE(m) << m.error().text();
  Strings missing;
  for (const auto& file : files) {
    const marks::Entry* e = m->entries.find(deep.rel() + "/" + file);
    if (e == nullptr || e->k != marks::Kind::file) missing.push_back(file);
  }
  EXPECT_EQ(missing, Strings{});

  std::vector<std::pair<std::string, std::string>> back;
  for (const auto& file : files) {
    ASSERT_EQ(::unlinkat(deep.fd(), file.c_str(), 0), 0) << file;
    back.emplace_back(deep.rel() + "/" + file, s);
  }
  auto r = f.l.restore(back);
  ASSERT_TRUE(r) << r.error().text().substr(0, 100);
  Strings wrong;
  for (const auto& file : files) {
    if (testing::read_at(deep.fd(), file) != file + "\n") wrong.push_back(file);
  }
  EXPECT_EQ(wrong, Strings{});
}

TEST(Undo, RemovesCreatedFilesAndTheirNewFolders) {
  for (bool user_file : {false, true}) {
    Fixture f;
    write(f.folder / "top.txt", "t\n");
    std::string s0 = f.track();
    write(f.folder / "a/b/c.txt", "new\n");
    std::string s1 = f.track();
    if (user_file) write(f.folder / "a/b/keep.txt", "mine\n");
    UndoReport r = undo(f, UndoPlan{{s0, s1}, {{0, 1}}, {item("a/b/c.txt", 0, 1, 0)}}, true);
    EXPECT_EQ(r, UndoReport{});
    EXPECT_FALSE(present(f.folder / "a/b/c.txt"));
    if (user_file) {
      EXPECT_EQ(read(f.folder / "a/b/keep.txt"), "mine\n");
    } else {
      EXPECT_FALSE(present(f.folder / "a"));
    }
    EXPECT_EQ(read(f.folder / "top.txt"), "t\n");
  }
}

TEST(Undo, NothingWrittenBelowALinkThatAppearsLate) {
  // The checks passed; the parent turned into a link before the phases ran.
  Fixture f;
  write(f.folder / "p/x", "agent's\n");
  write(f.folder / "q/y", "agent's\n");
  std::string s = f.put({{"q/y", Entry::link("t")}});
  auto v = f.l.view(s);
  ASSERT_TRUE(v);
  write(f.t / "outside/x", "outside\n");
  write(f.t / "outside/y", "outside\n");
  fs::remove_all(f.folder / "p");
  fs::remove_all(f.folder / "q");
  fs::create_directory_symlink(f.t / "outside", f.folder / "p");
  fs::create_directory_symlink(f.t / "outside", f.folder / "q");

  std::vector<Todo> todos{{PathState::absent(), "p/x", "p/x", &*v, false},
                          {PathState::link("t"), "q/y", "q/y", &*v, false}};
  std::map<std::string, std::string> failed;
  carry_out(todos, failed);
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{"p/x", "link"}, {"q/y", "link"}}));
  EXPECT_EQ(read(f.t / "outside/x"), "outside\n");
  EXPECT_EQ(read(f.t / "outside/y"), "outside\n");
  EXPECT_FALSE(quor_snapshot::parents_real(f.folder, "p/x"));
  EXPECT_TRUE(quor_snapshot::parents_real(f.folder, "missing/x"));
  EXPECT_TRUE(quor_snapshot::parents_real(f.folder, "x"));
}

TEST(Undo, LostFilesOfTheActions) {
  Fixture f;
  write(f.folder / "log.txt", "now longer than ten bytes\n");
  fs::create_directories(f.folder / "kept_cache");
  // An opaque folder replaced by a link to a folder still holds what it held; a link
  // to a file or to nothing does not.
  write(f.t / "moved_cache/x.js", "x\n");
  fs::create_directory_symlink(f.t / "moved_cache", f.folder / "linked_cache");
  fs::create_symlink(f.folder / "log.txt", f.folder / "file_cache");
  fs::create_symlink(f.t / "nothing", f.folder / "dangling_cache");
  std::string a = f.put({{"log.txt", Entry::skip(Why::big, 10, 123)},
                         {"same.bin", Entry::skip(Why::big, 10, 123)},
                         {"gone_cache", Entry::opaque(Why::folder)},
                         {"kept_cache", Entry::opaque(Why::folder)},
                         {"linked_cache", Entry::opaque(Why::folder)},
                         {"file_cache", Entry::opaque(Why::folder)},
                         {"dangling_cache", Entry::opaque(Why::folder)},
                         {"slow", Entry::opaque(Why::time)},
                         {"x.txt", Entry::file(sha256_hex("x"), 1, 1, 1, 0644)}});
  std::string b = f.put({{"same.bin", Entry::file(sha256_hex("y"), 10, 123, 1, 0644)}});
  UndoReport r = undo(f, UndoPlan{{a, b}, {{0, 1}}, {}}, false);
  EXPECT_EQ(r.lost, (Losts{{"dangling_cache/", "folder"},
                           {"file_cache/", "folder"},
                           {"gone_cache/", "folder"},
                           {"log.txt", "big"}}));
  EXPECT_EQ(r.lost_total, 4u);
}

TEST(Undo, LostListIsCut) {
  Fixture f;
  UndoPlan plan{{}, {}, {}};
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", 249 - i);
    plan.items.push_back(item(name, 0));
  }
  UndoReport r = undo(f, plan, false);
  ASSERT_EQ(r.lost.size(), 200u);
  EXPECT_EQ(r.lost.front().file, "f000");
  EXPECT_EQ(r.lost.back().file, "f199");
  EXPECT_EQ(r.lost_total, 250u);
}

TEST(Undo, RestoreNamesWhatItCouldNotWrite) {
  Fixture f;
  write(f.folder / "a.txt", "a\n");
  write(f.folder / "b.txt", "b\n");
  std::string s = f.track();
  write(f.folder / "a.txt", "changed\n");
  fs::remove(f.folder / "b.txt");
  write(f.folder / "b.txt/user.txt", "a folder now, with the user's file\n");
  auto r = f.l.restore({{"a.txt", s}, {"b.txt", s}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "되돌리지 못한 파일: b.txt");
  EXPECT_EQ(read(f.folder / "a.txt"), "a\n");
  EXPECT_EQ(read(f.folder / "b.txt/user.txt"), "a folder now, with the user's file\n");
}

TEST(Undo, RestoreFailsForWhatItCouldNotEvenLookAt) {
  Fixture f;
  write(f.folder / "a.txt", "a\n");
  write(f.folder / "sub/s.txt", "s\n");
  std::string s = f.track();
  fs::remove(f.folder / "a.txt");
  fs::remove_all(f.folder / "sub");
  fs::create_directories(f.t / "away");
  fs::create_directory_symlink(f.t / "away", f.folder / "sub");
  auto r = f.l.restore({{"a.txt", s}, {".env", s}, {"old.txt", sha256_hex("expired")}, {"sub/s.txt", s}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "되돌리지 못한 파일: .env, old.txt, sub/s.txt");
  EXPECT_EQ(read(f.folder / "a.txt"), "a\n");
  EXPECT_FALSE(present(f.t / "away/s.txt"));
}

// A name that is not UTF-8 is held as `skip name`: no record says what it held, nor
// that it was absent. A restore asked for it by its raw bytes (a file, or a file in
// such a folder) leaves it on disk and says it did not bring it back.
TEST(Undo, RestoreOfARawNameTheSnapshotCouldNotHold) {
  for (const std::string name : {"bad\xff.txt", "d\xff/x.txt"}) {
    SCOPED_TRACE(name);
    Fixture f;
    write(f.folder / "a.txt", "a\n");
    write(f.folder / name, "the user's\n");
    const std::string s = f.track();
    write(f.folder / "a.txt", "agent\n");
    auto r = f.l.restore({{"a.txt", s}, {name, s}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "되돌리지 못한 파일: " + name);
    EXPECT_EQ(read(f.folder / "a.txt"), "a\n");
    EXPECT_EQ(read(f.folder / name), "the user's\n");
  }
}

// A stored copy or a record that no longer holds what its name says never takes the
// place of the user's file: the restore fails and the file stays as it was.
TEST(Undo, DamagedStoreLeavesTheFileAsItWas) {
  const std::string original = "original content of a\n";
  const std::string planted = "planted content\n";
  auto blob_of = [](const Fixture& f, const std::string& text) {
    return marks::Store{store_dir(f.l)}.blob(sha256_hex(text));
  };
  struct Case {
    const char* what;
    std::function<void(const Fixture&, const std::string& id)> damage;
  } cases[] = {
      {"stored copy cut short",
       [&](const Fixture& f, const std::string&) { fs::resize_file(blob_of(f, original), original.size() / 2); }},
      {"stored copy altered",
       [&](const Fixture& f, const std::string&) {
         std::string text = original;
         text[0] = 'O';
         write(blob_of(f, original), text);
       }},
      {"record names another content",
       [&](const Fixture& f, const std::string& id) {
         fs::path record = store_dir(f.l) / "trees" / id;
         std::string text = read(record);
         std::string from = sha256_hex(original), to = sha256_hex(planted);
         ASSERT_NE(text.find(from), std::string::npos);
         text.replace(text.find(from), from.size(), to);
         write(record, text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    write(f.folder / "a.txt", original);
    write(f.folder / "planted.txt", planted);
    std::string s = f.track();
    write(f.folder / "a.txt", "current\n");
    c.damage(f, s);
    auto r = f.l.restore({{"a.txt", s}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "되돌리지 못한 파일: a.txt");
    EXPECT_EQ(read(f.folder / "a.txt"), "current\n");
    EXPECT_EQ(names_in(f.folder), (Strings{"a.txt", "planted.txt"}));
  }
}

TEST(Undo, FolderThatCannotBeRemovedIsReported) {
  Fixture f;
  std::string s0 = f.track();
  fs::create_directories(f.folder / "d");
  fs::create_directories(f.folder / "e");
  std::string s1 = f.track();
  write(f.folder / "d/user.txt", "mine\n");
  UndoReport r = undo(f, UndoPlan{{s0, s1}, {{0, 1}}, {item("d/", 0, 1, 0), item("e/", 0, 1, 0)}}, true);
  EXPECT_EQ(r.failed, (Losts{{"d/", "failed"}}));
  EXPECT_EQ(read(f.folder / "d/user.txt"), "mine\n");
  EXPECT_FALSE(present(f.folder / "e"));
}

TEST(Undo, PlantedTemporaryNameIsNeverFollowed) {
  Fixture f;
  write(f.folder / "a.txt", "a\n");
  fs::permissions(f.folder / "a.txt", static_cast<fs::perms>(0755));
  std::string s = f.track();
  write(f.folder / "a.txt", "agent\n");
  write(f.t / "victim", "precious\n");
  fs::permissions(f.t / "victim", static_cast<fs::perms>(0600));
  // The names the next writes will take: process id and the next counter values.
  std::uint64_t n = next_count();
  for (std::uint64_t i = 1; i <= 4; ++i) {
    fs::create_symlink(f.t / "victim", f.folder / (".quor-undo-" + std::to_string(::getpid()) + "-" + std::to_string(n + i)));
  }
  UndoReport r = undo(f, UndoPlan{{s}, {}, {item("a.txt", 0)}}, true, true);
  EXPECT_EQ(r.failed, (Losts{{"a.txt", "failed"}}));
  EXPECT_EQ(read(f.t / "victim"), "precious\n");
  EXPECT_EQ(mode_of(f.t / "victim"), 0600u);
  EXPECT_EQ(read(f.folder / "a.txt"), "agent\n");
  // The planted names are not ours to remove; the next write takes a free name.
  EXPECT_EQ(names_in(f.folder).size(), 5u);
  for (std::uint64_t i = 1; i <= 4; ++i) (void)next_count();
  r = undo(f, UndoPlan{{s}, {}, {item("a.txt", 0)}}, true, true);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(read(f.folder / "a.txt"), "a\n");
  EXPECT_EQ(mode_of(f.folder / "a.txt"), 0755u);
}

TEST(Undo, ModeOnlyChangeIsBroughtBack) {
  Fixture f;
  write(f.folder / "run.sh", "#!/bin/sh\n");
  fs::permissions(f.folder / "run.sh", static_cast<fs::perms>(0755));
  std::string s0 = f.track();
  fs::permissions(f.folder / "run.sh", static_cast<fs::perms>(0644));
  std::string s1 = f.track();
  ASSERT_EQ(f.files(s0, s1), Strings{"run.sh"});
  UndoReport r = undo(f, UndoPlan{{s0, s1}, {{0, 1}}, {item("run.sh", 0, 1, 0)}}, true);
  EXPECT_EQ(r, UndoReport{});
  EXPECT_EQ(mode_of(f.folder / "run.sh"), 0755u);
}

TEST(Undo, FileAndFolderSwapPlaces) {
  Fixture f;
  write(f.folder / "p", "a file\n");
  write(f.folder / "q/inner.txt", "in a folder\n");
  std::string s0 = f.track();
  fs::remove(f.folder / "p");
  write(f.folder / "p/x.txt", "now a folder\n");
  fs::remove_all(f.folder / "q");
  write(f.folder / "q", "now a file\n");
  std::string s1 = f.track();
  Strings changed = f.files(s0, s1);
  EXPECT_EQ(changed, (Strings{"p", "p/x.txt", "q", "q/inner.txt"}));
  UndoPlan plan{{s0, s1}, {{0, 1}}, {}};
  for (const auto& p : changed) plan.items.push_back(item(p, 0, 1, 0));
  EXPECT_EQ(undo(f, plan, true), UndoReport{});
  EXPECT_EQ(read(f.folder / "p"), "a file\n");
  EXPECT_EQ(read(f.folder / "q/inner.txt"), "in a folder\n");
}

}  // namespace
}  // namespace quor_snapshot::local
