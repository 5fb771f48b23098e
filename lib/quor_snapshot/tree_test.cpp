// A snapshot record as a tree of folders: lookups by path, folder paths, and what
// makes two records the same.
#include <gtest/gtest.h>

#include "quor_snapshot/marks.hpp"
#include "quor_snapshot/test_util.hpp"

namespace quor_snapshot::marks {
namespace {

using testing::TempDir;

// Folder paths come out right whichever folder the one before was: a sibling, an
// ancestor, a deeper one on another branch, the top.
TEST(Tree, PathsOfFoldersInAnyOrder) {
  Tree t;
  for (const char* p : {"a/b/c/f", "a/b/g", "a/x/y/z/h", "q/r", "top"}) t.set(p, Entry::dir());
  struct Case {
    const char* folder;
    const char* name;
  } cases[] = {{"a/b/c", "f"}, {"a/x/y/z", "h"}, {"a/b", "g"}, {"a/b/c", "f"}, {"", "top"},
               {"a/x/y/z", "h"}, {"q", "r"},     {"a/x", "y"}, {"", ""}};
  for (const std::string base : {"", "/r", "/"}) {
    PathOf path(t, base);
    for (const auto& c : cases) {
      const std::uint32_t f = t.find_folder(c.folder);
      ASSERT_NE(f, Tree::none) << c.folder;
      std::string rel = std::string(c.folder).empty() ? c.name : std::string(c.folder) + "/" + c.name;
      const std::string whole = base.empty() || rel.empty() ? base + rel : base.ends_with('/') ? base + rel : base + "/" + rel;
      EXPECT_EQ(path.with(f, c.name), whole) << base << " | " << c.folder;
      EXPECT_EQ(path.rel(), rel) << base << " | " << c.folder;
    }
  }
}

TEST(Tree, EntriesByPath) {
  Tree t = testing::tree_of({{"", Entry::opaque(Why::time)}, {"a/b/f", Entry::link("x")}, {"a/g", Entry::dir()}});
  ASSERT_NE(t.find(""), nullptr);
  EXPECT_EQ(*t.find(""), Entry::opaque(Why::time));
  ASSERT_NE(t.find("a/b/f"), nullptr);
  EXPECT_EQ(*t.find("a/b/f"), Entry::link("x"));
  for (const char* missing : {"a", "a/b", "a/b/f/g", "b/f", "a/f", "nope/x"}) EXPECT_EQ(t.find(missing), nullptr) << missing;
  t.set("a/b/f", Entry::dir());
  EXPECT_EQ(*t.find("a/b/f"), Entry::dir()) << "replaced";
  EXPECT_EQ(t.find_folder("a/b"), t.find_child(t.find_folder("a"), "b"));
  EXPECT_EQ(t.find_folder("a/c"), Tree::none);
}

// Folders that hold nothing at any depth are no part of a record: not written (the
// record's id stays that of the same entries without them) and not compared.
TEST(Tree, EmptyFoldersAreNoPartOfTheRecord) {
  TempDir dir;
  Store s{dir / "st"};
  Manifest plain;
  plain.entries = testing::tree_of({{"a/f", Entry::link("x")}, {"e", Entry::dir()}});
  Manifest padded = plain;
  padded.entries.make_folder("e");
  padded.entries.make_folder("a/deep/deeper");
  padded.entries.make_folder("other");
  EXPECT_EQ(padded, plain);
  auto a = s.put(plain), b = s.put(padded);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(padded.has_under("e"));
  EXPECT_FALSE(padded.has_under("other"));
  EXPECT_TRUE(padded.has_under("a"));

  Manifest other = plain;
  other.entries.set("a/deep/deeper/g", Entry::dir());
  EXPECT_NE(other, plain);
  EXPECT_TRUE(other.has_under("a/deep"));
  Tree bare;
  bare.make_folder("x/y");
  EXPECT_TRUE(bare.empty());
  EXPECT_EQ(bare, Tree());
}

}  // namespace
}  // namespace quor_snapshot::marks
