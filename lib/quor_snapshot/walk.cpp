#include "quor_snapshot/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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

struct Queued {
  std::string rel;
  std::string abs;
  std::optional<Listing> listing;
};

// Lists the first queued folders that are not listed yet, on a few threads.
void prefetch(std::deque<Queued>& queue) {
  constexpr std::size_t kBatch = 256;
  std::vector<Queued*> todo;
  for (auto& q : queue) {
    if (todo.size() == kBatch) break;
    if (!q.listing) todo.push_back(&q);
  }
  unsigned hw = std::thread::hardware_concurrency();
  std::size_t threads = std::min<std::size_t>({4, hw == 0 ? 1 : hw, (todo.size() + 7) / 8});
  if (threads <= 1) {
    for (Queued* q : todo) q->listing = list_folder(q->abs);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < todo.size();) todo[i]->listing = list_folder(todo[i]->abs);
  };
  std::vector<std::thread> pool;
  try {
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  } catch (...) {
    // No spare thread: this one does it all.
  }
  work();
  for (auto& t : pool) t.join();
}

Meta meta_of(const struct stat& st) {
  Meta m;
  m.link = S_ISLNK(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime = fsutil::mtime_ns(st);
  m.ctime = fsutil::ctime_ns(st);
  m.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return m;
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
  std::deque<Queued> queue;
  queue.push_back(Queued{std::string(start), start.empty() ? root.native() : (root / std::string(start)).native(), {}});
  std::uint64_t seen_count = 0, listed = 0;
  while (!queue.empty()) {
    if (!queue.front().listing && seen_count + listed < budget && std::chrono::steady_clock::now() <= deadline) {
      prefetch(queue);
    }
    Queued q = std::move(queue.front());
    queue.pop_front();
    const std::string& rel = q.rel;
    if (seen_count + listed >= budget) {
      out.entries.insert_or_assign(rel, Entry::opaque(Why::many));
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      out.entries.insert_or_assign(rel, Entry::opaque(Why::time));
      continue;
    }
    Listing& l = *q.listing;
    if (!l.opened) {
      if (l.exists) out.entries.insert_or_assign(rel, Entry::opaque(Why::unreadable));
      continue;
    }
    ++listed;
    if (l.items.empty() && rel != start) out.entries.insert_or_assign(rel, Entry::dir());
    for (auto& item : l.items) {
      if (!quor_remote::unicode::valid_utf8(item.name)) {
        std::string fixed = quor_remote::unicode::lossy(item.name);
        out.entries.insert_or_assign(rel.empty() ? fixed : rel + "/" + fixed, Entry::skip(Why::name, 0, 0));
        continue;
      }
      std::string child = rel.empty() ? item.name : rel + "/" + item.name;
      if (item.dir) {
        Outcome o = decide(child, item.name, fs::path(q.abs));
        if (o.act == Act::walk) {
          queue.push_back(Queued{child, join(q.abs, item.name), {}});
        } else if (o.act == Act::opaque) {
          out.entries.insert_or_assign(child, Entry::opaque(o.why));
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
      out.seen.push_back(Seen{std::move(child), join(q.abs, item.name), meta_of(item.st)});
    }
  }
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
