// The copy store: blobs, tree records and roots as write-once files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quor_remote/unicode.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/marks.hpp"
#include "quor_sys/background.hpp"

namespace quor_snapshot::marks {

namespace fs = std::filesystem;
using quor_remote::Error;

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<std::uint64_t> g_content_reads{0};

constexpr char kDirsFailed[] = "보관 폴더를 만들지 못했다";
constexpr char kWriteFailed[] = "보관 목록을 쓰지 못했다";
constexpr char kBadId[] = "보관 목록 값이 이상하다";
constexpr char kGone[] = "보관 기간이 지났거나 삭제된 기록입니다";
constexpr char kTooBig[] = "크기 상한 초과";
constexpr char kNoParent[] = "보관 폴더 자리가 없다";
constexpr char kDamaged[] = "보관 기록이 손상되었다";

std::unexpected<Error> sys_error(std::error_code err) { return quor_remote::fail(err.message()); }
// The Korean sentence is the message; the system error rides along as context.
std::unexpected<Error> with_cause(const char* message, std::error_code err) {
  return std::unexpected<Error>(Error(message).with(err.message()));
}

std::error_code make_dirs(const fs::path& root) {
  for (const fs::path& p : {root, root / "trees", root / "blobs", root / "roots"}) {
    if (auto err = fsutil::make_private_dir(p)) return err;
  }
  return {};
}

// Write-once: an existing target is only refreshed; a failed write that nevertheless
// leaves the target in place (another writer of the same bytes) counts as done.
std::error_code put_file(const fs::path& root, const fs::path& target, std::string_view bytes) {
  if (fsutil::is_regular(target)) {
    touch(target);
    return {};
  }
  std::error_code err = fsutil::write_rename(root / temp_name(), target, bytes);
  if (!err || fsutil::is_regular(target)) return {};
  return err;
}

// Time since the status's modification time; zero when it lies in the future.
Duration age_of(const struct stat& st) {
  auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto diff = std::chrono::duration_cast<Duration>(now) - std::chrono::duration_cast<Duration>(mtime);
  return diff < Duration::zero() ? Duration::zero() : diff;
}

struct Listed {
  Duration age;
  std::string name;
};

std::vector<Listed> list_aged(const fs::path& dir) {
  std::vector<Listed> out;
  auto entries = fsutil::list(dir);
  if (!entries) return out;
  for (auto& e : *entries) {
    out.push_back(Listed{age(dir / e.name), quor_remote::unicode::lossy(e.name)});
  }
  return out;
}

// Removes entries of `dir` whose key (prefix + name) is not kept and that are at least
// the grace old. Folders are never removed.
void sweep_dir(Duration grace, const fs::path& dir, const std::set<std::string>& kept, const std::string& prefix) {
  auto entries = fsutil::list(dir);
  if (!entries) return;
  for (auto& e : *entries) {
    if (quor_sys::background::stopping()) return;
    std::string key = prefix + quor_remote::unicode::lossy(e.name);
    if (kept.count(key) != 0) continue;
    fs::path p = dir / e.name;
    if (age(p) >= grace) ::unlink(p.c_str());
  }
}

}  // namespace

std::uint64_t content_reads() { return g_content_reads.load(); }
void count_content_read() { g_content_reads.fetch_add(1); }

std::string temp_name() {
  std::uint64_t n = g_temp_counter.fetch_add(1);
  return "tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

void touch(const fs::path& path) {
  // Only the modification time moves; one call, no descriptor.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_NOW;
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Duration age(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? age_of(st) : Duration::zero();
}

std::uint64_t dir_size(const fs::path& folder) {
  // Entries are examined relative to their folder's descriptor: one name to look up
  // per entry instead of a whole path.
  std::uint64_t total = 0;
  std::vector<int> stack;
  int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return 0;
  stack.push_back(top);
  while (!stack.empty()) {
    int fd = stack.back();
    stack.pop_back();
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub >= 0) stack.push_back(sub);
      } else {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::closedir(d);
  }
  return total;
}

Result<std::string> Store::put(const Manifest& manifest) const {
  if (auto err = make_dirs(root)) return with_cause(kDirsFailed, err);
  const Tree& tree = manifest.entries;
  // A folder that holds nothing at any depth has no record.
  const std::vector<char> holds = tree.holding();
  // Folders by depth, deepest first. All folders of one depth are independent: they
  // are written on a few threads, then their ids go into their parents.
  std::map<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> levels;
  for (std::uint32_t i = 1; i < tree.folders.size(); ++i) {
    if (holds[i]) levels[tree.folders[i].depth].push_back(i);
  }
  // Each folder's id, until its parent is written.
  std::vector<std::string> ids(tree.folders.size());
  const std::optional<std::string> no_git;
  auto put_folder = [&](std::uint32_t index, const std::optional<std::string>& git, std::string_view worktree,
                        std::string& text) -> Result<std::string> {
    const Tree::Folder& f = tree.folders[index];
    std::vector<std::pair<std::string_view, const Entry*>> e;
    e.reserve(f.e.size());
    for (const auto& [name, entry] : f.e) e.emplace_back(name, &entry);
    std::map<std::string, std::string> d;
    for (const auto& [name, sub] : f.d) {
      if (holds[sub]) d.emplace_hint(d.end(), name, std::move(ids[sub]));
    }
    text.clear();
    write_node_to(text, git, worktree, e, d);
    std::string id = sha256_hex(text);
    if (auto err = put_file(root, root / "trees" / id, text)) return with_cause(kWriteFailed, err);
    return id;
  };
  for (auto& [depth, level] : levels) {
    std::vector<std::optional<Result<std::string>>> got(level.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      std::string text;
      for (std::size_t i; (i = next.fetch_add(1)) < level.size();) got[i] = put_folder(level[i], no_git, "", text);
    };
    std::vector<std::thread> pool;
    std::size_t threads = std::min<std::size_t>(4, level.size() / 64);
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (...) {
        break;  // fewer threads then
      }
    }
    work();
    for (auto& t : pool) t.join();
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (!*got[i]) return std::move(*got[i]);
      ids[level[i]] = std::move(**got[i]);
    }
  }
  std::string text;
  auto id = put_folder(0, manifest.git, manifest.worktree, text);
  if (!id) return id;
  if (auto err = put_file(root, root / "roots" / *id, "")) return with_cause(kWriteFailed, err);
  return id;
}

Result<Node> Store::tree(std::string_view id) const {
  if (!is_id(id)) return quor_remote::fail(kBadId);
  std::error_code err;
  auto text = fsutil::read_file(root / "trees" / std::string(id), err);
  if (!text) return with_cause(kGone, err);
  // The store is content-addressed: a record that does not hash to its name was
  // altered or cut short, and trusting it would restore the wrong files.
  std::string digest = sha256_hex(*text);
  if (!std::equal(digest.begin(), digest.end(), id.begin(), id.end(),
                  [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); })) {
    return quor_remote::fail(kDamaged);
  }
  return read_node(*text);
}

Result<Manifest> Store::get(std::string_view root_id) const {
  auto top = tree(root_id);
  if (!top) return std::unexpected(top.error());
  Manifest m;
  m.git = top->git;
  m.worktree = top->worktree;
  std::vector<std::pair<std::uint32_t, Node>> work;
  work.emplace_back(0, std::move(*top));
  while (!work.empty()) {
    auto [at, node] = std::move(work.back());
    work.pop_back();
    for (const auto& [name, child_id] : node.d) {
      auto child = tree(child_id);
      if (!child) return std::unexpected(child.error());
      work.emplace_back(m.entries.child(at, name), std::move(*child));
    }
    // The record's entries are moved over whole, node by node, in their order: no
    // name is copied and nothing is searched for, however wide the folder.
    auto& e = m.entries.folders[at].e;
    while (!node.e.empty()) e.insert(e.end(), node.e.extract(node.e.begin()));
  }
  return m;
}

bool Store::has(std::string_view root_id) const {
  return is_id(root_id) && fsutil::is_regular(root / "roots" / std::string(root_id));
}

std::optional<std::pair<std::string, std::uint64_t>> Store::latest() const {
  std::error_code err;
  auto text = fsutil::read_file(root / "latest", err);
  if (!text || !quor_remote::unicode::valid_utf8(*text)) return std::nullopt;
  std::string_view t = quor_remote::unicode::trim(*text);
  std::size_t space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view id = t.substr(0, space);
  std::string_view num = t.substr(space + 1);
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  if (ec != std::errc() || ptr != num.data() + num.size()) return std::nullopt;
  return std::make_pair(std::string(id), value);
}

void Store::set_latest(std::string_view root_id, std::uint64_t unix_ns) const {
  std::string text = std::string(root_id) + " " + std::to_string(unix_ns);
  (void)fsutil::write_rename(root / temp_name(), root / "latest", text);
  touch(root / "roots" / std::string(root_id));
}

fs::path Store::blob(std::string_view id) const {
  if (id.size() < 2) return root / "blobs" / std::string(id);
  return root / "blobs" / std::string(id.substr(0, 2)) / std::string(id.substr(2));
}

bool Store::has_blob(std::string_view id) const { return is_id(id) && fsutil::is_regular(blob(id)); }

Result<std::pair<std::string, bool>> Store::add_blob(const fs::path& source, std::uint64_t cap) const {
  // The walk saw a regular file here; a link or a pipe swapped in since must not make
  // us copy something outside the folder or block on a reader that never writes.
  fsutil::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return sys_error(std::error_code(errno, std::generic_category()));
  return add_blob_from(in.get(), cap);
}

Result<std::pair<std::string, bool>> Store::add_blob_from(int source_fd, std::uint64_t cap) const {
  if (auto err = make_dirs(root)) return with_cause(kDirsFailed, err);
  fs::path temp = root / temp_name();
  auto errno_fail = [] { return sys_error(std::error_code(errno, std::generic_category())); };
  const int in = source_fd;
  count_content_read();
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    return sys_error(std::make_error_code(std::errc::invalid_argument));
  }
  fsutil::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno_fail();
  auto finish = [&](auto result) {
    ::unlink(temp.c_str());
    return result;
  };
  Sha256 sha;
  std::uint64_t total = 0;
  std::vector<char> buf(65536);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish(Result<std::pair<std::string, bool>>(errno_fail()));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > cap) return finish(Result<std::pair<std::string, bool>>(quor_remote::fail(kTooBig)));
    sha.update(buf.data(), static_cast<std::size_t>(n));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return finish(Result<std::pair<std::string, bool>>(errno_fail()));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (!out.close()) return finish(Result<std::pair<std::string, bool>>(errno_fail()));
  std::string id = hex(sha.finish());
  fs::path target = blob(id);
  if (fsutil::is_regular(target)) {
    touch(target);
    return finish(Result<std::pair<std::string, bool>>(std::make_pair(id, false)));
  }
  if (!target.has_parent_path()) return finish(Result<std::pair<std::string, bool>>(quor_remote::fail(kNoParent)));
  if (auto err = fsutil::make_private_dir(target.parent_path())) {
    return finish(Result<std::pair<std::string, bool>>(sys_error(err)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return finish(Result<std::pair<std::string, bool>>(errno_fail()));
  return finish(Result<std::pair<std::string, bool>>(std::make_pair(id, true)));
}

std::optional<Duration> Store::newest() const {
  auto entries = fsutil::list(root / "roots");
  if (!entries) return std::nullopt;
  std::optional<Duration> best;
  for (auto& e : *entries) {
    struct stat st;
    if (::stat((root / "roots" / e.name).c_str(), &st) != 0) continue;
    Duration a = age_of(st);
    if (!best || a < *best) best = a;
  }
  return best;
}

void Store::expire(Duration retention, std::uint64_t cap, Duration grace, const std::optional<std::string>& keep) const {
  fs::path roots_dir = root / "roots";
  std::vector<Listed> roots = list_aged(roots_dir);
  std::sort(roots.begin(), roots.end(), [](const Listed& a, const Listed& b) {
    return a.age != b.age ? a.age < b.age : a.name < b.name;
  });
  while (!roots.empty() && roots.back().age > retention) {
    ::unlink((roots_dir / roots.back().name).c_str());
    roots.pop_back();
  }
  auto latest_root = latest();
  // What the reachability passes need of one tree record. Records never change once
  // written, so each is read once however many roots the cap takes; one that cannot
  // be read is tried again on the next pass.
  struct Reach {
    std::uint64_t size = 0;
    std::vector<std::string> children;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // (blob id, size)
  };
  std::unordered_map<std::string, Reach> read;
  std::set<std::string> trees, blobs;
  while (true) {
    trees.clear();
    blobs.clear();
    std::uint64_t reachable = 0;
    std::vector<std::string> stack;
    for (const auto& r : roots) stack.push_back(r.name);
    if (keep) stack.push_back(*keep);
    while (!stack.empty()) {
      // Half a reachability pass would let the sweeps below take what is still used.
      if (quor_sys::background::stopping()) return;
      std::string id = std::move(stack.back());
      stack.pop_back();
      if (!trees.insert(id).second) continue;
      auto it = read.find(id);
      if (it == read.end()) {
        auto node = tree(id);
        if (!node) continue;
        Reach r;
        struct stat st;
        if (::stat((root / "trees" / id).c_str(), &st) == 0) r.size = static_cast<std::uint64_t>(st.st_size);
        for (auto& kv : node->d) r.children.push_back(std::move(kv.second));
        for (auto& kv : node->e) {
          Entry& e = kv.second;
          if (e.k == Kind::file && !e.h.empty()) r.files.emplace_back(std::move(e.h), e.s);
        }
        it = read.emplace(std::move(id), std::move(r)).first;
      }
      const Reach& r = it->second;
      reachable += r.size;
      for (const auto& child : r.children) stack.push_back(child);
      for (const auto& [h, s] : r.files) {
        if (blobs.insert(h).second) reachable += s;
      }
    }
    if (roots.empty()) break;
    std::optional<std::size_t> candidate;
    for (std::size_t i = roots.size(); i-- > 0;) {
      if (roots[i].age >= grace && (!latest_root || roots[i].name != latest_root->first)) {
        candidate = i;
        break;
      }
    }
    if (!candidate || reachable <= cap || roots.size() == 1) break;
    ::unlink((roots_dir / roots[*candidate].name).c_str());
    roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(*candidate));
  }
  sweep_dir(grace, root / "trees", trees, "");
  if (auto subs = fsutil::list(root / "blobs")) {
    for (auto& d : *subs) {
      if (quor_sys::background::stopping()) return;
      sweep_dir(grace, root / "blobs" / d.name, blobs, quor_remote::unicode::lossy(d.name));
    }
  }
  if (auto entries = fsutil::list(root)) {
    for (auto& e : *entries) {
      std::string name = quor_remote::unicode::lossy(e.name);
      if (name.size() >= 4 && name.starts_with("tmp-") && age(root / e.name) >= grace) {
        ::unlink((root / e.name).c_str());
      }
    }
  }
}

}  // namespace quor_snapshot::marks
