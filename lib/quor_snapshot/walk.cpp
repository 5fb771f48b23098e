#include "quor_snapshot/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>

#include "quor_remote/unicode.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/local.hpp"

namespace quor_snapshot::walk {

namespace fs = std::filesystem;
using marks::Entry;
using marks::Why;

namespace {

struct Listed {
  std::string name;
  unsigned char type;
};

// Lists an open folder; entries come back sorted by name bytes.
std::vector<Listed> read_all(DIR* d) {
  std::vector<Listed> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(Listed{std::string(name), e->d_type});
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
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
  std::deque<std::pair<std::string, fs::path>> queue;
  queue.emplace_back(std::string(start), start.empty() ? root : root / std::string(start));
  std::uint64_t seen_count = 0, listed = 0;
  while (!queue.empty()) {
    auto [rel, abs] = std::move(queue.front());
    queue.pop_front();
    if (seen_count + listed >= budget) {
      out.entries.insert_or_assign(rel, Entry::opaque(Why::many));
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      out.entries.insert_or_assign(rel, Entry::opaque(Why::time));
      continue;
    }
    int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      if (fd >= 0) ::close(fd);
      struct stat st;
      if (::stat(abs.c_str(), &st) == 0) out.entries.insert_or_assign(rel, Entry::opaque(Why::unreadable));
      continue;
    }
    ++listed;
    std::vector<Listed> items = read_all(d);
    if (items.empty() && rel != start) out.entries.insert_or_assign(rel, Entry::dir());
    for (auto& item : items) {
      if (!quor_remote::unicode::valid_utf8(item.name)) {
        std::string fixed = quor_remote::unicode::lossy(item.name);
        out.entries.insert_or_assign(rel.empty() ? fixed : rel + "/" + fixed, Entry::skip(Why::name, 0, 0));
        continue;
      }
      std::string child = rel.empty() ? item.name : rel + "/" + item.name;
      struct stat st;
      bool have_stat = false;
      unsigned char type = item.type;
      if (type == DT_UNKNOWN) {
        // Some file systems give no type in listings; ask the entry itself.
        if (::fstatat(::dirfd(d), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          have_stat = true;
          type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
      }
      if (type == DT_DIR) {
        Outcome o = decide(child, item.name, abs);
        if (o.act == Act::walk) {
          queue.emplace_back(child, abs / item.name);
        } else if (o.act == Act::opaque) {
          out.entries.insert_or_assign(child, Entry::opaque(o.why));
        }
        continue;
      }
      if (seen_count >= budget) {
        out.entries.insert_or_assign(rel, Entry::opaque(Why::many));
        break;
      }
      if (!have_stat && ::fstatat(::dirfd(d), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      ++seen_count;
      out.seen.push_back(Seen{child, abs / item.name, meta_of(st)});
    }
    ::closedir(d);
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
