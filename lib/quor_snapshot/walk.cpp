#include "quor_snapshot/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// One entry of a folder listing, with its status when it is not a folder.
struct Item {
  std::string name;
  bool dir = false;
  bool have_stat = false;
  struct stat st {};
};

// A folder listed ahead of time: listings and status reads are what a walk waits
// for, and they are done for several queued folders at once on worker threads.
struct Listing {
  bool opened = false;
  bool exists = false;  // when not opened: the folder's status could still be read
  std::vector<Item> items;
};

Listing list_folder(const std::string& abs) {
  Listing out;
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    struct stat st;
    out.exists = ::stat(abs.c_str(), &st) == 0;
    return out;
  }
  out.opened = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Item item;
    item.name = std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems give no type in listings; ask the entry itself.
      if (::fstatat(::dirfd(d), e->d_name, &item.st, AT_SYMLINK_NOFOLLOW) == 0) {
        item.have_stat = true;
        type = S_ISDIR(item.st.st_mode) ? DT_DIR : DT_REG;
      }
    }
    item.dir = type == DT_DIR;
    if (!item.dir && !item.have_stat) {
      item.have_stat = ::fstatat(::dirfd(d), e->d_name, &item.st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    out.items.push_back(std::move(item));
  }
  ::closedir(d);
  std::sort(out.items.begin(), out.items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return out;
}

// A folder waiting in the walk's queue. Its listing is made by whichever thread
// claims it first: a lister thread ahead of time, or the walk itself when it gets
// there first.
struct Queued {
  std::string rel;
  std::string abs;
  Listing listing;
  std::atomic<int> state{0};  // 0 waiting, 1 being listed, 2 listed
};

// Lists queued folders on a few threads while the walk goes through the ones before
// them, so that reading folders and deciding about their entries overlap.
class Listers {
 public:
  Listers() {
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
      q->listing = list_folder(q->abs);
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
    if (q->state.compare_exchange_strong(expected, 1)) return;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return q->state.load(std::memory_order_acquire) == 2; });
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
      q->listing = list_folder(q->abs);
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
};

Meta meta_of(const struct stat& st) {
  Meta m;
  m.link = S_ISLNK(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime = fsutil::mtime_ns(st);
  m.ctime = fsutil::ctime_ns(st);
  m.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return m;
}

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
  out.seen.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(budget, 1u << 16)));
  // Every queued folder lives until the listers are stopped, so that no lister can
  // touch a folder that is gone.
  std::deque<Queued> arena;
  std::deque<Queued*> queue;
  Listers listers;
  auto enqueue = [&](std::string rel, std::string abs) {
    Queued& q = arena.emplace_back();
    q.rel = std::move(rel);
    q.abs = std::move(abs);
    queue.push_back(&q);
    listers.add(&q);
  };
  enqueue(std::string(start), start.empty() ? root.native() : (root / std::string(start)).native());
  std::uint64_t seen_count = 0, listed = 0;
  while (!queue.empty()) {
    Queued* q = queue.front();
    queue.pop_front();
    const std::string& rel = q->rel;
    if (seen_count + listed >= budget) {
      listers.stop();
      listers.drop(q);
      out.entries.insert_or_assign(rel, Entry::opaque(Why::many));
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      listers.stop();
      listers.drop(q);
      out.entries.insert_or_assign(rel, Entry::opaque(Why::time));
      continue;
    }
    Listing& l = listers.listing(q);
    if (!l.opened) {
      if (l.exists) out.entries.insert_or_assign(rel, Entry::opaque(Why::unreadable));
      continue;
    }
    ++listed;
    if (l.items.empty() && rel != start) out.entries.insert_or_assign(rel, Entry::dir());
    for (auto& item : l.items) {
      if (!ascii_or_utf8(item.name)) {
        std::string fixed = quor_remote::unicode::lossy(item.name);
        out.entries.insert_or_assign(rel.empty() ? fixed : rel + "/" + fixed, Entry::skip(Why::name, 0, 0));
        continue;
      }
      std::string child = rel.empty() ? item.name : rel + "/" + item.name;
      if (item.dir) {
        Outcome o = decide(child, item.name, fs::path(q->abs));
        if (o.act == Act::walk) {
          enqueue(std::move(child), join(q->abs, item.name));
        } else if (o.act == Act::opaque) {
          out.entries.insert_or_assign(std::move(child), Entry::opaque(o.why));
        }
        continue;
      }
      if (seen_count >= budget) {
        out.entries.insert_or_assign(rel, Entry::opaque(Why::many));
        break;
      }
      if (!item.have_stat) continue;
      if (!S_ISREG(item.st.st_mode) && !S_ISLNK(item.st.st_mode)) continue;
      ++seen_count;
      out.seen.push_back(Seen{std::move(child), join(q->abs, item.name), meta_of(item.st)});
    }
    std::vector<Item>().swap(l.items);  // done with it
  }
  listers.stop();
  return out;
}

Outcome skip_dir(const local::Local& local, const ignore::Ignores& ignores, std::string_view rel,
                 std::string_view name, const fs::path& parent) {
  fs::path dir = parent / std::string(name);
  for (const auto& ex : local.excluded) {
    if (same_path(dir, ex)) return {Act::leave_out, Why::folder};
  }
  static constexpr std::array<std::string_view, 6> repos = {".git", ".svn", ".bzr", "_svn", ".hg", "CVS"};
  if (std::find(repos.begin(), repos.end(), name) != repos.end()) return {Act::opaque, Why::repo};
  ignores.ensure(parent);
  static constexpr std::array<std::string_view, 13> caches = {
      "node_modules", "__pycache__", ".gradle", ".venv", ".m2",   ".npm", ".nuget",
      ".cache",       ".rustup",     ".cargo",  ".Trash", "$RECYCLE.BIN", "System Volume Information"};
  if (std::find(caches.begin(), caches.end(), name) != caches.end()) return {Act::opaque, Why::folder};
  if ((name == "Library" || name == "AppData") && local.home && same_path(parent, *local.home)) {
    return {Act::opaque, Why::folder};
  }
  auto d = ignores.decision(rel, true);
  if (d == ignore::Decision::not_ignored) return {Act::walk, Why::ignored};
  if (d == ignore::Decision::ignored) return {Act::opaque, Why::ignored};
  if (ignore::default_dir(name)) return {Act::opaque, Why::ignored};
  if (name == "venv" && fsutil::is_regular(dir / "pyvenv.cfg")) return {Act::opaque, Why::folder};
  if (fsutil::is_regular(dir / "CACHEDIR.TAG")) return {Act::opaque, Why::folder};
  return {Act::walk, Why::ignored};
}

}  // namespace quor_snapshot::walk
