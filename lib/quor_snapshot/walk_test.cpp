// The folder walk and the copy-mode directory decision.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quor_snapshot/local.hpp"
#include "quor_snapshot/test_util.hpp"
#include "quor_snapshot/walk.hpp"

namespace quor_snapshot::walk {
namespace {

using marks::Entry;
using marks::Why;
using testing::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Outcome always_walk(std::string_view, std::string_view, const Parent&) { return {Act::walk, Why::ignored}; }

std::vector<std::string> seen_paths(const Walked& w) {
  std::vector<std::string> out;
  marks::PathOf path(w.entries);
  for (const auto& s : w.seen) out.emplace_back(path.with(s.folder, s.name));
  return out;
}

TEST(Walk, ListsBreadthFirstInNameOrder) {
  TempDir t;
  testing::write(t / "b.txt", "bb");
  testing::write(t / "a/z.txt", "z");
  testing::write(t / "a/d/x", "x");
  testing::write(t / "c/y", "y");
  fs::create_directories(t / "empty");
  fs::create_directories(t / "a/empty2");
  fs::create_symlink("a", t / "link_to_dir");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  fs::create_directories(t / "skipme/inner");
  fs::create_directories(t / "hide");
  auto decide = [](std::string_view rel, std::string_view, const Parent&) -> Outcome {
    if (rel == "skipme") return {Act::leave_out, Why::folder};
    if (rel == "hide") return {Act::opaque, Why::folder};
    return {Act::walk, Why::ignored};
  };
  Walked w = walk(t.path(), "", 1000, Clock::now() + std::chrono::seconds(10), decide);
  EXPECT_EQ(seen_paths(w), (std::vector<std::string>{"b.txt", "link_to_dir", "a/z.txt", "c/y", "a/d/x"}));
  std::map<std::string, Entry> want{{"empty", Entry::dir()},
                                    {"a/empty2", Entry::dir()},
                                    {"hide", Entry::opaque(Why::folder)}};
  EXPECT_EQ(testing::flat(w.entries), want);
  EXPECT_TRUE(w.seen[1].meta.link) << "a link to a folder is seen, never walked";
  EXPECT_EQ(w.seen[0].meta.size, 2u);
  fs::permissions(t / "b.txt", fs::perms(04751));
  Walked again = walk(t.path(), "", 1000, Clock::now() + std::chrono::seconds(10), decide);
  EXPECT_EQ(again.seen[0].meta.mode, 04751u);
}

TEST(Walk, EdgesOfTheStartFolder) {
  TempDir t;
  fs::create_directories(t / "empty");
  auto far = Clock::now() + std::chrono::seconds(10);
  EXPECT_TRUE(walk(t / "empty", "", 10, far, always_walk).entries.empty()) << "the start folder is never a dir entry";
  testing::write(t / "file", "x");
  EXPECT_EQ(testing::flat(walk(t / "file", "", 10, far, always_walk).entries),
            (std::map<std::string, Entry>{{"", Entry::opaque(Why::unreadable)}}));
  EXPECT_TRUE(walk(t / "gone", "", 10, far, always_walk).entries.empty()) << "a vanished folder records nothing";
  testing::write(t / "w/sub/f", "x");
  Walked from_sub = walk(t / "w", "sub", 10, far, always_walk);
  EXPECT_EQ(seen_paths(from_sub), std::vector<std::string>{"sub/f"});
  EXPECT_EQ(testing::flat(walk(t / "w", "", 10, Clock::now() - std::chrono::seconds(1), always_walk).entries),
            (std::map<std::string, Entry>{{"", Entry::opaque(Why::time)}}));
}

TEST(Walk, BudgetTurnsTheRestOpaque) {
  TempDir t;
  for (const char* f : {"a", "b", "c", "d"}) testing::write(t / f, "x");
  testing::write(t / "q/x", "x");
  testing::write(t / "r/x", "x");
  // Budget 3: the root is listed (1), two files fit, the third file stops the listing.
  Walked w = walk(t.path(), "", 3, Clock::now() + std::chrono::seconds(10), always_walk);
  EXPECT_EQ(seen_paths(w), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(testing::flat(w.entries), (std::map<std::string, Entry>{{"", Entry::opaque(Why::many)}}));
  // Budget 5: the root (1) and its four files fit, then every queued folder is over.
  Walked w2 = walk(t.path(), "", 5, Clock::now() + std::chrono::seconds(10), always_walk);
  EXPECT_EQ(w2.seen.size(), 4u);
  EXPECT_EQ(testing::flat(w2.entries), (std::map<std::string, Entry>{{"q", Entry::opaque(Why::many)}, {"r", Entry::opaque(Why::many)}}));
  // Budget 6: q is listed and its file found; r is then over.
  Walked w3 = walk(t.path(), "", 6, Clock::now() + std::chrono::seconds(10), always_walk);
  EXPECT_EQ(w3.seen.size(), 5u);
  EXPECT_EQ(testing::flat(w3.entries), (std::map<std::string, Entry>{{"r", Entry::opaque(Why::many)}}));
}

// A folder swapped for a link (here by the decision itself, right before the walk
// lists it; in life by a command running beside the snapshot) is never listed through
// the link: nothing outside is seen, and the folder is marked as not looked at. A
// link's target is read from the folder actually listed.
TEST(Walk, FolderSwappedForALinkIsNotFollowed) {
  TempDir t;
  testing::write(t / "in/a/deep/inside.txt", "x");
  testing::write(t / "in/top.txt", "x");
  testing::write(t / "out/deep/outside.txt", "x");
  fs::create_directory_symlink(t / "out", t / "in/link");
  auto swap = [&](std::string_view rel, std::string_view, const Parent&) -> Outcome {
    if (rel == "a") {
      fs::rename(t / "in/a", t / "parked");
      fs::create_directory_symlink(t / "out", t / "in/a");
    }
    return {Act::walk, Why::ignored};
  };
  Walked w = walk(t / "in", "", 100, Clock::now() + std::chrono::seconds(10), swap);
  EXPECT_EQ(seen_paths(w), (std::vector<std::string>{"link", "top.txt"}));
  EXPECT_EQ(w.seen[0].link_to, (t / "out").native());
  EXPECT_EQ(testing::flat(w.entries), (std::map<std::string, Entry>{{"a", Entry::opaque(Why::unreadable)}}));
}

// A folder that may be listed but not entered (read permission, no search
// permission) shows the names in it, but nothing about them can be read, not even
// whether a name is still there: it holds nothing the walk can record. A folder that
// cannot be listed but whose own status can be read is opaque.
TEST(Walk, FoldersThatCannotBeEnteredOrListed) {
  TempDir t;
  testing::write(t / "p/q/inner.txt", "x");
  testing::write(t / "p/file.txt", "x");
  testing::write(t / "r/hidden.txt", "x");
  testing::write(t / "ok.txt", "x");
  ::chmod((t / "p").c_str(), 0600);
  ::chmod((t / "r").c_str(), 0);
  Walked w;
  const bool ran = testing::as_ordinary_user(
      [&] { w = walk(t.path(), "", 100, Clock::now() + std::chrono::seconds(10), always_walk); });
  ::chmod((t / "p").c_str(), 0755);
  ::chmod((t / "r").c_str(), 0755);
  if (!ran) GTEST_SKIP() << "the rights that override file modes cannot be given up";
  EXPECT_EQ(seen_paths(w), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(testing::flat(w.entries), (std::map<std::string, Entry>{{"r", Entry::opaque(Why::unreadable)}}));
}

TEST(Walk, NamesThatAreNotUtf8) {
  TempDir t;
  testing::write(t / "sub" / "bad\xff", "x");
  fs::create_directories(t / "d\xfe");
  Walked w = walk(t.path(), "", 100, Clock::now() + std::chrono::seconds(10), always_walk);
  EXPECT_TRUE(w.seen.empty());
  EXPECT_EQ(testing::flat(w.entries), (std::map<std::string, Entry>{{"d\xEF\xBF\xBD", Entry::skip(Why::name, 0, 0)},
                                                     {"sub/bad\xEF\xBF\xBD", Entry::skip(Why::name, 0, 0)}}));
}

TEST(Walk, CopyModeDirectoryDecision) {
  TempDir t;
  fs::path home = t / "home";
  fs::path data = t / "data";
  local::Local l;
  l.folder = t.path();
  l.excluded = {data};
  l.home = home;
  testing::write(t / ".gitignore", "!dist/\n!node_modules/\ngen/\n");
  testing::write(t / "venv/pyvenv.cfg", "");
  testing::write(t / "cached/CACHEDIR.TAG", "");
  testing::write(t / "home/x", "");
  struct Case {
    fs::path parent;
    const char* rel;
    const char* name;
    Act act;
    Why why;
  } cases[] = {
      {t.path(), "data", "data", Act::leave_out, Why::folder},
      {t.path(), ".git", ".git", Act::opaque, Why::repo},
      {t / "x", "x/CVS", "CVS", Act::opaque, Why::repo},
      {t.path(), "node_modules", "node_modules", Act::opaque, Why::folder},  // negation cannot open it
      {t.path(), ".venv", ".venv", Act::opaque, Why::folder},
      {home, "home/Library", "Library", Act::opaque, Why::folder},
      {home, "home/AppData", "AppData", Act::opaque, Why::folder},
      {t.path(), "Library", "Library", Act::walk, Why::ignored},
      {t.path(), "dist", "dist", Act::walk, Why::ignored},  // negation opens a built-in name
      {t.path(), "build", "build", Act::opaque, Why::ignored},
      {t.path(), "gen", "gen", Act::opaque, Why::ignored},
      {t.path(), "venv", "venv", Act::opaque, Why::folder},
      {t / "home", "home/venv", "venv", Act::walk, Why::ignored},
      {t.path(), "cached", "cached", Act::opaque, Why::folder},
      {t.path(), "src", "src", Act::walk, Why::ignored},
  };
  ignore::Ignores ig(t.path());
  for (const auto& c : cases) {
    Outcome o = skip_dir(l, ig, c.rel, c.name, Parent{c.parent.native()});
    EXPECT_EQ(o.act, c.act) << c.rel;
    if (o.act == Act::opaque) {
      EXPECT_EQ(o.why, c.why) << c.rel;
    }
  }
}

}  // namespace
}  // namespace quor_snapshot::walk
