// The copy store on disk: write-once files, reading back, latest, expiry.
#include <gtest/gtest.h>

#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/marks.hpp"
#include "quor_snapshot/test_util.hpp"

namespace quor_snapshot::marks {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::names_in;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kEmptyObjectId[] = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
constexpr char kNoBytes[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Store, EmptyManifestIsTheEmptyObject) {
  TempDir t;
  Store s{t / "st"};
  auto id = s.put(Manifest{});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, kEmptyObjectId);
  EXPECT_EQ(testing::read(t / "st/trees" / kEmptyObjectId), "{}");
  EXPECT_TRUE(s.has(*id));
  auto m = s.get(*id);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Manifest{});
  for (const char* d : {"", "trees", "blobs", "roots"}) EXPECT_EQ(mode_of(t / "st" / d), 0700u) << d;
  EXPECT_EQ(mode_of(t / "st/roots" / kEmptyObjectId), 0600u);
}

TEST(Store, TreesAreWrittenChildFirstAndReadBack) {
  TempDir t;
  Store s{t / "st"};
  Manifest m;
  m.worktree = "/w";
  m.entries.set("a/b/c.txt", Entry::file(kNoBytes, 0, 1, 2, 0600));
  m.entries.set("d", Entry::link("a"));
  m.entries.set("e/f", Entry::opaque(Why::repo));
  auto id = s.put(m);
  ASSERT_TRUE(id) << id.error().text();
  // Ids computed from the record texts themselves.
  std::string ab = R"({"e":{"c.txt":{"k":"file","h":")" + std::string(kNoBytes) + R"(","s":0,"t":1,"c":2,"m":384}}})";
  std::string a = R"({"d":{"b":")" + sha256_hex(ab) + R"("}})";
  std::string e = R"({"e":{"f":{"k":"opaque","w":"repo"}}})";
  std::string top = R"({"worktree":"/w","e":{"d":{"k":"link","to":"a"}},"d":{"a":")" + sha256_hex(a) + R"(","e":")" +
                    sha256_hex(e) + R"("}})";
  EXPECT_EQ(*id, sha256_hex(top));
  EXPECT_EQ(names_in(t / "st/trees").size(), 4u);
  for (const auto& text : {ab, a, e, top}) EXPECT_EQ(testing::read(t / "st/trees" / sha256_hex(text)), text);
  auto back = s.get(*id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);

  // A second put names the same root and refreshes its time.
  testing::age_by(t / "st/roots" / *id, 100s);
  auto again = s.put(m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_LT(age(t / "st/roots" / *id), 50s);

  // Without its root file the record is still readable, but not a snapshot.
  fs::remove(t / "st/roots" / *id);
  EXPECT_FALSE(s.has(*id));
  EXPECT_TRUE(s.get(*id));
}

TEST(Store, GetChecksIdsAndReportsMissingTrees) {
  TempDir t;
  Store s{t / "st"};
  ASSERT_TRUE(s.put(Manifest{}));
  std::string id = kEmptyObjectId;
  EXPECT_EQ(s.get(id.substr(1)).error().message(), "보관 목록 값이 이상하다");
  EXPECT_EQ(s.get("g" + id.substr(1)).error().message(), "보관 목록 값이 이상하다");
  EXPECT_FALSE(s.has(id.substr(1)));
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex passes the check and reads the file of exactly that name.
  EXPECT_EQ(s.get(upper).error().message(), "보관 기간이 지났거나 삭제된 기록입니다");
  testing::write(t / "st/trees" / upper, "{}");
  ASSERT_TRUE(s.get(upper));
  // A child id that is not an id fails the whole read.
  std::string bad_child = R"({"d":{"x":"nope"}})";
  testing::write(t / "st/trees" / sha256_hex(bad_child), bad_child);
  EXPECT_EQ(s.get(sha256_hex(bad_child)).error().message(), "보관 목록 값이 이상하다");
  std::string bad_entry = R"({"e":{"x":{"k":"file"}}})";
  testing::write(t / "st/trees" / sha256_hex(bad_entry), bad_entry);
  EXPECT_FALSE(s.get(sha256_hex(bad_entry)));
}

// Records are named by the hash of their bytes: one whose bytes changed (altered, cut
// short, or put under a name that is not theirs) is refused as damaged, at the top
// and below it.
TEST(Store, RecordsThatDoNotHashToTheirNameAreDamaged) {
  TempDir t;
  Store s{t / "st"};
  Manifest m;
  m.worktree = "/w";
  m.entries.set("d/a.txt", Entry::file(kNoBytes, 0, 1, 2, 0644));
  auto id = s.put(m);
  ASSERT_TRUE(id);
  ASSERT_TRUE(s.get(*id));
  auto trees = names_in(t / "st/trees");
  ASSERT_EQ(trees.size(), 2u);
  std::string child = trees[0] == *id ? trees[1] : trees[0];
  for (const std::string& which : {child, *id}) {
    SCOPED_TRACE(which == child ? "child" : "top");
    fs::path file = t / "st/trees" / which;
    std::string text = testing::read(file);
    for (const std::string& damaged : {text.substr(0, text.size() - 1) + " ", text.substr(0, text.size() / 2),
                                       std::string("{}")}) {
      testing::write(file, damaged);
      auto got = s.get(*id);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "보관 기록이 손상되었다");
    }
    testing::write(file, text);
    EXPECT_TRUE(s.get(*id));
  }
}

TEST(Store, AddBlob) {
  TempDir t;
  Store s{t / "st"};
  testing::write(t / "empty", "");
  auto r = s.add_blob(t / "empty", 10);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, kNoBytes);
  EXPECT_TRUE(r->second);
  EXPECT_TRUE(fs::is_regular_file(t / "st/blobs/e3" / std::string(kNoBytes + 2)));
  EXPECT_EQ(mode_of(t / "st/blobs/e3"), 0700u);
  EXPECT_EQ(mode_of(s.blob(kNoBytes)), 0600u);

  testing::write_size(t / "cap", 10);
  auto at_cap = s.add_blob(t / "cap", 10);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(testing::read(s.blob(at_cap->first)), std::string(10, 'x'));
  testing::age_by(s.blob(at_cap->first), 100s);
  auto same = s.add_blob(t / "cap", 10);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, std::make_pair(at_cap->first, false));
  EXPECT_LT(age(s.blob(at_cap->first)), 50s);

  testing::write_size(t / "over", 11);
  auto over = s.add_blob(t / "over", 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "크기 상한 초과");
  EXPECT_EQ(names_in(t / "st"), (std::vector<std::string>{"blobs", "roots", "trees"}));

  EXPECT_FALSE(s.add_blob(t / "missing", 10));
  fs::create_symlink(t / "cap", t / "link");
  EXPECT_FALSE(s.add_blob(t / "link", 10)) << "a link swapped in for a file is not followed";
  EXPECT_EQ(names_in(t / "st"), (std::vector<std::string>{"blobs", "roots", "trees"}));
  EXPECT_TRUE(s.has_blob(kNoBytes));
  EXPECT_FALSE(s.has_blob(std::string(kNoBytes).substr(1)));
}

TEST(Store, LatestParsing) {
  TempDir t;
  Store s{t / "st"};
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::uint64_t>> want;
  } cases[] = {
      {"abc 12\n", std::make_pair("abc", 12)},
      {"abc", std::nullopt},
      {"abc -1", std::nullopt},
      {"abc +5", std::make_pair("abc", 5)},
      {"abc 18446744073709551615", std::make_pair("abc", 18446744073709551615ULL)},
      {"abc 18446744073709551616", std::nullopt},
      {"abc 1x", std::nullopt},
      {"abc +", std::nullopt},
  };
  EXPECT_EQ(s.latest(), std::nullopt);
  fs::create_directories(t / "st");
  for (const auto& c : cases) {
    testing::write(t / "st/latest", c.text);
    EXPECT_EQ(s.latest(), c.want) << c.text;
  }
  ASSERT_TRUE(s.put(Manifest{}));
  testing::age_by(t / "st/roots" / kEmptyObjectId, 100s);
  s.set_latest(kEmptyObjectId, 77);
  EXPECT_EQ(testing::read(t / "st/latest"), std::string(kEmptyObjectId) + " 77");
  EXPECT_LT(age(t / "st/roots" / kEmptyObjectId), 50s);
  EXPECT_EQ(mode_of(t / "st/latest"), 0600u);
}

TEST(Store, UnknownAndHasUnder) {
  Manifest m;
  m.entries.set("a", Entry::opaque(Why::many));
  m.entries.set("a/b", Entry::opaque(Why::time));
  m.entries.set("a/b/c", Entry::opaque(Why::repo));
  m.entries.set("f", Entry::dir());
  EXPECT_EQ(m.unknown("a/b/c"), Why::many);
  EXPECT_EQ(m.unknown("a"), std::nullopt);
  EXPECT_EQ(m.unknown("f/x"), std::nullopt);
  Manifest inner;
  inner.entries.set("a/b", Entry::opaque(Why::time));
  EXPECT_EQ(inner.unknown("a/b/c"), Why::time);
  EXPECT_EQ(inner.unknown("a/b"), std::nullopt);
  Manifest whole;
  whole.entries.set("", Entry::opaque(Why::unreadable));
  EXPECT_EQ(whole.unknown("x"), Why::unreadable);

  Manifest h;
  h.entries.set("a/x", Entry::dir());
  EXPECT_TRUE(h.has_under("a"));
  Manifest h2;
  h2.entries.set("a", Entry::dir());
  h2.entries.set("ab/x", Entry::dir());
  EXPECT_FALSE(h2.has_under("a"));
}

// A store with three snapshots of one file each (sizes 100, 200, 300), oldest first.
struct Three {
  TempDir t;
  Store s{t / "st"};
  std::vector<std::string> roots, blobs;
  Three() {
    for (int i = 0; i < 3; ++i) {
      testing::write_size(t / "src", 100 * (i + 1), static_cast<char>('a' + i));
      auto b = s.add_blob(t / "src", 1 << 20);
      Manifest m;
      m.entries.set("f", Entry::file(b->first, 100 * (i + 1), 0, 0, 0644));
      auto id = s.put(m);
      roots.push_back(*id);
      blobs.push_back(b->first);
    }
    s.set_latest(roots[2], 1);
    for (int i = 0; i < 3; ++i) {
      auto old = std::chrono::seconds(10000 - 1000 * i);
      testing::age_by(t / "st/roots" / roots[i], old);
      testing::age_by(s.blob(blobs[i]), old);
      testing::age_by(t / "st/trees" / roots[i], old);
    }
  }
};

TEST(Store, ExpireByRetentionAndCap) {
  {
    Three f;  // everything fits: only retention counts
    f.s.expire(9500s, 1 << 20, 3600s);
    EXPECT_FALSE(f.s.has(f.roots[0]));
    EXPECT_FALSE(f.s.has_blob(f.blobs[0]));
    EXPECT_TRUE(f.s.has(f.roots[1]));
    EXPECT_TRUE(f.s.has_blob(f.blobs[1]));
  }
  {
    Three f;  // over the cap: oldest roots go until it fits, never the latest
    f.s.expire(100000s, 400, 3600s);
    EXPECT_FALSE(f.s.has(f.roots[0]));
    EXPECT_FALSE(f.s.has(f.roots[1]));
    EXPECT_TRUE(f.s.has(f.roots[2]));
    EXPECT_FALSE(f.s.has_blob(f.blobs[1]));
    EXPECT_TRUE(f.s.has_blob(f.blobs[2]));
  }
  {
    Three f;  // the only root left is kept for the cap, even when not the latest
    f.s.set_latest("none", 1);
    f.s.expire(100000s, 0, 3600s);
    EXPECT_TRUE(f.s.has(f.roots[2]));
    EXPECT_EQ(fs::directory_iterator(f.t / "st/roots")->path().filename(), f.roots[2]);
  }
  {
    Three f;  // the latest root goes once it is past the retention
    f.s.expire(1s, 1 << 20, 3600s);
    EXPECT_FALSE(f.s.has(f.roots[2]));
  }
  {
    Three f;  // a kept root's contents survive the loss of its root file
    f.s.expire(1s, 1 << 20, 3600s, f.roots[1]);
    EXPECT_FALSE(f.s.has(f.roots[1]));
    EXPECT_TRUE(f.s.get(f.roots[1]));
    EXPECT_TRUE(f.s.has_blob(f.blobs[1]));
    EXPECT_FALSE(f.s.has_blob(f.blobs[0]));
  }
}

TEST(Store, ExpireGraceBoundaries) {
  TempDir t;
  Store s{t / "st"};
  ASSERT_TRUE(s.put(Manifest{}));
  fs::remove(t / "st/roots" / kEmptyObjectId);
  testing::write(t / "st/tmp-1-2", "x");
  testing::write(t / "st/tmp-", "x");
  testing::write(t / "st/blobs/ab/young", "x");
  testing::age_by(t / "st/trees" / kEmptyObjectId, 3601s);
  testing::age_by(t / "st/tmp-1-2", 3601s);
  testing::age_by(t / "st/tmp-", 3601s);
  s.expire(604800s, 1 << 20, 3600s);
  EXPECT_FALSE(fs::exists(t / "st/trees" / kEmptyObjectId)) << "unreachable and past the grace";
  EXPECT_FALSE(fs::exists(t / "st/tmp-1-2"));
  EXPECT_FALSE(fs::exists(t / "st/tmp-"));
  EXPECT_TRUE(fs::exists(t / "st/blobs/ab/young")) << "within the grace";
  EXPECT_TRUE(fs::is_directory(t / "st/blobs/ab"));
  // A root exactly as old as the retention stays (strictly older goes): use a
  // retention a little above its age to stand for "equal" without racing the clock.
  ASSERT_TRUE(s.put(Manifest{}));
  testing::age_by(t / "st/roots" / kEmptyObjectId, 1000s);
  s.expire(1001s, 1 << 20, 3600s);
  EXPECT_TRUE(s.has(kEmptyObjectId));
  EXPECT_TRUE(s.newest().has_value());
  EXPECT_GE(*s.newest(), 1000s);
}

TEST(Store, TouchAgeAndDirSize) {
  TempDir t;
  testing::write_size(t / "a/b/c", 5);
  testing::write_size(t / "a/d", 7);
  fs::create_symlink("c", t / "a/l");
  EXPECT_EQ(dir_size(t / "a"), 12u + 1u);
  EXPECT_EQ(dir_size(t / "missing"), 0u);
  testing::age_by(t / "a/d", 500s);
  EXPECT_GE(age(t / "a/d"), 500s);
  touch(t / "a/d");
  EXPECT_LT(age(t / "a/d"), 10s);
  EXPECT_EQ(age(t / "missing"), Duration::zero());
  testing::age_by(t / "a/d", -1000s);
  EXPECT_EQ(age(t / "a/d"), Duration::zero()) << "a future time has no age";
  touch(t / "missing");
  EXPECT_FALSE(fs::exists(t / "missing"));
}

}  // namespace
}  // namespace quor_snapshot::marks
