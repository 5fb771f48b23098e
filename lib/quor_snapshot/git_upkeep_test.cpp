// Packing and maintenance of a shadow store, against real git.
#include <gtest/gtest.h>

#include "quor_snapshot/git.hpp"
#include "quor_snapshot/git_test_util.hpp"

namespace quor_snapshot {
namespace {

using namespace std::chrono_literals;
using testing::Repo;
using testing::sh;
namespace fs = std::filesystem;

// A recorded store with `loose` extra loose objects and `packs` one-object packs.
struct Store : Repo {
  Snapshots s;
  std::string tree;
  Store() {
    // The process's pack gate is spent on a store that does not exist, so no
    // background pack runs beside these tests for the next ten minutes.
    Snapshots::open_store(t / "none", t / "none", ".").pack_when_due();
    put("a.txt", "a\n");
    commit();
    s = snaps();
    auto t = s.track();
    EXPECT_TRUE(t) << t.error().text();
    tree = t ? *t : "";
  }
  std::string git(const std::string& line) const {
    return sh(top, "git --git-dir " + testing::q(s.store.string()) + " " + line);
  }
  // Writes n distinct loose objects; gives their ids.
  std::vector<std::string> loose(int n, const std::string& tag) const {
    fs::path dir = t / ("blobs-" + tag);
    fs::create_directories(dir);
    std::string list;
    for (int i = 0; i < n; ++i) {
      testing::write(dir / std::to_string(i), tag + std::to_string(i));
      list += (dir / std::to_string(i)).string() + "\n";
    }
    testing::write(t / "list", list);
    std::string out = git("hash-object -w --stdin-paths < " + testing::q((t / "list").string()));
    std::vector<std::string> ids;
    for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) ids.push_back(out.substr(at, 40));
    return ids;
  }
  int count_loose() const {
    int n = 0;
    for (auto& d : fs::directory_iterator(s.store / "objects")) {
      std::string name = d.path().filename().string();
      if (name.size() != 2) continue;
      for (auto& f : fs::directory_iterator(d.path())) {
        (void)f;
        ++n;
      }
    }
    return n;
  }
  std::set<std::string> pack_files(const std::string& ext) const {
    std::set<std::string> out;
    if (!fs::exists(s.store / "objects" / "pack")) return out;
    for (auto& e : fs::directory_iterator(s.store / "objects" / "pack")) {
      if (e.path().extension() == ext) out.insert(e.path().stem().string());
    }
    return out;
  }
  // One pack per object id.
  void single_packs(const std::vector<std::string>& ids) const {
    for (const auto& id : ids) {
      sh(top, "echo " + id + " | git --git-dir " + testing::q(s.store.string()) + " pack-objects -q " +
                  testing::q((s.store / "objects/pack/pack").string()) + " >/dev/null");
    }
  }
  std::string fsck() const { return git("fsck --no-dangling --strict >/dev/null 2>&1 && echo clean || echo broken"); }
};

TEST(LockStore, CreateNewAndStaleAfterAnHour) {
  testing::TempDir t;
  fs::path lock = t / "quor-pack.lock";
  EXPECT_TRUE(lock_store(lock));
  EXPECT_FALSE(lock_store(lock));
  testing::age_by(lock, 3590s);
  EXPECT_FALSE(lock_store(lock));
  EXPECT_TRUE(fs::exists(lock));
  testing::age_by(lock, 3610s);
  EXPECT_FALSE(lock_store(lock));  // removed, but this attempt still does nothing
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(lock_store(lock));
}

TEST(PackGate, AtMostOncePerSixHundredSeconds) {
  std::optional<std::chrono::steady_clock::time_point> gate;
  auto t0 = std::chrono::steady_clock::time_point(1000h);
  EXPECT_TRUE(pack_gate_open(gate, t0));
  EXPECT_FALSE(pack_gate_open(gate, t0 + 599s));
  EXPECT_FALSE(pack_gate_open(gate, t0 + 599s + 999ms));
  EXPECT_TRUE(pack_gate_open(gate, t0 + 600s));
  EXPECT_FALSE(pack_gate_open(gate, t0 + 1000s));
}

TEST(PlainPack, NeedsIdxAndNoKeepOrPromisor) {
  std::set<std::string> names = {"pack-a.pack", "pack-a.idx", "pack-b.pack", "pack-c.pack", "pack-c.idx",
                                 "pack-c.keep", "pack-d.pack", "pack-d.idx", "pack-d.promisor", "x.idx"};
  EXPECT_TRUE(plain_pack("pack-a.pack", names));
  EXPECT_FALSE(plain_pack("pack-b.pack", names));
  EXPECT_FALSE(plain_pack("pack-c.pack", names));
  EXPECT_FALSE(plain_pack("pack-d.pack", names));
  EXPECT_FALSE(plain_pack("pack-a.idx", names));
}

TEST(Pack, BelowTheThresholdsNothingHappens) {
  Store st;
  st.single_packs(st.loose(15, "p"));
  st.loose(2047 - st.count_loose(), "l");
  int before = st.count_loose();
  ASSERT_EQ(before, 2047);
  ASSERT_TRUE(st.s.pack());
  EXPECT_EQ(st.count_loose(), before);
  EXPECT_EQ(st.pack_files(".pack").size(), 15u);
  EXPECT_FALSE(fs::exists(st.s.store / "quor-pack.lock"));
}

TEST(Pack, LooseObjectsGoIntoOneVerifiedPack) {
  Store st;
  const std::string before = st.git_sum();
  st.loose(2048, "l");
  ASSERT_TRUE(st.s.pack());
  EXPECT_EQ(st.count_loose(), 0);
  EXPECT_EQ(st.pack_files(".pack").size(), 1u);
  EXPECT_FALSE(fs::exists(st.s.store / "quor-pack.lock"));
  EXPECT_EQ(st.fsck(), "clean\n");
  // The recorded tree is still readable.
  EXPECT_EQ(st.paths(st.s, st.tree), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(st.git_sum(), before);
}

TEST(Pack, SixteenPacksAreMergedKeptPacksAreNot) {
  Store st;
  st.single_packs(st.loose(16, "p"));
  auto kept = st.loose(1, "k");
  st.single_packs(kept);
  std::set<std::string> old = st.pack_files(".pack");
  ASSERT_EQ(old.size(), 17u);
  // The last one made gets a .keep file: neither counted nor merged nor deleted.
  std::string keep_base;
  for (const auto& b : old) {
    if (st.git("show-index < " + testing::q((st.s.store / "objects/pack" / (b + ".idx")).string())).find(kept[0]) !=
        std::string::npos) {
      keep_base = b;
    }
  }
  ASSERT_FALSE(keep_base.empty());
  testing::write(st.s.store / "objects/pack" / (keep_base + ".keep"), "");
  // A lock held by someone else: nothing happens.
  testing::write(st.s.store / "quor-pack.lock", "");
  ASSERT_TRUE(st.s.pack());
  EXPECT_EQ(st.pack_files(".pack").size(), 17u);
  fs::remove(st.s.store / "quor-pack.lock");

  ASSERT_TRUE(st.s.pack());
  std::set<std::string> now = st.pack_files(".pack");
  EXPECT_EQ(now.size(), 2u);
  EXPECT_EQ(now.count(keep_base), 1u);
  EXPECT_EQ(st.count_loose(), 0);
  EXPECT_EQ(st.pack_files(".idx").size(), 2u);
  EXPECT_EQ(st.fsck(), "clean\n");
  EXPECT_FALSE(fs::exists(st.s.store / "quor-pack.lock"));
}

TEST(PackIds, ListsEveryObjectOfAPack) {
  Store st;
  auto ids = st.loose(3, "x");
  st.single_packs({ids[0]});
  auto idx = st.pack_files(".idx");
  ASSERT_EQ(idx.size(), 1u);
  auto listed = st.s.pack_ids(st.s.store / "objects/pack" / (*idx.begin() + ".idx"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{ids[0]});
  EXPECT_FALSE(st.s.pack_ids(st.s.store / "objects/pack/none.idx"));
}

TEST(Maintain, DropsOldPinsRepacksAndPrunesOnceOldEnough) {
  Store st;
  const std::string before = st.git_sum();
  const std::uint64_t d = today();
  for (std::uint64_t back : {9, 8, 7, 1, 0}) {
    st.git("update-ref refs/quor/" + std::to_string(d - back) + "/" + st.tree + " " + st.tree);
  }
  st.git("update-ref refs/quor/x" + std::to_string(d) + "/" + st.tree + " " + st.tree);
  st.git("update-ref refs/quor/odd " + st.tree);
  // An unreachable object more than an hour old.
  auto junk = st.loose(1, "junk");
  testing::age_by(st.s.store / "objects" / junk[0].substr(0, 2) / junk[0].substr(2), 2h);

  ASSERT_TRUE(st.s.maintain(604800s, 1ULL << 40));
  auto refs = st.git("for-each-ref --format='%(refname)' refs/quor/");
  std::string expect;
  for (std::uint64_t back : {7, 1, 0}) expect += "refs/quor/" + std::to_string(d - back) + "/" + st.tree + "\n";
  EXPECT_EQ(refs, expect + "refs/quor/odd\nrefs/quor/x" + std::to_string(d) + "/" + st.tree + "\n");
  EXPECT_TRUE(fs::is_regular_file(st.s.store / "quor" / "since"));
  // The since file is young: repacked but nothing pruned.
  EXPECT_NE(st.git("cat-file -t " + junk[0]), "");
  EXPECT_FALSE(fs::exists(st.s.store / "quor-pack.lock"));
  EXPECT_EQ(st.fsck(), "clean\n");

  // Once the since file is as old as the retention, the unreachable object goes.
  testing::age_by(st.s.store / "quor" / "since", 8 * 24h);
  ASSERT_TRUE(st.s.maintain(604800s, 1ULL << 40));
  EXPECT_EQ(sh(st.top, "git --git-dir " + testing::q(st.s.store.string()) + " cat-file -e " + junk[0] +
                           " 2>/dev/null || echo gone"),
            "gone\n");
  EXPECT_EQ(st.fsck(), "clean\n");
  EXPECT_EQ(st.git_sum(), before);
}

TEST(Maintain, ShortRetentionAndSizeCap) {
  Store st;
  const std::uint64_t d = today();
  st.git("update-ref refs/quor/" + std::to_string(d - 1) + "/" + st.tree + " " + st.tree);
  st.git("update-ref refs/quor/" + std::to_string(d) + "/" + st.tree + " " + st.tree);
  // Under a day of retention: every pin before today goes.
  ASSERT_TRUE(st.s.maintain(3600s, 1ULL << 40));
  EXPECT_EQ(st.git("for-each-ref --format='%(refname)' refs/quor/"),
            "refs/quor/" + std::to_string(d) + "/" + st.tree + "\n");
  // Over the cap: the second pass runs (pins of earlier days go, prune with expiry).
  st.git("update-ref refs/quor/" + std::to_string(d - 2) + "/" + st.tree + " " + st.tree);
  ASSERT_TRUE(st.s.maintain(604800s, 1));
  EXPECT_EQ(st.git("for-each-ref --format='%(refname)' refs/quor/"),
            "refs/quor/" + std::to_string(d) + "/" + st.tree + "\n");
  EXPECT_EQ(st.fsck(), "clean\n");
  // A held lock: maintenance skips.
  testing::write(st.s.store / "quor-pack.lock", "");
  st.git("update-ref refs/quor/" + std::to_string(d - 30) + "/" + st.tree + " " + st.tree);
  ASSERT_TRUE(st.s.maintain(604800s, 1ULL << 40));
  EXPECT_NE(st.git("for-each-ref refs/quor/" + std::to_string(d - 30)), "");
}

}  // namespace
}  // namespace quor_snapshot
