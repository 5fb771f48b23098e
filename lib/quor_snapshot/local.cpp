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
  std::string rel;  // below the folder, whose path joined with it is the file's own
  std::uint64_t dev, ino;  // the file the walk saw
  auto tie() const { return std::tie(size, mtime, ctime, mode, rel); }
};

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
  explicit SeenFiles(const fs::path& folder) : root_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  fsutil::Fd open(const CopyItem& item) {
    std::string_view rel = item.rel;
    std::size_t cut = rel.rfind('/');
    int dir = cut == std::string_view::npos ? root_.get() : enter(rel.substr(0, cut));
    if (dir < 0) return fsutil::Fd();
    const std::string name(rel.substr(cut == std::string_view::npos ? 0 : cut + 1));
    fsutil::Fd fd(fsutil::open_beneath(dir, name, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != item.dev || static_cast<std::uint64_t>(st.st_ino) != item.ino) {
      return fsutil::Fd();
    }
    return fd;
  }

 private:
  // One folder on the way: where its name ends in `path_`, what was opened there and,
  // while it is among the nearest, its descriptor.
  struct Level {
    std::size_t end;
    dev_t dev;
    ino_t ino;
    fsutil::Fd fd;
  };
  // Descriptors kept open at most: a deep folder must not use up the process's.
  static constexpr std::size_t kHeld = 64;

  // How many leading folders of `folder` are the ones on the way now.
  std::size_t shared_levels(std::string_view folder) const {
    std::size_t n = std::min(folder.size(), path_.size());
    std::size_t same = 0;
    // Long paths share most of their bytes: compare blocks first.
    constexpr std::size_t kBlock = 256;
    while (same + kBlock <= n && std::memcmp(folder.data() + same, path_.data() + same, kBlock) == 0) same += kBlock;
    while (same < n && folder[same] == path_[same]) ++same;
    // Levels that end within the shared bytes, the last one only at a component end.
    auto it = std::upper_bound(levels_.begin(), levels_.end(), same,
                               [](std::size_t at, const Level& l) { return at < l.end; });
    std::size_t count = static_cast<std::size_t>(it - levels_.begin());
    if (count > 0) {
      std::size_t end = levels_[count - 1].end;
      if (end < folder.size() && folder[end] != '/') --count;
    }
    return count;
  }

  // Drops the levels from `keep` on.
  void truncate(std::size_t keep) {
    levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(keep), levels_.end());
    first_held_ = std::min(first_held_, keep);
    path_.resize(keep == 0 ? 0 : levels_[keep - 1].end);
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

  // The descriptor of `folder`, or -1.
  int enter(std::string_view folder) {
    if (root_.get() < 0) return -1;
    std::size_t same = shared_levels(folder);
    if (same > 0 && levels_[same - 1].fd.get() < 0) {
      // Up from the nearest open folder, or down again from the top, whichever is shorter.
      if (first_held_ >= levels_.size() || first_held_ - (same - 1) > same || !climb(same - 1)) same = 0;
    }
    truncate(same);
    // Down through the rest of its path.
    for (std::size_t at = same == 0 ? 0 : path_.size() + 1; at <= folder.size();) {
      std::size_t cut = std::min(folder.find('/', at), folder.size());
      std::string name(folder.substr(at, cut - at));
      if (name.empty() || name == "." || name == "..") return -1;
      int from = levels_.empty() ? root_.get() : levels_.back().fd.get();
      fsutil::Fd next(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return -1;
      if (!path_.empty()) path_ += '/';
      path_ += name;
      levels_.push_back(Level{path_.size(), st.st_dev, st.st_ino, std::move(next)});
      if (levels_.size() - first_held_ > kHeld) levels_[first_held_++].fd = fsutil::Fd();
      at = cut + 1;
    }
    return levels_.empty() ? -1 : levels_.back().fd.get();
  }

  fsutil::Fd root_;
  std::string path_;  // the folders on the way, joined
  std::vector<Level> levels_;
  std::size_t first_held_ = 0;  // the levels from here on are open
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

  // Files are classified in path order, so the previous record is followed along
  // instead of searched, and the new entries come out sorted.
  std::vector<walk::Seen>& seen = walked.seen;
  // Sorted on the first eight bytes of each path first: most comparisons end there
  // without a look at the paths themselves.
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    std::uint64_t k = 0;
    const std::string& p = seen[i].path;
    for (std::size_t b = 0; b < 8; ++b) k = (k << 8) | (b < p.size() ? static_cast<unsigned char>(p[b]) : 0u);
    keyed[i] = {k, i};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return seen[a.second].path < seen[b.second].path;
  });
  std::vector<std::size_t> order(seen.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = keyed[i].second;
  // Ignore files are loaded first, in order (once per folder); deciding is then
  // read-only and the files are classified in slices on a few threads.
  std::string_view last_folder;
  bool any = false;
  for (std::size_t i : order) {
    std::string_view p = seen[i].path;
    std::size_t cut = p.rfind('/');
    std::string_view folder = cut == std::string_view::npos ? std::string_view() : p.substr(0, cut);
    if (any && folder == last_folder) continue;
    ignores.ensure_path(p);
    last_folder = folder;
    any = true;
  }
  // Reuse is decided first as if every previous blob were there; the blob listing,
  // still running beside this, settles it afterwards.
  struct Slice {
    std::size_t from, to;
    std::vector<std::pair<std::string, Entry>> found;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found_id;  // device and inode, beside found
    std::vector<CopyItem> copy;
  };
  auto classify = [&](Slice& slice) {
    std::map<std::string, Entry>::const_iterator old_it, old_end;
    if (prev && slice.from < slice.to) {
      old_it = prev->entries.lower_bound(seen[order[slice.from]].path);
      old_end = prev->entries.end();
    }
    slice.found.reserve(slice.to - slice.from);
    for (std::size_t k = slice.from; k < slice.to; ++k) {
      walk::Seen& item = seen[order[k]];
      const walk::Meta& m = item.meta;
      const std::string& p = item.path;
      if (ignores.ignored_below_walked(p)) {
        slice.found.emplace_back(std::move(item.path), Entry::skip(Why::ignored, m.size, m.mtime));
      } else if (m.link) {
        slice.found.emplace_back(std::move(item.path), Entry::link(std::move(item.link_to)));
      } else if (p == ".git" || p.ends_with("/.git")) {
        slice.found.emplace_back(std::move(item.path), Entry::skip(Why::repo, m.size, m.mtime));
      } else if (quor_remote::masked_secret(p)) {
        slice.found.emplace_back(std::move(item.path), Entry::skip(Why::secret, m.size, m.mtime));
      } else if (m.size > file_limit) {
        slice.found.emplace_back(std::move(item.path), Entry::skip(Why::big, m.size, m.mtime));
      } else {
        const Entry* old = nullptr;
        if (prev) {
          while (old_it != old_end && old_it->first < p) ++old_it;
          if (old_it != old_end && old_it->first == p && old_it->second.k == marks::Kind::file) old = &old_it->second;
        }
        bool reuse = old != nullptr && old->s == m.size && old->t == m.mtime && old->c == m.ctime &&
                     fsutil::sat_add(m.mtime, kTwoSeconds) < last_time &&
                     fsutil::sat_add(m.ctime, kTwoSeconds) < last_time;
        if (reuse) {
          slice.found.emplace_back(std::move(item.path), Entry::file(old->h, m.size, m.mtime, m.ctime, m.mode));
        } else {
          slice.copy.push_back(
              CopyItem{m.size, m.mtime, m.ctime, m.mode, std::move(item.path), m.dev, m.ino});
        }
      }
      slice.found_id.resize(slice.found.size(), {m.dev, m.ino});
    }
  };
  std::vector<Slice> slices;
  {
    constexpr std::size_t kPerSlice = 4096;
    std::size_t n = order.size();
    std::size_t count = std::min<std::size_t>(4, std::max<std::size_t>(1, n / kPerSlice));
    for (std::size_t i = 0; i < count; ++i) slices.push_back(Slice{n * i / count, n * (i + 1) / count, {}, {}, {}});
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
  std::vector<std::pair<std::string, Entry>> found;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found_id;
  std::vector<CopyItem> copy;
  if (slices.size() == 1) {
    found = std::move(slices[0].found);
    found_id = std::move(slices[0].found_id);
    copy = std::move(slices[0].copy);
  } else {
    found.reserve(order.size());
    found_id.reserve(order.size());
    for (auto& slice : slices) {
      std::move(slice.found.begin(), slice.found.end(), std::back_inserter(found));
      found_id.insert(found_id.end(), slice.found_id.begin(), slice.found_id.end());
      std::move(slice.copy.begin(), slice.copy.end(), std::back_inserter(copy));
    }
  }
  // A reused content whose blob is gone is copied after all.
  std::vector<char> gone(found.size(), 0);
  if (prev) {
    blobs.finish();
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Entry& e = found[i].second;
      if (e.k != marks::Kind::file || blobs.present(e.h)) continue;
      gone[i] = 1;
      copy.push_back(CopyItem{e.s, e.t, e.c, e.m, std::move(found[i].first), found_id[i].first, found_id[i].second});
    }
  }
  // The walk's own entries and the files, merged in order; a file's entry wins.
  std::map<std::string, Entry> entries;
  {
    auto w = walked.entries.begin();
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (gone[i]) continue;
      auto& [path, entry] = found[i];
      for (; w != walked.entries.end() && w->first < path; ++w) entries.emplace_hint(entries.end(), w->first, w->second);
      if (w != walked.entries.end() && w->first == path) ++w;
      entries.emplace_hint(entries.end(), std::move(path), std::move(entry));
    }
    for (; w != walked.entries.end(); ++w) entries.emplace_hint(entries.end(), w->first, w->second);
  }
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
  SeenFiles files(folder);
  // Each path moves into the entries: the list is done with it. Files copied one after
  // another are mostly neighbours in path order (a folder's files of one size and time,
  // or a chain of folders), so the one placed before is where the next is looked for
  // first: a long path is then compared with a neighbour or two, not down the tree.
  auto placed = entries.end();
  auto place = [&](std::string&& rel, Entry e) { placed = entries.insert_or_assign(placed, std::move(rel), std::move(e)); };
  for (CopyItem& item : copy) {
    if (used + item.size > store_cap && !expired) {
      store.expire(retention, store_cap / 2, std::chrono::seconds(600), keep);
      used = marks::dir_size(store.root);
      expired = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      place(std::move(item.rel), Entry::skip(Why::time, item.size, item.mtime));
      continue;
    }
    if (used + item.size > store_cap) {
      bool stored = false;
      if (prev) {
        auto it = prev->entries.find(item.rel);
        if (it != prev->entries.end() && it->second.k == marks::Kind::file && it->second.s == item.size) {
          fsutil::Fd in = files.open(item);
          auto h = in.get() < 0 ? Result<std::string>(quor_remote::fail("changed")) : hash_fd(in.get());
          if (h && store.has_blob(*h)) {
            marks::touch(store.blob(*h));
            place(std::move(item.rel), Entry::file(*h, item.size, item.mtime, item.ctime, item.mode));
            stored = true;
          }
        }
      }
      if (!stored) place(std::move(item.rel), Entry::skip(Why::quota, item.size, item.mtime));
      continue;
    }
    fsutil::Fd in = files.open(item);
    auto added = in.get() < 0 ? Result<std::pair<std::string, bool>>(quor_remote::fail("changed"))
                              : store.add_blob_from(in.get(), file_limit);
    if (!added) {
      place(std::move(item.rel), Entry::skip(Why::unreadable, item.size, item.mtime));
      continue;
    }
    place(std::move(item.rel), Entry::file(added->first, item.size, item.mtime, item.ctime, item.mode));
    if (added->second) used += item.size;
  }

  marks::Manifest manifest;
  manifest.worktree = quor_remote::unicode::lossy(folder.native());
  manifest.entries = std::move(entries);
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
