#include "quor_snapshot/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <optional>
#include <thread>

#include "quor_remote/unicode.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/local.hpp"

namespace quor_snapshot::walk {

namespace fs = std::filesystem;
using marks::Entry;
using marks::Why;

namespace {

// One entry of a folder listing, with its status when it is not a folder (and for a
// folder too, when the listing's descriptor is not kept for opening it). Only what a
// record takes of the status is kept: a wide folder's listing is held whole until
// its entries are decided.
struct Item {
  std::string name;
  bool dir = false;
  bool have_stat = false;
  bool kept = false;  // a regular file or a link, which the walk lists
  Meta meta;
  std::string link_to;  // a link's target, read beside its status
};

// How many listed folders may stay open at once so that the folders below them are
// opened by name relative to them. A deep folder needs a few; a wide one opens the
// folders beyond this from the nearest folder above that is still held, checking that
// it found the folder the listing saw.
constexpr int kMaxOpenFolders = 128;

// An open folder that the folders queued below it are opened from.
class OpenDir {
 public:
  OpenDir(DIR* d, std::atomic<int>& open) : d_(d), open_(open) { open_.fetch_add(1); }
  ~OpenDir() {
    ::closedir(d_);
    open_.fetch_sub(1);
  }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  int fd() const { return ::dirfd(d_); }

 private:
  DIR* d_;
  std::atomic<int>& open_;
};

// A folder listed ahead of time: listings and status reads are what a walk waits
// for, and they are done for several queued folders at once on worker threads.
struct Listing {
  bool opened = false;
  bool exists = false;  // when not opened: something still stands at the folder's place
  std::vector<Item> items;
  std::shared_ptr<OpenDir> dir;  // kept open for the folders below, when there is room
};

// A folder waiting in the walk's queue. Its listing is made by whichever thread
// claims it first: a lister thread ahead of time, or the walk itself when it gets
// there first.
struct Queued {
  std::uint32_t folder = 0;  // in the walk's tree
  std::string abs;  // only for the start folder, which is opened by its path
  // Where it is opened from: the nearest folder above that is held open, and the names
  // from there down to it. Never a path from the top, which may be longer than the
  // system opens in one go.
  std::shared_ptr<OpenDir> base;
  std::string via;
  bool have_id = false;               // the listing above saw it (needed when via holds more than a name)
  dev_t dev = 0;
  ino_t ino = 0;
  Listing listing;
  std::atomic<int> state{0};  // 0 waiting, 1 being listed, 2 listed
};

Meta meta_of(const struct stat& st) {
  Meta m;
  m.link = S_ISLNK(st.st_mode);
  m.dev = static_cast<std::uint64_t>(st.st_dev);
  m.ino = static_cast<std::uint64_t>(st.st_ino);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime = fsutil::mtime_ns(st);
  m.ctime = fsutil::ctime_ns(st);
  m.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return m;
}

// Opens the queued folder without following a link anywhere on the way from the
// folder it is opened from; a folder reached through more than one name is checked to
// be the very one the listing above saw. A command that swaps a folder for a link to
// somewhere else meanwhile thus never gets the walk outside. When the open fails,
// `exists` tells whether the status of what stands there can still be read: a folder
// that is gone, or one inside a folder that may be listed but not entered, is no
// entry of the walk at all.
int open_queued(Queued& q, bool& exists) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  exists = false;
  if (!q.base) {
    int fd = ::open(q.abs.c_str(), flags);
    struct stat st;
    if (fd < 0) exists = ::stat(q.abs.c_str(), &st) == 0;
    return fd;
  }
  int fd = fsutil::open_beneath(q.base->fd(), q.via, flags);
  if (fd < 0) {
    const int saved = errno;
    // The name's own status, in the folder it lies in, reached the same way.
    struct stat st;
    const std::size_t cut = q.via.rfind('/');
    if (cut == std::string::npos) {
      exists = ::fstatat(q.base->fd(), q.via.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
      fsutil::Fd above(fsutil::open_beneath(q.base->fd(), std::string_view(q.via).substr(0, cut), O_PATH | O_DIRECTORY));
      exists = above.get() >= 0 && ::fstatat(above.get(), q.via.c_str() + cut + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    errno = saved;
    return fd;
  }
  struct stat st;
  if (q.have_id && (::fstat(fd, &st) != 0 || st.st_dev != q.dev || st.st_ino != q.ino)) {
    ::close(fd);
    exists = true;  // another folder stands there now
    return -1;
  }
  return fd;
}

Listing list_folder(Queued& q, std::atomic<int>& open_dirs) {
  Listing out;
  int fd = open_queued(q, out.exists);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    q.base.reset();  // nothing below it will be opened
    return out;
  }
  out.opened = true;
  // Kept open for the folders below while there is room; else the folders below are
  // opened from further up and need the identity the listing sees for them.
  const bool keep = open_dirs.load() < kMaxOpenFolders;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Item item;
    item.name = std::string(name);
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN || (type == DT_DIR && !keep)) {
      // Some file systems give no type in listings; ask the entry itself.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        item.have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    item.dir = type == DT_DIR;
    if (!item.dir && !item.have_stat) {
      item.have_stat = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (item.have_stat) {
      item.meta = meta_of(st);
      item.kept = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    }
    if (!item.dir && item.have_stat && item.meta.link) {
      // Read here, relative to the folder actually listed, not later through a path.
      item.link_to = quor_remote::unicode::lossy(fsutil::link_at(::dirfd(d), e->d_name).value_or(""));
    }
    out.items.push_back(std::move(item));
  }
  if (keep) {
    out.dir = std::make_shared<OpenDir>(d, open_dirs);
    q.base.reset();  // the folders below are opened from this one
  } else {
    ::closedir(d);
  }
  std::sort(out.items.begin(), out.items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return out;
}

// Lists queued folders on a few threads while the walk goes through the ones before
// them, so that reading folders and deciding about their entries overlap.
class Listers {
 public:
  explicit Listers(std::atomic<int>& open_dirs) : open_dirs_(open_dirs) {
    unsigned hw = std::thread::hardware_concurrency();
    unsigned n = std::min(3u, hw > 1 ? hw - 1 : 0u);
    for (unsigned i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (...) {
        break;  // fewer listers; the walk lists what nobody took
      }
    }
  }
  ~Listers() { stop(); }
  Listers(const Listers&) = delete;
  Listers& operator=(const Listers&) = delete;

  void add(Queued* q) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || threads_.empty()) return;
      work_.push_back(q);
    }
    wake_.notify_one();
  }
  // The folder's listing, made here when no lister has started on it.
  Listing& listing(Queued* q) {
    int expected = 0;
    if (q->state.compare_exchange_strong(expected, 1)) {
      q->listing = list_folder(*q, open_dirs_);
      q->state.store(2, std::memory_order_release);
      return q->listing;
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return q->state.load(std::memory_order_acquire) == 2; });
    return q->listing;
  }
  // Keeps listers off a folder that will not be looked at.
  void drop(Queued* q) {
    int expected = 0;
    if (q->state.compare_exchange_strong(expected, 1)) {
      q->base.reset();
      return;
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return q->state.load(std::memory_order_acquire) == 2; });
    q->listing.dir.reset();
    q->base.reset();
  }
  // No more listing ahead: the budget or the time is spent, or the walk is over.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      work_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    while (true) {
      Queued* q = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        if (stopping_) return;
        q = work_.front();
        work_.pop_front();
      }
      int expected = 0;
      if (!q->state.compare_exchange_strong(expected, 1)) continue;
      q->listing = list_folder(*q, open_dirs_);
      q->state.store(2, std::memory_order_release);
      { std::lock_guard lock(mutex_); }
      done_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Queued*> work_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::atomic<int>& open_dirs_;
};

// Names are nearly always plain ASCII; only others need the full check.
bool ascii_or_utf8(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return quor_remote::unicode::valid_utf8(name);
  }
  return true;
}

std::string join(const std::string& dir, const std::string& name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty_end = [](fs::path::iterator& it, const fs::path& p) {
    if (it != p.end() && it->empty() && std::next(it) == p.end()) ++it;
  };
  while (true) {
    skip_empty_end(ia, a);
    skip_empty_end(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

Walked walk(const fs::path& root, std::string_view start, std::uint64_t budget,
            std::chrono::steady_clock::time_point deadline, const DirDecision& decide) {
  Walked out;
  marks::Tree& tree = out.entries;
  out.seen.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(budget, 1u << 16)));
  // Every queued folder lives until the listers are stopped, so that no lister can
  // touch a folder that is gone; the count of open folders outlives them all.
  std::atomic<int> open_dirs{0};
  std::deque<Queued> arena;
  std::deque<Queued*> queue;
  Listers listers(open_dirs);
  Queued& first = arena.emplace_back();
  first.folder = tree.make_folder(start);
  first.abs = start.empty() ? root.native() : (root / std::string(start)).native();
  queue.push_back(&first);
  listers.add(&first);
  std::uint64_t seen_count = 0, listed = 0;
  // The paths of the folder being decided and of its entries, remade in one buffer
  // from the one before: a queued folder holds no path of its own, and breadth-first
  // neighbours share all but their last names.
  marks::PathOf path(tree, root.native());
  while (!queue.empty()) {
    Queued* q = queue.front();
    queue.pop_front();
    const std::uint32_t folder = q->folder;
    if (seen_count + listed >= budget) {
      listers.stop();
      listers.drop(q);
      tree.set_own(folder, Entry::opaque(Why::many));
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      listers.stop();
      listers.drop(q);
      tree.set_own(folder, Entry::opaque(Why::time));
      continue;
    }
    Listing& l = listers.listing(q);
    if (!l.opened) {
      if (l.exists) tree.set_own(folder, Entry::opaque(Why::unreadable));
      continue;
    }
    ++listed;
    if (l.items.empty() && q != &first) tree.set_own(folder, Entry::dir());
    const std::size_t here_size = path.folder(folder).size();
    // A folder whose listing was not kept open is opened again for the decisions about
    // its entries, and the folders below are opened from it while there is room;
    // otherwise from the folder it was opened from, one name further down.
    std::shared_ptr<OpenDir> held = std::move(l.dir);
    bool hold_below = held != nullptr;
    if (!held && q->base) {
      bool exists = false;
      int fd = open_queued(*q, exists);
      DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
      if (d == nullptr && fd >= 0) ::close(fd);
      if (d != nullptr) {
        hold_below = open_dirs.load() < kMaxOpenFolders;
        held = std::make_shared<OpenDir>(d, open_dirs);
      }
    }
    const int here_fd = held ? held->fd() : -1;
    for (auto& item : l.items) {
      if (!ascii_or_utf8(item.name)) {
        tree.folders[folder].e.insert_or_assign(quor_remote::unicode::lossy(item.name), Entry::skip(Why::name, 0, 0));
        continue;
      }
      if (item.dir) {
        // The folder's path and the entry's, one buffer for both.
        std::string_view abs = path.with(folder, item.name);
        Outcome o = decide(path.rel(), item.name, Parent{abs.substr(0, here_size), here_fd});
        if (o.act == Act::walk) {
          Queued& sub = arena.emplace_back();
          sub.folder = tree.child(folder, item.name);
          sub.have_id = item.have_stat;
          sub.dev = static_cast<dev_t>(item.meta.dev);
          sub.ino = static_cast<ino_t>(item.meta.ino);
          if (hold_below) {
            sub.base = held;
            sub.via = item.name;
          } else if (q->base) {
            sub.base = q->base;
            sub.via.reserve(q->via.size() + 1 + item.name.size());
            sub.via.append(q->via).append(1, '/').append(item.name);
          }
          // Without a folder to open it from, or without the identity the listing saw
          // to check what a longer way leads to, it cannot be looked at.
          if (!sub.base || (!hold_below && !sub.have_id)) {
            tree.set_own(sub.folder, Entry::opaque(Why::unreadable));
            arena.pop_back();
            continue;
          }
          queue.push_back(&sub);
          listers.add(&sub);
        } else if (o.act == Act::opaque) {
          tree.folders[folder].e.insert_or_assign(item.name, Entry::opaque(o.why));
        }
        continue;
      }
      if (seen_count >= budget) {
        tree.set_own(folder, Entry::opaque(Why::many));
        break;
      }
      if (!item.have_stat || !item.kept) continue;
      ++seen_count;
      out.seen.push_back(Seen{folder, std::move(item.name), item.meta, std::move(item.link_to)});
    }
    std::vector<Item>().swap(l.items);  // done with it
    held.reset();  // the folders queued below hold it while they need it
    q->base.reset();
    std::string().swap(q->abs);
    std::string().swap(q->via);
  }
  listers.stop();
  return out;
}

bool excluded_dir(const local::Local& local, const Parent& parent, std::string_view name) {
  for (const auto& ex : local.excluded) {
    // Almost every folder differs in its last name: only those that share it are
    // compared component by component.
    std::string_view e = ex.native();
    while (e.size() > 1 && e.back() == '/') e.remove_suffix(1);
    if (!e.ends_with(name) || (e.size() > name.size() && e[e.size() - name.size() - 1] != '/')) continue;
    if (same_path(fs::path(std::string(parent.abs)) / std::string(name), ex)) return true;
  }
  return false;
}

bool stands_below(const Parent& parent, std::string_view name, std::string_view inner, bool regular) {
  std::string rel = std::string(name) + "/" + std::string(inner);
  struct stat st;
  int rc = parent.fd >= 0 ? ::fstatat(parent.fd, rel.c_str(), &st, 0)
                          : ::stat(join(std::string(parent.abs), rel).c_str(), &st);
  return rc == 0 && (!regular || S_ISREG(st.st_mode));
}

Outcome skip_dir(const local::Local& local, const ignore::Ignores& ignores, std::string_view rel,
                 std::string_view name, const Parent& parent) {
  if (excluded_dir(local, parent, name)) return {Act::leave_out, Why::folder};
  static constexpr std::array<std::string_view, 6> repos = {".git", ".svn", ".bzr", "_svn", ".hg", "CVS"};
  if (std::find(repos.begin(), repos.end(), name) != repos.end()) return {Act::opaque, Why::repo};
  ignores.ensure(parent.abs, parent.fd);
  static constexpr std::array<std::string_view, 13> caches = {
      "node_modules", "__pycache__", ".gradle", ".venv", ".m2",   ".npm", ".nuget",
      ".cache",       ".rustup",     ".cargo",  ".Trash", "$RECYCLE.BIN", "System Volume Information"};
  if (std::find(caches.begin(), caches.end(), name) != caches.end()) return {Act::opaque, Why::folder};
  if ((name == "Library" || name == "AppData") && local.home && same_path(fs::path(std::string(parent.abs)), *local.home)) {
    return {Act::opaque, Why::folder};
  }
  auto d = ignores.decision(rel, true);
  if (d == ignore::Decision::not_ignored) return {Act::walk, Why::ignored};
  if (d == ignore::Decision::ignored) return {Act::opaque, Why::ignored};
  if (ignore::default_dir(name)) return {Act::opaque, Why::ignored};
  if (name == "venv" && stands_below(parent, name, "pyvenv.cfg", true)) return {Act::opaque, Why::folder};
  if (stands_below(parent, name, "CACHEDIR.TAG", true)) return {Act::opaque, Why::folder};
  return {Act::walk, Why::ignored};
}

}  // namespace quor_snapshot::walk
