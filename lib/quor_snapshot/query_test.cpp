// Comparing two snapshots of a plain folder: changed paths, changed-file records and
// patches.
#include <gtest/gtest.h>

#include "quor_remote/reply.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/query.hpp"
#include "quor_snapshot/query_fixture.hpp"

namespace quor_snapshot::local {
namespace {

using marks::Entry;
using marks::Manifest;
using marks::Store;
using marks::Why;
using quor_remote::FileDiff;
using testing::Fixture;
using testing::kExpired;
using testing::write;
namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

TEST(Query, EqualIdsAndNoPathsOpenNothing) {
  Fixture f;
  EXPECT_EQ(f.files("nothing", "nothing"), Strings{});
  EXPECT_TRUE(f.diff("nothing", "nothing", {"a"}).empty());
  std::string id = f.track();
  EXPECT_TRUE(f.diff(id, "nothing", {}).empty());
  // Different ids are opened, and one that names nothing fails.
  auto r = f.l.files(id, "nothing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kExpired);
}

TEST(Query, OpeningSnapshots) {
  Fixture f;
  write(f.folder / "a.txt", "a\n");
  std::string id = f.track();
  ASSERT_TRUE(f.l.view(id));
  struct Case {
    std::string id;
    const char* message;
  } cases[] = {
      {id.substr(0, 63), kExpired},      // not an id: would be a shadow tree
      {std::string(64, 'G'), kExpired},  // not hex
      {sha256_hex("none"), kExpired},
  };
  for (const auto& c : cases) {
    auto v = f.l.view(c.id);
    ASSERT_FALSE(v) << c.id;
    EXPECT_EQ(v.error().message(), c.message) << c.id;
  }
  EXPECT_EQ(f.l.root(), f.l.folder);
  // Upper-case hex is a copy-store id too: found when the store holds it by that name.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(f.l.view(upper));
  fs::copy_file(store_dir(f.l) / "roots" / id, store_dir(f.l) / "roots" / upper);
  fs::copy_file(store_dir(f.l) / "trees" / id, store_dir(f.l) / "trees" / upper);
  auto by_upper = f.l.view(upper);
  ASSERT_TRUE(by_upper) << by_upper.error().text();
  EXPECT_EQ(by_upper->state("a.txt", false)->kind, PathState::Kind::File);

  // A record of the parent folder found in this folder's store belongs elsewhere;
  // so does one of a sibling.
  Fixture sub;
  fs::create_directories(sub.folder / "sub");
  Local inner = Local::open(sub.root, sub.folder / "sub", {});
  Manifest m;
  m.worktree = sub.folder.string();
  auto parent_id = Store{store_dir(inner)}.put(m);
  m.worktree = (sub.t / "other").string();
  auto other_id = Store{store_dir(inner)}.put(m);
  ASSERT_TRUE(parent_id && other_id);
  for (const auto& bad : {*parent_id, *other_id}) {
    auto v = inner.view(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "다른 폴더의 기록입니다");
  }
  // A record kept in another store of the root, in its "quor" folder, is found.
  Manifest own;
  own.worktree = inner.folder.string();
  own.entries.set("x", Entry::link("y"));
  auto elsewhere = Store{sub.root / "shadow" / "quor"}.put(own);
  ASSERT_TRUE(elsewhere);
  auto v = inner.view(*elsewhere);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->store, sub.root / "shadow" / "quor");
  EXPECT_EQ(v->base, inner.folder);
}

TEST(Query, StatesOfAView) {
  Fixture f;
  std::string id = f.put({{"f", Entry::file(sha256_hex("x"), 1, 5, 5, 0644)},
                          {"l", Entry::link("../t")},
                          {"empty", Entry::dir()},
                          {"big", Entry::skip(Why::big, 9, 9)},
                          {"cache", Entry::opaque(Why::folder)},
                          {"src/a/b.c", Entry::file(sha256_hex("y"), 1, 5, 5, 0644)}});
  auto v = f.l.view(id);
  ASSERT_TRUE(v);
  struct Case {
    const char* path;
    bool folder;
    PathState want;
  } cases[] = {
      {"f", false, PathState::file(sha256_hex("x"))},
      {"l", false, PathState::link("../t")},
      {"empty", true, PathState::dir()},
      {"big", false, PathState::skipped("big")},
      {"cache", true, PathState::skipped("folder")},
      {"cache/deep/x", false, PathState::skipped("folder")},
      {"src", true, PathState::dir()},
      {"src/a", false, PathState::dir()},
      {"sr", false, PathState::absent()},
      {"nothing", false, PathState::absent()},
  };
  for (const auto& c : cases) {
    auto s = v->state(c.path, c.folder);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.want) << c.path;
  }
  // The blob was never stored: the content is gone.
  auto c = v->content("f");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "보관 기간이 지난 파일입니다");
  EXPECT_EQ(v->content("l").value(), std::optional<std::string>("../t"));
  EXPECT_EQ(v->content("big").value(), std::nullopt);
  EXPECT_EQ(v->content("nothing").value(), std::nullopt);
}

TEST(Query, ChangedPathsOfTwoRecordings) {
  Fixture f;
  write(f.folder / "same.txt", "same\n");
  write(f.folder / "edit.txt", "one\n");
  write(f.folder / "gone.txt", "bye\n");
  write(f.folder / "grown/old.txt", "old\n");
  fs::create_directories(f.folder / "was_empty");
  fs::create_symlink("same.txt", f.folder / "link");
  write(f.folder / "debug.log", "ignored by the built-in list\n");
  std::string a = f.track();

  write(f.folder / "edit.txt", "two\n");
  fs::remove(f.folder / "gone.txt");
  write(f.folder / "grown/new.txt", "new\n");
  fs::remove(f.folder / "was_empty");
  fs::create_directories(f.folder / "now_empty");
  fs::remove(f.folder / "link");
  fs::create_symlink("edit.txt", f.folder / "link");
  write(f.folder / "debug.log", "changed, still ignored\n");
  fs::permissions(f.folder / "same.txt", fs::perms::owner_all);
  write(f.folder / ".env", "TOKEN=1\n");  // secret: recorded as skipped, no content
  std::string b = f.track();

  Strings want{"edit.txt", "gone.txt", "grown/new.txt", "link", "now_empty/", "same.txt", "was_empty/"};
  EXPECT_EQ(f.files(a, b), want);
  // The other way round the same paths differ.
  EXPECT_EQ(f.files(b, a), want);
}

TEST(Query, ChangedPathsByRecordRules) {
  Fixture f;
  std::string h1 = sha256_hex("1"), h2 = sha256_hex("2");
  std::string a = f.put({
      {"skip_same", Entry::file(h1, 3, 7, 1, 0644)},     // file then skip with equal size and time
      {"skip_moved", Entry::file(h1, 3, 7, 1, 0644)},    // file then skip of another time
      {"ctime_only", Entry::file(h1, 3, 7, 1, 0644)},    // only the status-change time moved
      {"was_skipped", Entry::skip(Why::secret, 1, 1)},   // skipped before: never listed
      {"opaque/x", Entry::file(h1, 3, 7, 1, 0644)},
      {"cache", Entry::opaque(Why::folder)},              // whatever appears below is unknown
      {"emptied", Entry::dir()},
      {"filled", Entry::dir()},
  });
  std::string b = f.put({
      {"skip_same", Entry::skip(Why::big, 3, 7)},
      {"skip_moved", Entry::skip(Why::big, 3, 8)},
      {"ctime_only", Entry::file(h1, 3, 7, 2, 0644)},
      {"was_skipped", Entry::file(h2, 1, 2, 2, 0644)},
      {"opaque", Entry::opaque(Why::ignored)},
      {"cache/new", Entry::file(h2, 1, 2, 2, 0644)},
      {"emptied", Entry::link("x")},
      {"filled/y", Entry::file(h2, 1, 2, 2, 0644)},
  });
  EXPECT_EQ(f.files(a, b), (Strings{"emptied", "emptied/", "filled/y", "opaque/x", "skip_moved"}));
}

// The record rules hold however deep the folder: a chain of folders with a file on
// every level, and the same changes made at its top, part way down and at its bottom.
TEST(Query, ChangedPathsAlongADeepChain) {
  Fixture f;
  constexpr int kLevels = 3000;
  const std::string h1 = sha256_hex("1"), h2 = sha256_hex("2");
  std::vector<std::string> level;  // the chain's folder on each level
  for (std::string at; static_cast<int>(level.size()) < kLevels; at += at.empty() ? "d" : "/d") level.push_back(at);
  auto in = [&](int i, const char* name) { return level[static_cast<std::size_t>(i)].empty() ? std::string(name) : level[static_cast<std::size_t>(i)] + "/" + name; };
  std::map<std::string, Entry> a, b;
  for (int i = 0; i < kLevels; ++i) {
    a[in(i, "f")] = b[in(i, "f")] = Entry::file(h1, 1, 1, 1, 0644);
  }
  Strings want;
  for (int i : {0, 1234, kLevels - 1}) {
    b[in(i, "f")] = Entry::file(h2, 1, 2, 2, 0644);  // edited
    a[in(i, "gone")] = Entry::file(h1, 1, 1, 1, 0644);
    b[in(i, "new")] = Entry::file(h2, 1, 2, 2, 0644);
    a[in(i, "emptied")] = Entry::dir();
    b[in(i, "emptied")] = Entry::link("x");
    a[in(i, "cache")] = Entry::opaque(Why::folder);  // what appears below it is unknown
    b[in(i, "cache") + "/new"] = Entry::file(h2, 1, 2, 2, 0644);
    a[in(i, "same")] = b[in(i, "same")] = Entry::opaque(Why::many);
    for (const char* name : {"emptied", "f", "gone", "new"}) want.push_back(in(i, name));
    want.push_back(in(i, "emptied") + "/");
  }
  std::sort(want.begin(), want.end());
  std::string ia = f.put(a), ib = f.put(b);
  EXPECT_EQ(f.files(ia, ib), want);
}

TEST(Query, ChangedFileRecords) {
  Fixture f;
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "line " + std::to_string(i) + "\n";
  write(f.folder / "edit.txt", ten);
  write(f.folder / "gone.txt", "a\nb\n");
  write(f.folder / "same.txt", "same\n");
  write(f.folder / "bin7999", std::string(7999, 'x') + '\0');
  write(f.folder / "bin8000", std::string(8000, 'x') + '\0');
  testing::write_size(f.folder / "cap_exact", kContentCap, 'a');
  testing::write_size(f.folder / "cap_over", kContentCap + 1, 'a');
  std::string a = f.track();

  std::string edited = ten;
  edited.replace(edited.find("line 4"), 6, "LINE 4");
  write(f.folder / "edit.txt", edited + "more\n");
  fs::remove(f.folder / "gone.txt");
  write(f.folder / "src/new.c", "x\ny\nz");
  write(f.folder / "bin7999", std::string(7999, 'y') + '\0');
  write(f.folder / "bin8000", std::string(8000, 'y') + '\0');
  testing::write_size(f.folder / "cap_exact", kContentCap, 'b');
  testing::write_size(f.folder / "cap_over", kContentCap + 1, 'b');
  write(f.folder / "x.log", "ignored\n");
  write(f.folder / ".env", "SECRET=1\n");
  std::string b = f.track();

  auto got = f.diff(a, b,
                    {"src/", "src/new.c", "gone.txt", "edit.txt", "same.txt", "bin7999", "bin8000", "cap_exact",
                     "cap_over", "x.log", ".env", "../escape", "/abs", "nothing"});
  std::vector<FileDiff> want{
      {"bin7999", "modified", 0, 0, true},
      {"bin8000", "modified", 1, 1, false},
      {"cap_exact", "modified", 1, 1, false},
      {"cap_over", "modified", 0, 0, false},
      {"edit.txt", "modified", 2, 1, false},
      {"gone.txt", "deleted", 0, 2, false},
      {"src/", "added", 0, 0, false},
      {"src/new.c", "added", 3, 0, false},
  };
  EXPECT_EQ(got, want);
}

TEST(Query, Patches) {
  Fixture f;
  write(f.folder / "a.txt", "one\ntwo\n");
  write(f.folder / "bin", std::string("\0x", 2));
  std::string long_text;
  while (long_text.size() < 300000) long_text += "a fairly long line of text number " + std::to_string(long_text.size()) + "\n";
  std::string a = f.track();
  write(f.folder / "a.txt", "one\nthree\n");
  write(f.folder / "new.txt", "x\ny");
  write(f.folder / "bin", std::string("\0y", 2));
  write(f.folder / "long.txt", long_text);
  write(f.folder / "skip.log", "x\n");
  std::string b = f.track();

  EXPECT_EQ(f.l.patch(a, b, "a.txt").value(),
            "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+three\n");
  EXPECT_EQ(f.l.patch(a, b, "new.txt").value(),
            "diff --git a/new.txt b/new.txt\n--- a/new.txt\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"
            "\\ No newline at end of file\n");
  EXPECT_EQ(f.l.patch(a, b, "bin").value(), "Binary files a/bin and b/bin differ\n");

  auto clipped = f.l.patch(a, b, "long.txt");
  ASSERT_TRUE(clipped);
  EXPECT_LE(clipped->size(), 262144u);
  EXPECT_GT(clipped->size(), 262144u - 100);
  EXPECT_EQ(clipped->back(), '\n');

  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"skip.log", "보일 수 없는 경로다: skip.log"},
      {".env", "보일 수 없는 경로다: .env"},
      {"../a.txt", "보일 수 없는 경로다: ../a.txt"},
      {"nothing.txt", "보관하지 않은 파일이라 변경 내용이 없다: nothing.txt"},
  };
  for (const auto& c : cases) {
    auto r = f.l.patch(a, b, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto r = f.l.patch(a, sha256_hex("none"), "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kExpired);
}

}  // namespace
}  // namespace quor_snapshot::local
