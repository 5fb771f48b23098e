// Recording snapshots of a plain folder, and the upkeep of the snapshot root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/key.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/test_util.hpp"

namespace quor_snapshot::local {
namespace {

using namespace std::chrono_literals;
using marks::Entry;
using marks::Kind;
using marks::Manifest;
using marks::Store;
using marks::Why;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kHello[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"
constexpr char kHi[] = "98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4";     // "hi\n"

// A folder to snapshot and a snapshot root beside it.
struct Fixture {
  TempDir t;
  fs::path folder = t / "folder";
  fs::path root = t / "snapshots";
  Fixture() { fs::create_directories(folder); }
  Local open() const { return Local::open(root, folder, {}); }
  Store store(const Local& l) const { return Store{store_dir(l)}; }
  // A fresh daily marker: no expiry thread of the store's own runs beside a test
  // that moves file times around.
  void quiet(const Local& l) const { testing::write(store_dir(l) / "tended", "0"); }
  // The record's entries by whole path.
  testing::FlatManifest manifest(const Local& l, const std::string& id) const {
    auto m = store(l).get(id);
    EXPECT_TRUE(m) << m.error().text();
    return m ? testing::flat(*m) : testing::FlatManifest{};
  }
};

struct stat lstat_of(const fs::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st;
}
std::uint64_t ns(const struct timespec& ts) {
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}
std::string file_json(const fs::path& p, const char* h) {
  auto st = lstat_of(p);
  return std::string(R"({"k":"file","h":")") + h + R"(","s":)" + std::to_string(st.st_size) + R"(,"t":)" +
         std::to_string(ns(st.st_mtim)) + R"(,"c":)" + std::to_string(ns(st.st_ctim)) + R"(,"m":)" +
         std::to_string(st.st_mode & 07777) + "}";
}

TEST(Track, OpenSetsUpTheLocal) {
  Fixture f;
  fs::create_directories(f.t / "data");
  fs::create_symlink(f.folder, f.t / "alias");
  Local l = Local::open(f.root / "deep", f.t / "alias", {f.t / "data", f.t / "missing"});
  EXPECT_EQ(l.folder, f.folder);
  EXPECT_EQ(l.store_root, f.root / "deep");
  EXPECT_EQ(l.excluded, (std::vector<fs::path>{f.t / "data", f.t / "missing", f.root / "deep"}));
  struct stat st;
  ASSERT_EQ(::stat((f.root / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(store_dir(l), f.root / "deep" / ("files-" + key(f.folder)));
  EXPECT_EQ(key(f.folder).size(), 20u);
  EXPECT_EQ(key("/"), sha256_hex("/").substr(0, 20));
  EXPECT_EQ(l.walk_limit, 50000u);
  EXPECT_EQ(l.file_limit, 52428800u);
  EXPECT_EQ(l.store_cap, 2147483648u);
  EXPECT_EQ(l.retention, 604800s);
}

TEST(Track, EmptyFolderIdByHand) {
  Fixture f;
  Local l = f.open();
  auto a = l.track();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, sha256_hex(R"({"worktree":")" + f.folder.string() + R"("})"));
  auto b = l.track();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(f.manifest(l, *a).entries.empty());
  EXPECT_EQ(f.store(l).latest()->first, *a);
}

TEST(Track, SmallTreeIdByHand) {
  Fixture f;
  testing::write(f.folder / "a.txt", "hello");
  testing::write(f.folder / "sub/b.txt", "hi\n");
  fs::create_symlink("a.txt", f.folder / "l");
  fs::create_directories(f.folder / "e");
  Local l = f.open();
  auto id = l.track();
  ASSERT_TRUE(id) << id.error().text();
  std::string sub = R"({"e":{"b.txt":)" + file_json(f.folder / "sub/b.txt", kHi) + "}}";
  std::string top = R"({"worktree":")" + f.folder.string() + R"(","e":{"a.txt":)" +
                    file_json(f.folder / "a.txt", kHello) + R"(,"e":{"k":"dir"},"l":{"k":"link","to":"a.txt"}},)" +
                    R"("d":{"sub":")" + sha256_hex(sub) + R"("}})";
  EXPECT_EQ(*id, sha256_hex(top));
  EXPECT_EQ(testing::read(Store{store_dir(l)}.blob(kHi)), "hi\n");
}

TEST(Track, ClassifiesWhatItDoesNotCopy) {
  Fixture f;
  testing::write(f.folder / ".gitignore", "*.tmp\nskipped/\n");
  testing::write(f.folder / "x.tmp", "abc");
  testing::write(f.folder / "run.log", "abc");
  fs::create_directories(f.folder / "skipped");
  fs::create_directories(f.folder / "deep");
  fs::create_symlink("nowhere", f.folder / "deep/dangling.tmp");  // ignored wins over link
  fs::create_symlink("a.txt", f.folder / "ok_link");
  testing::write(f.folder / "sub/.git", "gitdir: ../x");
  testing::write(f.folder / ".env", "TOKEN=1");
  testing::write(f.folder / "src/handler.py", "pass");
  testing::write_size(f.folder / "at_cap", 10);
  testing::write_size(f.folder / "over_cap", 11);
  testing::write(f.folder / "node_modules/x/y.js", "x");
  testing::write(f.folder / ".git/HEAD", "x");
  ASSERT_EQ(::mkfifo((f.folder / "pipe").c_str(), 0600), 0);
  Local l = f.open();
  l.file_limit = 10;
  auto id = l.track();
  ASSERT_TRUE(id) << id.error().text();
  auto m = f.manifest(l, *id);
  auto kind_why = [&](const std::string& p) -> std::pair<Kind, Why> {
    auto it = m.entries.find(p);
    if (it == m.entries.end()) return {Kind::dir, Why::name};
    return {it->second.k, it->second.w};
  };
  struct Case {
    const char* path;
    Kind k;
    Why w;
  } cases[] = {
      {"x.tmp", Kind::skip, Why::ignored},       {"run.log", Kind::skip, Why::ignored},
      {"skipped", Kind::opaque, Why::ignored},   {"deep/dangling.tmp", Kind::skip, Why::ignored},
      {"sub/.git", Kind::skip, Why::repo},       {".env", Kind::skip, Why::secret},
      {"over_cap", Kind::skip, Why::big},        {"node_modules", Kind::opaque, Why::folder},
      {".git", Kind::opaque, Why::repo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_why(c.path), std::make_pair(c.k, c.w)) << c.path;
  }
  EXPECT_EQ(m.entries.at("x.tmp").s, 3u);
  EXPECT_EQ(m.entries.at("ok_link"), Entry::link("a.txt"));
  EXPECT_EQ(m.entries.at("src/handler.py").k, Kind::file) << "a secret-looking name that is source code";
  EXPECT_EQ(m.entries.at("at_cap").k, Kind::file);
  EXPECT_EQ(m.entries.at("at_cap").s, 10u);
  EXPECT_EQ(m.entries.count("pipe"), 0u);
  EXPECT_EQ(m.entries.count(".gitignore"), 1u);
  for (const auto& [p, e] : m.entries) {
    if (e.k == Kind::file) {
      EXPECT_TRUE(f.store(l).has_blob(e.h)) << p;
    }
  }
}

// A command can swap a subfolder for a link to a folder outside while a snapshot walks
// and copies. Whatever the timing, the store must never hold a byte from outside: the
// next snapshot would reuse it, and a restore would write it into the folder.
TEST(Track, SubfolderSwappedForALinkLeavesNoOutsideByteInTheStore) {
  Fixture f;
  fs::path outside = f.t / "outside";
  fs::path parked = f.t / "parked";
  for (int i = 0; i < 8; ++i) {
    std::string name = "f" + std::to_string(i);
    testing::write(f.folder / "sub" / name, "inside " + name);
    testing::write(f.folder / "sub/deeper" / name, "inside deeper " + name);
    testing::write(outside / name, "OUTSIDE " + name);
    testing::write(outside / "deeper" / name, "OUTSIDE deeper " + name);
  }
  testing::write(f.folder / "top.txt", "inside top");
  Local l = f.open();
  f.quiet(l);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path sub = f.folder / "sub";
    while (!stop.load()) {
      if (::rename(sub.c_str(), parked.c_str()) != 0) continue;
      if (::symlink(outside.c_str(), sub.c_str()) == 0) {
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        ::unlink(sub.c_str());
      }
      ::rename(parked.c_str(), sub.c_str());
      for (int i = 0; i < 100; ++i) std::this_thread::yield();
    }
  });
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(l.track());
  stop = true;
  swapper.join();
  for (const auto& e : fs::recursive_directory_iterator(store_dir(l) / "blobs")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(testing::read(e.path()).find("OUTSIDE"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(Store{store_dir(l)}.has_blob(sha256_hex("inside top")));
}

TEST(Track, UnchangedFolderReadsNothing) {
  Fixture f;
  for (int i = 0; i < 20; ++i) testing::write(f.folder / ("d" + std::to_string(i % 4)) / std::to_string(i), "v" + std::to_string(i));
  std::this_thread::sleep_for(2100ms);  // older than the 2 s window before the next snapshot
  Local l = f.open();
  auto first = l.track();
  ASSERT_TRUE(first) << first.error().text();
  std::uint64_t reads = marks::content_reads();
  auto second = l.track();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(marks::content_reads(), reads) << "unchanged files are not read";

  // Same size, new content: only that file is read, and the id changes.
  testing::write(f.folder / "d1/5", "X5");
  auto third = l.track();
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(marks::content_reads(), reads + 1);
  EXPECT_EQ(testing::read(f.store(l).blob(f.manifest(l, *third).entries.at("d1/5").h)), "X5");

  // A blob that went missing is not reused: that file is read and stored again
  // (beside d1/5, changed just before the previous snapshot and so read again too).
  std::string lost = f.manifest(l, *third).entries.at("d2/6").h;
  fs::remove(f.store(l).blob(lost));
  reads = marks::content_reads();
  auto fourth = l.track();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(*fourth, *third);
  EXPECT_EQ(marks::content_reads(), reads + 2);
  EXPECT_TRUE(f.store(l).has_blob(lost));
}

TEST(Track, RecentlyChangedFilesAreReadAgainWithoutGrowing) {
  Fixture f;
  testing::write(f.folder / "fresh", "content");
  Local l = f.open();
  auto first = l.track();
  ASSERT_TRUE(first);
  std::uint64_t size = marks::dir_size(store_dir(l));
  std::uint64_t reads = marks::content_reads();
  auto second = l.track();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(marks::content_reads(), reads + 1) << "changed within 2 s of the previous snapshot";
  EXPECT_EQ(marks::dir_size(store_dir(l)), size);
}

TEST(Track, OutOfTimeAndOutOfSpace) {
  {
    Fixture f;
    testing::write(f.folder / "a", "a");
    Local l = f.open();
    l.copy_time = -1s;
    auto id = l.track();
    ASSERT_TRUE(id);
    EXPECT_EQ(f.manifest(l, *id).entries.at("a"), Entry::skip(Why::time, 1, f.manifest(l, *id).entries.at("a").t));
  }
  {
    // Over the cap: one inline expiry, then files that do not fit are quota skips,
    // unless their content is already stored.
    Fixture f;
    testing::write_size(f.folder / "small", 100, 's');
    testing::write_size(f.folder / "big", 5000, 'b');
    Local l = f.open();
    auto first = l.track();
    ASSERT_TRUE(first);
    testing::write_size(f.folder / "small", 100, 't');  // same size, new content
    testing::write_size(f.folder / "big", 5000, 'b');   // rewritten, same content
    testing::write_size(f.folder / "new", 50, 'n');
    l.store_cap = marks::dir_size(store_dir(l)) + 10;
    auto second = l.track();
    ASSERT_TRUE(second);
    auto m = f.manifest(l, *second);
    EXPECT_EQ(m.entries.at("new").k, Kind::skip);
    EXPECT_EQ(m.entries.at("new").w, Why::quota);
    EXPECT_EQ(m.entries.at("small").w, Why::quota) << "new content does not fit";
    EXPECT_EQ(m.entries.at("big").k, Kind::file) << "content already stored costs nothing";
    EXPECT_TRUE(f.store(l).has_blob(m.entries.at("big").h));
  }
}

// Files of equal size and times are copied in the byte order of their relative
// paths, whichever folder the walk listed first; a folder's name counts with the "/"
// behind it. With room for one file, hard links of one file show which goes first:
// the one stored.
TEST(Track, EqualFilesAreCopiedInTheOrderOfTheirPaths) {
  struct Case {
    std::vector<std::string> links;
    std::string first;
  } cases[] = {
      {{"a/x", "a b/x"}, "a b/x"},  // " " before "/"
      {{"ab", "a/x"}, "a/x"},       // "/" before "b"
      {{"a/bx", "a/b/x"}, "a/b/x"},
      {{"z", "y/x"}, "y/x"},        // a file of the top comes after
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Fixture f;
    testing::write_size(f.folder / c.links[0], 1000, 'x');
    for (std::size_t i = 1; i < c.links.size(); ++i) {
      fs::create_directories((f.folder / c.links[i]).parent_path());
      fs::create_hard_link(f.folder / c.links[0], f.folder / c.links[i]);
    }
    Local l = f.open();
    f.quiet(l);
    l.store_cap = 1500;
    auto id = l.track();
    ASSERT_TRUE(id) << id.error().text();
    auto m = f.manifest(l, *id);
    for (const auto& link : c.links) {
      ASSERT_EQ(m.entries.count(link), 1u) << link;
      const Entry& e = m.entries.at(link);
      if (link == c.first) {
        EXPECT_EQ(e.k, Kind::file) << link;
      } else {
        EXPECT_EQ(e, Entry::skip(Why::quota, 1000, e.t)) << link;
      }
    }
  }
}

// A chain of folders "d" (or another name) below `top`, `levels` deep, with a file
// "f.txt" on each level, made through descriptors: its paths grow far longer than one
// path may be. Removed again one level at a time (the rest of the chain moved up each
// time), so no path ever gets long, when it goes out of scope.
class Chain {
 public:
  Chain(const fs::path& top, int levels, std::string name = "d") : top_(top), name_(std::move(name)) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      std::string text = "level " + std::to_string(i) + "\n";
      int f = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_EQ(::write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(f);
      ::mkdirat(fd, name_.c_str(), 0755);
      int sub = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = sub;
    }
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  ~Chain() {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string file = name_ + "/f.txt", below = name_ + "/" + name_;
    ::unlinkat(fd, "f.txt", 0);
    while (::unlinkat(fd, file.c_str(), 0) == 0) {
      bool last = ::renameat(fd, below.c_str(), fd, "next") != 0;
      ::unlinkat(fd, name_.c_str(), AT_REMOVEDIR);
      if (last || ::renameat(fd, "next", fd, name_.c_str()) != 0) break;
    }
    ::close(fd);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

 private:
  fs::path top_;
  std::string name_;
};

// Files of equal size and time are copied deepest first; below a chain longer than
// one path may be, each must still cost about the same, not a walk from the top.
TEST(Track, DeepChainStoresEveryFile) {
  Fixture f;
  constexpr int kLevels = 10000;
  Chain chain(f.folder, kLevels);
  Local l = f.open();
  l.walk_time = 10min;  // the walk's own budget is not what is looked at here
  auto id = l.track();
  ASSERT_TRUE(id) << id.error().text();
  // Looked at folder by folder: the whole paths of so deep a chain are the depth squared.
  auto m = f.store(l).get(*id);
  ASSERT_TRUE(m) << m.error().text();
  int stored = 0, late = 0;
  const Entry* deepest = nullptr;
  std::uint32_t deepest_depth = 0;
  for (const auto& folder : m->entries.folders) {
    for (const auto& [name, e] : folder.e) {
      if (e.k == Kind::file && f.store(l).has_blob(e.h)) ++stored;
      if (e.k == Kind::skip && e.w == Why::time) ++late;
      if (e.k == Kind::file && name == "f.txt" && (deepest == nullptr || folder.depth > deepest_depth)) {
        deepest = &e;
        deepest_depth = folder.depth;
      }
    }
  }
  EXPECT_EQ(stored, kLevels);
  EXPECT_EQ(late, 0);
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest_depth, kLevels - 1u);
  EXPECT_EQ(testing::read(f.store(l).blob(deepest->h)), "level " + std::to_string(kLevels - 1) + "\n");
}

#if defined(__SANITIZE_ADDRESS__)
// Live heap bytes and their peak, from the address sanitizer's allocation hooks; they
// count only while `counting` is set.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                              void (*on_free)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0}, peak_bytes{0};
void on_malloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
void on_free(const volatile void* p) {
  if (!counting.load(std::memory_order_relaxed) || p == nullptr) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}
#endif

// A snapshot's memory follows its number of entries, not the length of its paths: the
// first snapshot of a chain of long folder names 4x as deep peaks at no more than about
// 4x the heap (allowed 6x), while the sum of its paths grows 16x. The peak is taken
// above the heap at the start and includes what the snapshot holds at any depth
// (buffers sized for the walk's budget, kept small here).
TEST(Track, DeepChainHeapFollowsTheEntries) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the heap is counted through the address sanitizer's hooks";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(hooked);
  auto peak_of = [](int levels) -> double {
    Fixture f;
    Chain chain(f.folder, levels, std::string(100, 'n'));
    Local l = f.open();
    f.quiet(l);
    l.walk_time = 10min;
    l.copy_time = 10min;
    l.walk_limit = 2500;  // room for the deeper chain; the walk's buffers are sized by it
    live_bytes.store(0);
    peak_bytes.store(0);
    counting.store(true);
    auto id = l.track();
    counting.store(false);
    EXPECT_TRUE(id) << id.error().text();
    return static_cast<double>(peak_bytes.load());
  };
  const double shallow = peak_of(250), deep = peak_of(1000);
  EXPECT_LT(deep, 6 * shallow) << "peak heap " << shallow / 1e6 << " MB at 250 levels, " << deep / 1e6
                               << " MB at 1,000";
#endif
}

// Mend: the inline expiry must not delete what the snapshot being recorded reuses,
// even when the previous snapshot is past the retention.
TEST(Track, InlineExpiryKeepsReusedContents) {
  Fixture f;
  testing::write_size(f.folder / "kept", 100, 'k');
  std::this_thread::sleep_for(2100ms);
  Local l = f.open();
  f.quiet(l);
  auto first = l.track();
  ASSERT_TRUE(first);
  Store s = f.store(l);
  std::string kept_blob = f.manifest(l, *first).entries.at("kept").h;
  // A week and more later: the previous root is past the retention, its files past the grace.
  testing::age_by(s.root / "roots" / *first, 8 * 86400s);
  for (auto& e : fs::recursive_directory_iterator(s.root)) {
    if (e.is_regular_file() && e.path().parent_path().filename() != "roots") testing::age_by(e.path(), 7200s);
  }
  testing::write_size(f.folder / "added", 1000, 'a');
  l.store_cap = marks::dir_size(s.root) + 500;  // "added" does not fit: expiry runs inline
  auto second = l.track();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(s.has(*first)) << "the old root itself went";
  auto m = f.manifest(l, *second);
  EXPECT_EQ(m.entries.at("kept").h, kept_blob);
  for (const auto& [p, e] : m.entries) {
    if (e.k == Kind::file) {
      EXPECT_TRUE(s.has_blob(e.h)) << p << " lost its content";
    }
  }
}

// Mend: the sweep leaves alone the stores that this process records into, and looks
// at each store under the snapshot lock.
TEST(Sweep, SparesStoresInUseAndWaitsForTheLock) {
  Fixture f;
  testing::write(f.folder / "a", "a");
  Local l = f.open();
  f.quiet(l);
  auto first = l.track();
  ASSERT_TRUE(first);
  Store s = f.store(l);
  // After a week's pause the next snapshot records into an old store...
  for (auto& e : fs::recursive_directory_iterator(s.root)) {
    if (e.path().filename() != "tended") testing::age_by(e.path(), 8 * 86400s);
  }
  auto second = l.track();
  ASSERT_TRUE(second);
  for (auto& e : fs::recursive_directory_iterator(s.root)) testing::age_by(e.path(), 8 * 86400s);
  // ...and a sweep, started now, must not take it away.
  Store other{f.root / "files-00000000000000000000"};
  ASSERT_TRUE(other.put(Manifest{}));
  for (auto& e : fs::recursive_directory_iterator(other.root)) testing::age_by(e.path(), 8 * 86400s);
  fs::create_directories(f.root / "x.init-1");
  testing::age_by(f.root / "x.init-1", 8 * 86400s);
  fs::create_directories(f.root / "x.init-2");
  fs::create_directories(f.root / "unrelated");
  testing::age_by(f.root / "unrelated", 8 * 86400s);
  // A shadow repository without snapshots, whose index is old.
  testing::write(f.root / "shadow/HEAD", "ref");
  testing::write(f.root / "shadow/config", "");
  testing::write(f.root / "shadow/index", "");
  testing::age_by(f.root / "shadow/index", 8 * 86400s);

  std::thread sweeper;
  {
    std::lock_guard hold(snapshot_lock());
    sweeper = std::thread([&] { sweep(f.root, l.retention, l.store_cap); });
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(fs::exists(other.root)) << "the sweep waits for the snapshot lock";
  }
  sweeper.join();
  EXPECT_FALSE(fs::exists(other.root));
  EXPECT_FALSE(fs::exists(f.root / "x.init-1"));
  EXPECT_TRUE(fs::exists(f.root / "x.init-2"));
  EXPECT_TRUE(fs::exists(f.root / "unrelated"));
  EXPECT_FALSE(fs::exists(f.root / "shadow"));
  ASSERT_TRUE(fs::exists(s.root));
  auto m = s.get(*second);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_NE(m->entries.find("a"), nullptr);
  EXPECT_TRUE(s.has_blob(m->entries.find("a")->h));
}

TEST(Tended, OncePerDay) {
  TempDir t;
  EXPECT_TRUE(tended(t.path()));
  EXPECT_FALSE(tended(t.path())) << "the marker is fresh";
  testing::age_by(t / "tended", 86401s);
  EXPECT_TRUE(tended(t.path()));
  testing::age_by(t / "tended", -3600s);
  EXPECT_FALSE(tended(t.path())) << "a marker in the future holds until its time";
  EXPECT_FALSE(tended(t / "missing")) << "the marker cannot be written";
  std::string text = testing::read(t / "tended");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Track, HashAndLinkHelpers) {
  TempDir t;
  testing::write(t / "h", "hello");
  EXPECT_EQ(*file_hash(t / "h"), kHello);
  EXPECT_FALSE(file_hash(t / "missing"));
  fs::create_symlink("target\xff", t / "l");
  EXPECT_EQ(link_text(t / "l"), "target\xEF\xBF\xBD");
  EXPECT_EQ(link_text(t / "h"), "");
  EXPECT_EQ(link_text(t / "missing"), "");
}

}  // namespace
}  // namespace quor_snapshot::local
