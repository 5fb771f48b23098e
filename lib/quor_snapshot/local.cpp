#include "quor_snapshot/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <thread>
#include <tuple>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/ignore.hpp"
#include "quor_snapshot/key.hpp"
#include "quor_snapshot/walk.hpp"
#include "quor_sys/background.hpp"

namespace quor_snapshot {

namespace fs = std::filesystem;

std::string key(const fs::path& path) {
  std::string raw = sha256_raw(quor_remote::unicode::lossy(path.native()));
  return hex(std::string_view(raw).substr(0, 10));
}

fs::path store_dir(const local::Local& local) { return local.store_root / ("files-" + key(local.folder)); }

namespace local {

using marks::Entry;
using marks::Store;
using marks::Why;

namespace {

constexpr std::uint64_t kTwoSeconds = 2000000000ULL;

std::atomic<std::uint64_t> g_counter{0};

// Stores this process records into; the sweep leaves them alone. Never destroyed, as
// detached threads may still look at it while the process exits.
struct Active {
  std::mutex mutex;
  std::set<fs::path> stores;
};
Active& active() {
  static Active* a = new Active;
  return *a;
}

fs::path normal(const fs::path& p) {
  std::error_code err;
  fs::path abs = fs::absolute(p, err);
  if (err) abs = p;
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

void mark_active(const fs::path& store) {
  std::lock_guard lock(active().mutex);
  active().stores.insert(normal(store));
}

bool is_active(const fs::path& store) {
  std::lock_guard lock(active().mutex);
  return active().stores.count(normal(store)) != 0;
}

fs::path canonical_or(const fs::path& p) {
  std::error_code err;
  fs::path c = fs::canonical(p, err);
  return err ? p : c;
}

void start_thread(std::move_only_function<void()> work) {
  try {
    quor_sys::background::start(std::move(work));
  } catch (...) {
    // A snapshot without its upkeep thread cannot keep its promises about space.
    std::abort();
  }
}

// The manifest of the newest snapshot of each store this process recorded, by store
// folder. Records are content-addressed and never change, so the one named by
// `latest` need not be read back from disk before the next snapshot.
struct Recent {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::shared_ptr<const marks::Manifest>>> by_store;
};
Recent& recent() {
  static Recent* r = new Recent;
  return *r;
}

std::shared_ptr<const marks::Manifest> recent_manifest(const Store& store, const std::string& root_id) {
  std::lock_guard lock(recent().mutex);
  auto it = recent().by_store.find(store.root.native());
  if (it == recent().by_store.end() || it->second.first != root_id) return nullptr;
  return it->second.second;
}

void remember(const Store& store, const std::string& root_id, marks::Manifest manifest) {
  auto m = std::make_shared<const marks::Manifest>(std::move(manifest));
  std::lock_guard lock(recent().mutex);
  recent().by_store[store.root.native()] = {root_id, std::move(m)};
}

// Lowercase hex id to its 32 bytes; false for anything else.
bool id_bytes(std::string_view hex_id, std::array<std::uint64_t, 4>& out) {
  static const auto table = [] {
    std::array<std::uint8_t, 256> t;
    t.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    return t;
  }();
  if (hex_id.size() != 64) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(hex_id.data());
  std::uint8_t bad = 0;
  for (int w = 0; w < 4; ++w) {
    std::uint64_t v = 0;
    for (int i = 0; i < 16; ++i) {
      std::uint8_t d = table[*p++];
      bad |= d;
      v = (v << 4) | (d & 15);
    }
    out[static_cast<std::size_t>(w)] = v;
  }
  return (bad & 0xf0) == 0;
}

// The blob ids present in the store, from one listing of its blob folders: far
// cheaper than asking for each file of a large folder on its own. The listing runs
// on a thread of its own while the folder is walked; ids are kept as raw bytes in an
// open-addressing table, one probe per lookup.
class Blobs {
 public:
  explicit Blobs(const Store& store) : store_(store) {}
  ~Blobs() {
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }
  Blobs(const Blobs&) = delete;
  Blobs& operator=(const Blobs&) = delete;

  // Lists the blob folders on a few threads, each taking every kParts-th folder.
  void start() {
    for (std::size_t part = 0; part < kParts; ++part) {
      try {
        workers_.emplace_back([this, part] { list(part, kParts, parts_[part]); });
      } catch (...) {
        break;  // what no thread listed is listed on first use
      }
    }
  }
  // Once listed (after finish), safe to call from several threads at once.
  bool present(const std::string& id) const {
    std::array<std::uint64_t, 4> key;
    if (!id_bytes(id, key)) return store_.has_blob(id);
    if (find(key)) return true;
    return unsure_ && store_.has_blob(id);
  }
  // Waits for the listing and builds the table.
  void finish() {
    if (done_) return;
    done_ = true;
    for (auto& t : workers_) t.join();
    // Parts no thread was started for are listed here.
    for (std::size_t part = workers_.size(); part < kParts; ++part) list(part, kParts, parts_[part]);
    std::size_t total = 0;
    for (const auto& part : parts_) total += part.keys.size();
    std::size_t size = 1u << 10;
    while (size < total * 2) size *= 2;
    table_.assign(size, Key{});
    used_.assign(size, 0);
    for (auto& part : parts_) {
      for (const Key& k : part.keys) insert(k);
      unsure_ = unsure_ || part.unsure;
      std::vector<Key>().swap(part.keys);
    }
  }

 private:
  using Key = std::array<std::uint64_t, 4>;
  struct Part {
    std::vector<Key> keys;
    bool unsure = false;
  };

  bool find(const Key& key) const {
    if (table_.empty()) return false;
    std::size_t mask = table_.size() - 1;
    for (std::size_t i = key[0] & mask;; i = (i + 1) & mask) {
      if (!used_[i]) return false;
      if (table_[i] == key) return true;
    }
  }
  void insert(const Key& key) {
    std::size_t mask = table_.size() - 1;
    std::size_t i = key[0] & mask;
    while (used_[i]) {
      if (table_[i] == key) return;
      i = (i + 1) & mask;
    }
    used_[i] = 1;
    table_[i] = key;
  }
  // Lists the blob folders whose position in the listing is `part` modulo `of`.
  void list(std::size_t part, std::size_t of, Part& out) const {
    fs::path base = store_.root / "blobs";
    DIR* top = ::opendir(base.c_str());
    if (top == nullptr) return;
    std::string id;
    std::size_t n = 0;
    while (dirent* sub = ::readdir(top)) {
      std::string_view prefix(sub->d_name);
      if (prefix == "." || prefix == "..") continue;
      if (n++ % of != part) continue;
      int fd = ::openat(::dirfd(top), sub->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
      if (d == nullptr) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      while (dirent* f = ::readdir(d)) {
        std::string_view name(f->d_name);
        if (name == "." || name == "..") continue;
        id.assign(prefix);
        id += name;
        Key key;
        if (f->d_type != DT_REG || !id_bytes(id, key)) {
          out.unsure = true;  // a link, an odd name or a file system without types: ask one by one
          continue;
        }
        out.keys.push_back(key);
      }
      ::closedir(d);
    }
    ::closedir(top);
  }
  const Store& store_;
  std::vector<std::thread> workers_;
  static constexpr std::size_t kParts = 2;
  Part parts_[kParts];
  bool done_ = false;
  bool unsure_ = false;
  std::vector<Key> table_;
  std::vector<char> used_;
};

struct CopyItem {
  std::uint64_t size, mtime, ctime;
  std::uint32_t mode;
  std::uint32_t folder;  // in the snapshot's tree, whose top is the folder
  std::string name;      // in that folder
  std::uint64_t dev, ino;  // the file the walk saw
  std::size_t by_path = 0;  // its place among the items in byte order of relative paths
  auto tie() const { return std::tie(size, mtime, ctime, mode, by_path); }
};

// Numbers the items in the byte order of their relative paths, without making one
// path: a folder's paths all begin with its name and a "/", so the order is a walk
// down the tree in which each folder's files and sub-folders come in the byte order of
// their names, a sub-folder's name read with its "/" behind it ("a b/x" before "a/x").
void number_by_path(const marks::Tree& tree, std::vector<CopyItem>& items) {
  if (items.empty()) return;
  // The folders that hold an item at some depth, and each folder's items.
  std::vector<char> holds(tree.folders.size(), 0);
  std::vector<std::vector<std::uint32_t>> in_folder(tree.folders.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    holds[items[i].folder] = 1;
    in_folder[items[i].folder].push_back(static_cast<std::uint32_t>(i));
  }
  for (std::size_t f = tree.folders.size(); f-- > 1;) {
    if (holds[f]) holds[tree.folders[f].parent] = 1;
  }
  struct Step {
    std::string_view name;
    bool folder;
    std::uint32_t index;  // an item, or a folder of the tree
  };
  auto before = [](const Step& a, const Step& b) {
    const std::size_t n = std::min(a.name.size(), b.name.size());
    if (int c = n == 0 ? 0 : std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c < 0;
    // One name begins the other: what follows it is a folder's "/", or nothing.
    auto next = [](const Step& s, std::size_t at) -> int {
      if (at < s.name.size()) return static_cast<unsigned char>(s.name[at]);
      return s.folder && at == s.name.size() ? '/' : -1;
    };
    return next(a, n) < next(b, n);
  };
  std::size_t counter = 0;
  std::vector<std::vector<Step>> stack;
  auto enter = [&](std::uint32_t f) {
    std::vector<Step> steps;
    for (std::uint32_t i : in_folder[f]) steps.push_back(Step{items[i].name, false, i});
    for (const auto& [name, sub] : tree.folders[f].d) {
      if (holds[sub]) steps.push_back(Step{name, true, sub});
    }
    std::sort(steps.begin(), steps.end(), [&](const Step& a, const Step& b) { return before(b, a); });
    stack.push_back(std::move(steps));  // taken from the back: the first in order last
  };
  enter(0);
  while (!stack.empty()) {
    if (stack.back().empty()) {
      stack.pop_back();
      continue;
    }
    Step s = stack.back().back();
    stack.back().pop_back();
    if (s.folder) {
      enter(s.index);
    } else {
      items[s.index].by_path = counter++;
    }
  }
}

// Opens the files the walk saw below the folder without following a link at any step,
// each checked to be that very file: a folder swapped for a link to somewhere else, or
// a file replaced since, gives no descriptor (skipped as changed), never a file from
// outside the folder.
//
// The folders on the way to the last file stay known, the nearest of them open: the
// next file costs only the steps from there to its own folder, not a walk down its
// whole path. The copy order mixes folders freely (a chain of folders may come deepest
// first), so the way back up is taken too, through "..", each step checked to reach
// the very folder that was passed on the way down.
class SeenFiles {
 public:
  SeenFiles(const fs::path& folder, const marks::Tree& tree)
      : tree_(tree), root_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  fsutil::Fd open(const CopyItem& item) {
    int dir = enter(item.folder);
    if (dir < 0) return fsutil::Fd();
    fsutil::Fd fd(fsutil::open_beneath(dir, item.name, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != item.dev || static_cast<std::uint64_t>(st.st_ino) != item.ino) {
      return fsutil::Fd();
    }
    return fd;
  }

 private:
  // One folder on the way (levels_[k] lies k + 1 below the top): which folder of the
  // tree, what was opened there and, while it is among the nearest, its descriptor.
  struct Level {
    std::uint32_t folder;
    dev_t dev;
    ino_t ino;
    fsutil::Fd fd;
  };
  // Descriptors kept open at most: a deep folder must not use up the process's.
  static constexpr std::size_t kHeld = 64;

  // Drops the levels from `keep` on.
  void truncate(std::size_t keep) {
    levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(keep), levels_.end());
    first_held_ = std::min(first_held_, keep);
  }

  // Reopens level `to` from the nearest open level below it, one ".." at a time; the
  // levels below `to` are given up on the way. False when a step does not come back
  // to the folder seen there before (something was moved meanwhile).
  bool climb(std::size_t to) {
    for (std::size_t at = first_held_; at > to; --at) {
      fsutil::Fd up(::openat(levels_[at].fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (up.get() < 0 || ::fstat(up.get(), &st) != 0 || st.st_dev != levels_[at - 1].dev ||
          st.st_ino != levels_[at - 1].ino) {
        return false;
      }
      levels_[at - 1].fd = std::move(up);
      truncate(at);
      first_held_ = at - 1;
    }
    return true;
  }

  // The descriptor of the folder, or -1.
  int enter(std::uint32_t folder) {
    // The top's own files leave the way down as it is, for the next deep file.
    if (root_.get() < 0 || folder == 0) return root_.get();
    // The folders from this one up to the nearest one on the way now, deepest first.
    down_.clear();
    std::uint32_t at = folder;
    while (at != 0) {
      const std::size_t depth = tree_.folders[at].depth;
      if (depth <= levels_.size() && levels_[depth - 1].folder == at) break;
      down_.push_back(at);
      at = tree_.folders[at].parent;
    }
    std::size_t same = at == 0 ? 0 : tree_.folders[at].depth;
    if (same > 0 && levels_[same - 1].fd.get() < 0) {
      // Up from the nearest open folder, or down again from the top, whichever is shorter.
      if (first_held_ >= levels_.size() || first_held_ - (same - 1) > same || !climb(same - 1)) {
        for (; at != 0; at = tree_.folders[at].parent) down_.push_back(at);
        same = 0;
      }
    }
    truncate(same);
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) {
      const std::string& name = tree_.folders[*it].name;
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return -1;
      int from = levels_.empty() ? root_.get() : levels_.back().fd.get();
      fsutil::Fd next(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return -1;
      levels_.push_back(Level{*it, st.st_dev, st.st_ino, std::move(next)});
      if (levels_.size() - first_held_ > kHeld) levels_[first_held_++].fd = fsutil::Fd();
    }
    return levels_.empty() ? root_.get() : levels_.back().fd.get();
  }

  const marks::Tree& tree_;
  fsutil::Fd root_;
  std::vector<Level> levels_;
  std::size_t first_held_ = 0;  // the levels from here on are open
  std::vector<std::uint32_t> down_;
};

Result<std::string> hash_fd(int fd) {
  marks::count_content_read();
  Sha256 sha;
  std::vector<char> buf(65536);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return quor_remote::fail(std::error_code(errno, std::generic_category()).message());
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return hex(sha.finish());
}

}  // namespace

std::mutex& snapshot_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::mutex& store_lock(const fs::path& store) {
  static std::mutex* guard = new std::mutex;
  // Never freed: a store's lock outlives any thread that may still wait on it.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(*guard);
  auto& m = (*locks)[store.string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::uint64_t next_count() { return g_counter.fetch_add(1); }

Local Local::open(const fs::path& store_root, const fs::path& folder, const std::vector<fs::path>& excluded) {
  std::error_code err;
  fs::create_directories(store_root, err);
  ::chmod(store_root.c_str(), 0700);
  Local l;
  l.folder = canonical_or(folder);
  l.git = Snapshots::for_git_folder(store_root, l.folder);
  if (l.git && l.git->folder_ignored()) l.git.reset();
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home != nullptr) l.home = canonical_or(home);
  for (const auto& ex : excluded) l.excluded.push_back(canonical_or(ex));
  l.excluded.push_back(canonical_or(store_root));
  l.store_root = store_root;
  return l;
}

Result<std::string> Local::track() const {
  // Registered before the sweep can start, so the sweep never removes the store that
  // this very snapshot is about to reuse.
  mark_active(git ? git->store : store_dir(*this));
  static std::once_flag once;
  std::call_once(once, [this] {
    start_thread([root = store_root, retention = retention, cap = store_cap] { sweep(root, retention, cap); });
  });
  std::unique_lock<std::mutex> store_held;
  if (git) store_held = std::unique_lock(store_lock(git->store));
  std::lock_guard lock(snapshot_lock());
  return git ? track_git() : track_copy();
}

Result<std::string> Local::track_copy() const {
  Store store{store_dir(*this)};
  const std::uint64_t start = fsutil::now_ns();

  std::optional<std::pair<std::string, std::uint64_t>> prev_latest = store.latest();
  std::shared_ptr<const marks::Manifest> prev;
  if (prev_latest) {
    prev = recent_manifest(store, prev_latest->first);
    if (!prev) {
      if (auto m = store.get(prev_latest->first)) prev = std::make_shared<const marks::Manifest>(std::move(*m));
    }
  }
  Blobs blobs(store);
  if (prev) blobs.start();
  const std::uint64_t last_time = prev_latest ? prev_latest->second : 0;

  ignore::Ignores ignores(folder);
  ignores.ensure(folder.native());
  auto decide = [&](std::string_view rel, std::string_view name, const walk::Parent& parent) {
    return walk::skip_dir(*this, ignores, rel, name, parent);
  };
  walk::Walked walked = walk::walk(folder, "", walk_limit, std::chrono::steady_clock::now() + walk_time, decide);
  // The walk's tree becomes the record: the files go into the folders it holds.
  marks::Tree& tree = walked.entries;
  std::vector<walk::Seen>& seen = walked.seen;
  // The previous record's folder at the place of each folder: each file's previous
  // entry is then one lookup by name.
  std::vector<std::uint32_t> prev_at;
  if (prev) prev_at = marks::matching(tree, prev->entries);
  auto prev_entry = [&](std::uint32_t at, std::string_view name) -> const Entry* {
    if (!prev || prev_at[at] == marks::Tree::none) return nullptr;
    const auto& e = prev->entries.folders[prev_at[at]].e;
    auto it = e.find(name);
    return it == e.end() ? nullptr : &it->second;
  };
  // Ignore files are loaded first, once per folder (the walk lists a folder's files
  // together); deciding is then read-only and the files are classified in slices on a
  // few threads.
  {
    marks::PathOf path(tree);
    std::uint32_t last_folder = marks::Tree::none;
    for (const auto& item : seen) {
      if (item.folder == last_folder) continue;
      ignores.ensure_path(path.with(item.folder, item.name));
      last_folder = item.folder;
    }
  }
  // Reuse is decided first as if every previous blob were there; the blob listing,
  // still running beside this, settles it afterwards.
  struct Found {
    std::uint32_t folder;
    std::string name;
    Entry entry;
    std::uint64_t dev, ino;
  };
  struct Slice {
    std::size_t from, to;
    std::vector<Found> found;
    std::vector<CopyItem> copy;
  };
  // A folder's files come in the walk's list together and in name order, as its
  // previous entries lie in their map: the previous record is followed along instead
  // of searched, a step or two per file however wide the folder.
  using FolderEntries = std::map<std::string, Entry, std::less<>>;
  struct Follow {
    std::uint32_t folder = marks::Tree::none;
    FolderEntries::const_iterator at, end;
    bool any = false;
  };
  auto follow = [&](Follow& f, std::uint32_t folder, const std::string& name) -> const Entry* {
    if (!prev) return nullptr;
    if (folder != f.folder) {
      f.folder = folder;
      f.any = prev_at[folder] != marks::Tree::none;
      if (f.any) {
        const FolderEntries& e = prev->entries.folders[prev_at[folder]].e;
        f.at = e.lower_bound(name);
        f.end = e.end();
      }
    }
    if (!f.any) return nullptr;
    while (f.at != f.end && f.at->first < name) ++f.at;
    return f.at != f.end && f.at->first == name ? &f.at->second : nullptr;
  };
  auto classify = [&](Slice& slice) {
    marks::PathOf path(tree);
    Follow along;
    slice.found.reserve(slice.to - slice.from);
    for (std::size_t k = slice.from; k < slice.to; ++k) {
      walk::Seen& item = seen[k];
      const walk::Meta& m = item.meta;
      // The path is made for the rules that look at it, in one buffer per slice.
      const std::string_view p = path.with(item.folder, item.name);
      auto add = [&](Entry e) { slice.found.push_back(Found{item.folder, std::move(item.name), std::move(e), m.dev, m.ino}); };
      if (ignores.ignored_below_walked(p)) {
        add(Entry::skip(Why::ignored, m.size, m.mtime));
      } else if (m.link) {
        add(Entry::link(std::move(item.link_to)));
      } else if (item.name == ".git") {
        add(Entry::skip(Why::repo, m.size, m.mtime));
      } else if (quor_remote::masked_secret(p)) {
        add(Entry::skip(Why::secret, m.size, m.mtime));
      } else if (m.size > file_limit) {
        add(Entry::skip(Why::big, m.size, m.mtime));
      } else {
        const Entry* old = follow(along, item.folder, item.name);
        if (old != nullptr && old->k != marks::Kind::file) old = nullptr;
        bool reuse = old != nullptr && old->s == m.size && old->t == m.mtime && old->c == m.ctime &&
                     fsutil::sat_add(m.mtime, kTwoSeconds) < last_time &&
                     fsutil::sat_add(m.ctime, kTwoSeconds) < last_time;
        if (reuse) {
          add(Entry::file(old->h, m.size, m.mtime, m.ctime, m.mode));
        } else {
          slice.copy.push_back(
              CopyItem{m.size, m.mtime, m.ctime, m.mode, item.folder, std::move(item.name), m.dev, m.ino});
        }
      }
    }
  };
  std::vector<Slice> slices;
  {
    constexpr std::size_t kPerSlice = 4096;
    std::size_t n = seen.size();
    std::size_t count = std::min<std::size_t>(4, std::max<std::size_t>(1, n / kPerSlice));
    for (std::size_t i = 0; i < count; ++i) slices.push_back(Slice{n * i / count, n * (i + 1) / count, {}, {}});
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < slices.size(); ++i) {
      try {
        pool.emplace_back(classify, std::ref(slices[i]));
      } catch (...) {
        classify(slices[i]);  // no spare thread: done here
      }
    }
    classify(slices[0]);
    for (auto& t : pool) t.join();
  }
  std::vector<CopyItem> copy;
  if (prev) blobs.finish();
  // Each folder's entries go in in name order: each is placed just before the entry
  // that followed the one placed before it, without a search, unless the walk noted a
  // name in between.
  std::uint32_t hint_folder = marks::Tree::none;
  FolderEntries::iterator hint;
  for (auto& slice : slices) {
    // A reused content whose blob is gone is copied after all.
    for (Found& f : slice.found) {
      const Entry& e = f.entry;
      if (prev && e.k == marks::Kind::file && !blobs.present(e.h)) {
        copy.push_back(CopyItem{e.s, e.t, e.c, e.m, f.folder, std::move(f.name), f.dev, f.ino});
        continue;
      }
      // A file's entry wins over what the walk noted at its name.
      FolderEntries& in = tree.folders[f.folder].e;
      if (f.folder != hint_folder) {
        hint_folder = f.folder;
        hint = in.lower_bound(f.name);
      } else if (hint != in.end() && hint->first < f.name) {
        hint = in.lower_bound(f.name);
      }
      hint = std::next(in.insert_or_assign(hint, std::move(f.name), std::move(f.entry)));
    }
    std::vector<Found>().swap(slice.found);
    std::move(slice.copy.begin(), slice.copy.end(), std::back_inserter(copy));
  }
  // Every name has moved on: the list itself is one block, given back before the
  // record is written rather than held beside it.
  std::vector<walk::Seen>().swap(seen);
  number_by_path(tree, copy);
  std::sort(copy.begin(), copy.end(), [](const CopyItem& a, const CopyItem& b) { return a.tie() < b.tie(); });

  // The store's size is looked at only when something is to be copied.
  std::uint64_t used = copy.empty() ? 0 : marks::dir_size(store.root);
  const auto deadline = std::chrono::steady_clock::now() + copy_time;
  bool expired = false;
  // The previous snapshot's trees and blobs are what this one reuses: they stay
  // reachable through the inline expiry even if their root is past the retention.
  std::optional<std::string> keep;
  if (prev) keep = prev_latest->first;
  // Files are opened below the folder as the walk saw it, never through a path that
  // a link swapped in since could lead elsewhere.
  SeenFiles files(folder, tree);
  auto place = [&](CopyItem& item, Entry e) { tree.folders[item.folder].e.insert_or_assign(std::move(item.name), std::move(e)); };
  for (CopyItem& item : copy) {
    if (used + item.size > store_cap && !expired) {
      store.expire(retention, store_cap / 2, std::chrono::seconds(600), keep);
      used = marks::dir_size(store.root);
      expired = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      place(item, Entry::skip(Why::time, item.size, item.mtime));
      continue;
    }
    if (used + item.size > store_cap) {
      bool stored = false;
      const Entry* old = prev_entry(item.folder, item.name);
      if (old != nullptr && old->k == marks::Kind::file && old->s == item.size) {
        fsutil::Fd in = files.open(item);
        auto h = in.get() < 0 ? Result<std::string>(quor_remote::fail("changed")) : hash_fd(in.get());
        if (h && store.has_blob(*h)) {
          marks::touch(store.blob(*h));
          place(item, Entry::file(*h, item.size, item.mtime, item.ctime, item.mode));
          stored = true;
        }
      }
      if (!stored) place(item, Entry::skip(Why::quota, item.size, item.mtime));
      continue;
    }
    fsutil::Fd in = files.open(item);
    auto added = in.get() < 0 ? Result<std::pair<std::string, bool>>(quor_remote::fail("changed"))
                              : store.add_blob_from(in.get(), file_limit);
    if (!added) {
      place(item, Entry::skip(Why::unreadable, item.size, item.mtime));
      continue;
    }
    place(item, Entry::file(added->first, item.size, item.mtime, item.ctime, item.mode));
    if (added->second) used += item.size;
  }

  marks::Manifest manifest;
  manifest.worktree = quor_remote::unicode::lossy(folder.native());
  manifest.entries = std::move(tree);
  auto root_id = store.put(manifest);
  if (!root_id) return root_id;
  store.set_latest(*root_id, start);
  remember(store, *root_id, std::move(manifest));
  if (tended(store.root)) {
    start_thread([store, retention = retention, cap = store_cap] {
      store.expire(retention, cap, std::chrono::seconds(3600));
    });
  }
  // The previous record and the walk's lists are tens of thousands of small
  // allocations; they are freed on a thread of their own, not on the caller's time.
  try {
    quor_sys::background::start([old = std::move(prev), w = std::move(walked)]() mutable {
      old.reset();
      w = walk::Walked{};
    });
  } catch (...) {
    // Freed here instead.
  }
  return root_id;
}

bool tended(const fs::path& dir) {
  fs::path file = dir / "tended";
  if (fsutil::is_regular(file) && marks::age(file) < std::chrono::seconds(86400)) return false;
  std::string text = std::to_string(next_count());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0) ok = false;
  return ok;
}

void sweep(const fs::path& root, Duration retention, std::uint64_t cap) {
  auto entries = fsutil::list(root);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (quor_sys::background::stopping()) return;
    std::string name = quor_remote::unicode::lossy(e.name);
    fs::path path = root / name;
    // One store at a time under the snapshot lock: a recording never runs beside it.
    std::lock_guard lock(snapshot_lock());
    if (is_active(path)) continue;
    if (name.find(".init-") != std::string::npos) {
      if (marks::age(path) > retention) {
        std::error_code err;
        fs::remove_all(path, err);
      }
      continue;
    }
    bool shadow = fsutil::is_regular(path / "HEAD") && fsutil::is_regular(path / "config");
    if (!name.starts_with("files-") && !shadow) continue;
    Store store{shadow ? path / "quor" : path};
    std::optional<Duration> age = store.newest();
    if (!age) age = fsutil::is_regular(path / "index") ? marks::age(path / "index") : marks::age(path);
    if (*age > retention) {
      std::error_code err;
      fs::remove_all(path, err);
    } else {
      store.expire(retention, cap, std::chrono::seconds(3600));
    }
  }
}

Result<std::string> file_hash(const fs::path& path, int dir) {
  fsutil::Fd fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return quor_remote::fail(std::error_code(errno, std::generic_category()).message());
  return hash_fd(fd.get());
}

std::string link_text(const fs::path& path, int dir) {
  return quor_remote::unicode::lossy(fsutil::link_at(dir, path.c_str()).value_or(""));
}

}  // namespace local
}  // namespace quor_snapshot
