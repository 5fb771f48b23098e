// The sync's contact with the disk: the state file, the scan of the instruction and
// skill folders, content hashes, and file operations that refuse unsafe paths and
// never pass through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "quor_remote/json.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_detail.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"

namespace quor_runner::filesync {
namespace {

using quor_remote::sys_error;
using quor_snapshot::fsutil::Fd;

constexpr std::string_view kStateDir = ".quor";
constexpr std::uint64_t kStateLimit = 64ULL << 20;
// Files the sync reads whole to show or judge them are read up to this size; far beyond
// any text the sync takes.
constexpr std::size_t kWholeBytes = std::size_t{64} << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes a new file (mode 0666 before the umask) at `path`, replacing whatever file
// had that name without following it; a relative `path` lies in the open folder `dir`.
std::error_code write_new(const fs::path& path, std::string_view bytes, int dir = AT_FDCWD) {
  if (::unlinkat(dir, path.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  Fd fd(::openat(dir, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_error();
  std::error_code err;
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = last_error();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!fd.close() && !err) err = last_error();
  if (err) ::unlinkat(dir, path.c_str(), 0);
  return err;
}

// Up to `max` + 1 bytes of the open file, refused unless it is a regular file.
std::optional<std::string> read_capped(int fd, std::size_t max, std::error_code& err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = last_error();
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    err = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (out.size() <= max) {
    auto n = ::read(fd, buf, std::min(sizeof buf, max + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = last_error();
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The byte offset of the first sequence that is not UTF-8, or none.
std::optional<std::size_t> bad_utf8_at(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto step = quor_remote::unicode::next(text, at);
    if (step.cp == quor_remote::unicode::kReplacement && !quor_remote::unicode::valid_utf8(text.substr(at, step.len)))
      return at;
    at += step.len;
  }
  return std::nullopt;
}

bool instruction_or_main(std::string_view path) {
  return path.starts_with(std::string(rf::kInstDir) + "/") || path.ends_with("/SKILL.md");
}

// Moves without ever replacing a file at the destination; `from` and `to` lie in the
// open folders `from_dir` and `to_dir`.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef __linux__
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
#else
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
#endif
}

// The names in the open folder, "." and ".." left out; none when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int dir) {
  // The listing takes a descriptor of its own; the folder's stays open for the entries.
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const auto* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool broken = errno != 0;
  ::closedir(listing);
  if (broken) return std::nullopt;
  return names;
}

// The scan walks by descriptors: every folder is opened from its parent's descriptor
// as itself (never through a link), listed through its own descriptor, and every file
// opened from it, so a link swapped in for a folder or a file at any moment is never
// followed; what was opened is judged, not the name.
struct Walk {
  std::map<std::string, std::string>& out;
  Passed& passed;
  std::size_t taken = 0;

  // The folder `name` of the open folder `at`, which lies at `rel`.
  void enter(int at, const std::string& name, const std::string& rel) {
    Fd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Looking up "." in it needs the right to search it, which listing it does not: a
    // folder that can be listed but not entered is one the scan cannot enter.
    struct stat st;
    if (dir.get() < 0 || ::fstatat(dir.get(), ".", &st, 0) != 0) {
      // Files agreed on in there are not gone, only out of sight.
      if (errno != ENOENT) passed.folders.insert(rel);
      return;
    }
    auto names = names_in(dir.get());
    if (!names) {
      passed.folders.insert(rel);
      return;
    }
    for (const auto& n : *names) entry(dir.get(), n, rel);
  }

  void entry(int dir, const std::string& name, const std::string& rel) {
    if (name.starts_with('.')) return;
    if (!quor_remote::unicode::valid_utf8(name)) return;
    std::string path = rel + "/" + name;
    if (name.find('\\') != std::string::npos) {
      passed.backslash.insert(std::move(path));
      return;
    }
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing, or there but not to be looked at: then it may be a
      // folder as well as a file.
      if (errno != ENOENT) {
        passed.files.insert(path);
        passed.folders.insert(path);
      }
      return;
    }
    if (S_ISDIR(st.st_mode)) return enter(dir, name, path);
    // A link may stand for a folder as well as a file; only where it plainly leads to a
    // file is it taken for a file alone. Its target is looked at, never opened.
    struct stat target;
    if (S_ISLNK(st.st_mode) && !(::fstatat(dir, name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode)))
      passed.folders.insert(path);
    if (!safe_rel_path(path) || rf::is_conflict_copy(path)) return;
    if (auto text = S_ISREG(st.st_mode) && taken < kMaxFiles ? readable(dir, name, path) : std::nullopt) {
      ++taken;
      out[path] = std::move(*text);
    } else {
      passed.files.insert(path);
    }
  }

  // The whole text of a file that the sync compares, or none.
  std::optional<std::string> readable(int dir, const std::string& name, const std::string& path) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::error_code err;
    auto text = read_capped(fd.get(), kMaxFileBytes, err);
    // A folder put in the file's place since it was looked at.
    if (err == std::errc::is_a_directory) passed.folders.insert(path);
    if (!text || text->size() > kMaxFileBytes || !quor_remote::unicode::valid_utf8(*text) ||
        text->find('\0') != std::string::npos)
      return std::nullopt;
    return text;
  }
};

}  // namespace

// ---- Paths opened a folder at a time ----

namespace {

// Marks the refusal of a link, which names its own path and is passed on as it is.
constexpr std::string_view kLinkKind = "link";

std::unexpected<Error> link_refused(std::string_view path) {
  return std::unexpected(Error(std::string(path) + " 에 링크가 있어 건드리지 않습니다").of_kind(std::string(kLinkKind)));
}

bool is_link_refusal(const Error& e) { return e.kind() == kLinkKind; }

// A failure met at `path`: a refused link as it is, the system's words with the path.
std::unexpected<Error> at_path(Error e, std::string_view path) {
  if (!is_link_refusal(e)) e.with(std::string(path));
  return std::unexpected(std::move(e));
}
std::unexpected<Error> at_path(std::error_code err, std::string_view path) { return at_path(Error(err.message()), path); }
std::unexpected<Error> at_path_errno(int err, std::string_view path) {
  return at_path(std::error_code(err, std::generic_category()), path);
}

// The folder `name` in the open folder `at` (made first when missing, with `create`),
// opened as itself and never as what a link there points to. The object judged is the
// one opened, so a link swapped in at any moment is refused with the link message,
// naming it as `shown`. System failures come back in the system's words alone, their
// number in `sys` when one is given.
Result<Fd> open_folder(int at, const std::string& name, bool create, std::string_view shown, int* sys = nullptr) {
  const auto failed = [&](int err) {
    if (sys) *sys = err;
    return sys_error(err);
  };
  if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
  Fd dir(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return failed(errno);
  if (S_ISLNK(st.st_mode)) return link_refused(shown);
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  return dir;
}

// A path of the synced folder as its open parent folder and its own name there.
struct InFolder {
  Fd dir;
  std::string name;
};

// The parent of `path` (which passes safe_rel_path), every folder on the way opened
// from the one before as itself: a link anywhere on the way, at any moment, is refused
// with the link message naming it, and nothing is ever reached through one. `create`
// makes missing folders (mode 0777 before the umask). The synced folder itself may be
// reached through a link. The number of a system failure goes into `sys` when given.
Result<InFolder> parent_of(const fs::path& folder, std::string_view path, bool create, int* sys = nullptr) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 && errno == ENOENT && create) {
    std::error_code err;
    fs::create_directories(folder, err);
    if (err) {
      if (sys) *sys = err.value();
      return sys_error(err);
    }
    dir = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (dir.get() < 0) {
    if (sys) *sys = errno;
    return sys_error(errno);
  }
  std::size_t at = 0;
  for (auto end = path.find('/'); end != std::string_view::npos; end = path.find('/', at)) {
    auto next = open_folder(dir.get(), std::string(path.substr(at, end - at)), create, path.substr(0, end), sys);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
    at = end + 1;
  }
  return InFolder{std::move(dir), std::string(path.substr(at))};
}

// Refuses a link at the name itself; `err` gets the system's failure to look (ENOENT
// when nothing is there).
Result<void> no_link_at(const InFolder& in, std::string_view path, int& err) {
  struct stat st;
  err = ::fstatat(in.dir.get(), in.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  if (err == 0 && S_ISLNK(st.st_mode)) return link_refused(path);
  return {};
}

// The file at `path` opened for reading as itself. `err` gets the system's failure
// (0 for a refused link).
Result<Fd> open_in(const fs::path& folder, std::string_view path, int& err) {
  err = 0;
  if (!safe_rel_path(path)) return fail(std::string(path) + " 은 쓸 수 없는 경로입니다");
  auto in = parent_of(folder, path, false, &err);
  if (!in) return std::unexpected(in.error());
  Fd fd(::openat(in->dir.get(), in->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  err = errno;
  int looked = 0;
  if (auto link = no_link_at(*in, path, looked); !link) {
    err = 0;
    return std::unexpected(link.error());
  }
  return sys_error(err);
}

}  // namespace

// ---- The per-folder lock ----

namespace detail {

FolderLock::FolderLock(const fs::path& folder) {
  // Never destroyed: a sync on a job thread may still take its folder's lock while the
  // process exits.
  static std::mutex& table_mutex = *new std::mutex;
  static auto& table = *new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::error_code ec;
  auto key = fs::weakly_canonical(fs::absolute(folder, ec), ec).string();
  if (ec) key = folder.string();
  {
    std::lock_guard guard(table_mutex);
    auto& slot = table[key];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      slot = mutex_;
    }
    // Drop the entries of folders nobody holds any more.
    std::erase_if(table, [](const auto& e) { return e.second.expired(); });
  }
  lock_ = std::unique_lock(*mutex_);
}

FolderLock::~FolderLock() {
  // The lock goes before the mutex it belongs to.
  lock_ = {};
}

Result<std::string> read_text(const fs::path& folder, std::string_view path) {
  int sys = 0;
  auto fd = open_in(folder, path, sys);
  if (!fd) return std::unexpected(fd.error());
  std::error_code err;
  auto text = read_capped(fd->get(), kWholeBytes, err);
  if (!text) return sys_error(err);
  if (text->size() > kWholeBytes) return sys_error(std::make_error_code(std::errc::file_too_large));
  if (auto bad = bad_utf8_at(*text)) return fail("invalid utf-8 sequence from index " + std::to_string(*bad));
  return std::move(*text);
}

Result<bool> present(const fs::path& folder, std::string_view path) {
  if (!safe_rel_path(path)) return fail(std::string(path) + " 은 쓸 수 없는 경로입니다");
  auto in = parent_of(folder, path, false);
  if (!in) {
    if (is_link_refusal(in.error())) return std::unexpected(in.error());
    return false;
  }
  int err = 0;
  if (auto link = no_link_at(*in, path, err); !link) return std::unexpected(link.error());
  return err == 0;
}

}  // namespace detail

// ---- State ----

namespace {

constexpr std::string_view kStateFile = ".quor/sync.json";

// The state folder, opened from the synced folder: a ".quor" that is a link, to
// wherever it points, is refused, so the state is never read from or written to
// another place.
Result<Fd> state_dir(const fs::path& folder, bool create) {
  Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return sys_error(errno);
  return open_folder(top.get(), std::string(kStateDir), create, kStateDir);
}

}  // namespace

State load_state(const fs::path& folder) {
  auto dir = state_dir(folder, false);
  if (!dir) return State{};
  Fd fd(::openat(dir->get(), "sync.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return State{};
  // Far beyond any real state (2,000 files); a larger file counts as unreadable.
  auto text = files::read_limited(fd.get(), kStateLimit);
  if (!text || text->second) return State{};
  return rf::read_state(text->first).value_or(State{});
}

Result<void> save_state(const fs::path& folder, const State& state) {
  std::error_code err;
  fs::create_directories(folder, err);
  if (err) return sys_error(err);
  auto dir = state_dir(folder, true);
  if (!dir) return at_path(dir.error(), kStateDir);
  if (auto e = write_new("sync.json.tmp", rf::state_text(state), dir->get())) return at_path(e, kStateFile);
  if (::renameat(dir->get(), "sync.json.tmp", dir->get(), "sync.json") != 0) return at_path_errno(errno, kStateFile);
  return {};
}

// ---- Scan and hashes ----

std::map<std::string, std::string> scan(const fs::path& folder, Passed* passed) {
  std::map<std::string, std::string> out;
  Passed ignored;
  Walk walk{out, passed ? *passed : ignored};
  // The synced folder itself may be reached through a link.
  Fd top(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int missing = top.get() < 0 ? errno : 0;
  for (auto name : {rf::kInstDir, rf::kSkillDir}) {
    const std::string top_name(name);
    struct stat st;
    if (missing || ::fstatat(top.get(), top_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = missing ? missing : errno;
      if (err != ENOENT && err != ENOTDIR) walk.passed.folders.insert(top_name);
      continue;
    }
    if (S_ISLNK(st.st_mode)) walk.passed.folders.insert(top_name);
    if (!S_ISDIR(st.st_mode)) continue;
    walk.enter(top.get(), top_name, top_name);
  }
  return out;
}

std::string sha(std::string_view content) { return quor_snapshot::sha256_hex(content); }

std::string local_sha(std::string_view path, std::string_view text) {
  return instruction_or_main(path) ? sha(rf::canon(text)) : sha(text);
}

std::string text_sha(std::string_view part, std::string_view text) {
  return part.empty() || part == rf::kSkillMain ? sha(rf::canon(text)) : sha(text);
}

std::vector<LocalFile> item_files(const Item& item) {
  std::vector<LocalFile> out;
  if (item.kind == "skill") {
    out.push_back(LocalFile{rf::skill_path(item.folder, item.name, rf::kSkillMain), std::string(rf::kSkillMain),
                            rf::render_skill(item.name, item.description, item.body)});
    for (const auto& f : item.files) out.push_back(LocalFile{rf::skill_path(item.folder, item.name, f.path), f.path, f.text});
    return out;
  }
  out.push_back(LocalFile{rf::inst_path(item.folder, item.name), "", rf::canon(item.body)});
  return out;
}

// ---- Guarded file operations ----

bool safe_rel_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t at = 0;;) {
    auto end = path.find('/', at);
    auto part = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty() || part.front() == '.') return false;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return !quor_remote::secret_path(path);
}

Result<fs::path> guarded_path(const fs::path& folder, std::string_view path) {
  if (!safe_rel_path(path)) return fail(std::string(path) + " 은 쓸 수 없는 경로입니다");
  fs::path full = folder;
  for (std::size_t at = 0;;) {
    auto end = path.find('/', at);
    full /= std::string(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_refused(path.substr(0, end));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return full;
}

Result<std::string> read_local(const fs::path& folder, std::string_view path) {
  int sys = 0;
  auto fd = open_in(folder, path, sys);
  if (!fd && !sys) return std::unexpected(fd.error());
  std::error_code err(sys, std::generic_category());
  auto text = fd ? read_capped(fd->get(), kMaxFileBytes, err) : std::nullopt;
  if (!text) return std::unexpected(Error(err.message()).with(std::string(path) + " 을 읽지 못했습니다"));
  if (text->size() > kMaxFileBytes) return fail(std::string(path) + " 이 너무 큽니다");
  if (auto bad = bad_utf8_at(*text))
    return std::unexpected(
        Error("invalid utf-8 sequence from index " + std::to_string(*bad)).with(std::string(path) + " 은 글 파일이 아닙니다"));
  return std::move(*text);
}

namespace {

std::function<void(std::string_view)>& instant_hook(detail::Instant instant) {
  // Never destroyed, as the folder locks: a job thread may still write while the
  // process exits.
  static auto& hooks = *new std::array<std::function<void(std::string_view)>, 3>;
  return hooks[static_cast<std::size_t>(instant)];
}

void at(detail::Instant instant, std::string_view path) {
  if (const auto& hook = instant_hook(instant)) hook(path);
}

// The temporary file a write goes through, beside its target: ".{name}.quor-sync", or a
// short name made from the target's name where that one would be longer than a name may
// be.
std::string temp_name(const std::string& name) {
  constexpr std::string_view kEnd = ".quor-sync";
  const bool fits = name.size() + 1 + kEnd.size() <= NAME_MAX;
  const std::string stem = fits ? name : sha(name).substr(0, 16);
  std::string out;
  out.reserve(stem.size() + 1 + kEnd.size());
  out.append(".").append(stem).append(kEnd);
  return out;
}

// Whether the open file is a regular file holding exactly `bytes`.
bool holds(int fd, std::string_view bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  std::string now(bytes.size(), '\0');
  for (std::size_t done = 0; done < now.size();) {
    auto n = ::pread(fd, now.data() + done, now.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return now == bytes;
}

// Whether `name` in the open folder `dir` is the open file, not a link to it.
bool same_file(int fd, int dir, const std::string& name) {
  struct stat open, named;
  return ::fstat(fd, &open) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

Result<void> write_file(const fs::path& folder, std::string_view path, std::string_view content) {
  if (!safe_rel_path(path)) return fail(std::string(path) + " 은 쓸 수 없는 경로입니다");
  auto in = parent_of(folder, path, true);
  if (!in) return at_path(in.error(), path);
  int looked = 0;
  if (auto link = no_link_at(*in, path, looked); !link) return std::unexpected(link.error());
  if (looked != 0 && looked != ENOENT) return at_path_errno(looked, path);
  const auto tmp = temp_name(in->name);
  if (auto e = write_new(tmp, content, in->dir.get())) return at_path(e, path);
  if (::renameat(in->dir.get(), tmp.c_str(), in->dir.get(), in->name.c_str()) != 0) {
    auto e = errno;
    ::unlinkat(in->dir.get(), tmp.c_str(), 0);
    return at_path_errno(e, path);
  }
  return {};
}

namespace {

// The file at `path`, to be moved: its parent opened a folder at a time, a link at
// the name itself refused.
Result<InFolder> source_of(const fs::path& folder, std::string_view path) {
  if (!safe_rel_path(path)) return fail(std::string(path) + " 은 쓸 수 없는 경로입니다");
  auto in = parent_of(folder, path, false);
  if (!in) return at_path(in.error(), path);
  int looked = 0;
  if (auto link = no_link_at(*in, path, looked); !link) return std::unexpected(link.error());
  if (looked != 0) return at_path_errno(looked, path);
  return in;
}

}  // namespace

Result<void> move_file(const fs::path& folder, std::string_view path, const fs::path& destination) {
  auto from = source_of(folder, path);
  if (!from) return std::unexpected(from.error());
  // A destination inside the synced folder is reached as the source is; one elsewhere
  // by its path.
  const auto rel = destination.lexically_relative(folder).generic_string();
  Result<InFolder> to = fail("");
  if (safe_rel_path(rel)) {
    to = parent_of(folder, rel, true);
    if (!to) return at_path(to.error(), rel);
  } else {
    std::error_code err;
    fs::create_directories(destination.parent_path(), err);
    if (err) return at_path(err, destination.parent_path().string());
    to = InFolder{Fd(::open(destination.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                  destination.filename().string()};
    if (to->dir.get() < 0) return at_path_errno(errno, destination.parent_path().string());
  }
  if (rename_noreplace(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str()) != 0)
    return at_path_errno(errno, path);
  return {};
}

namespace {

constexpr const char* kNotedFile = "set-aside.json";

constexpr std::string_view kNotedShown = ".quor/set-aside.json";

// The lines written down in the open state folder; none when there is no file. A file
// that is there but is not such a list (cut short, empty, garbled, a line lacking a
// member, closed to this user, a folder or a link in its place) is an error: the lines
// it held are not known.
Result<std::vector<detail::Noted>> read_noted(int dir) {
  std::vector<detail::Noted> out;
  const auto damaged = [](const std::string& why) {
    return fail(std::string(kNotedShown) + " 을 읽을 수 없습니다: " + why);
  };
  Fd fd(::openat(dir, kNotedFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return out;
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    return damaged(errno == ELOOP ? "링크입니다" : std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return damaged("파일이 아닙니다");
  auto text = files::read_limited(fd.get(), kStateLimit);
  if (!text) return damaged(text.error().message());
  if (text->second) return damaged("너무 큽니다");
  auto doc = quor_remote::parse_json(text->first);
  if (!doc || !doc->is_array()) return damaged("줄의 목록이 아닙니다");
  for (const auto& e : *doc) {
    auto text_of = [&](const char* key) -> const std::string* {
      auto it = e.is_object() ? e.find(key) : e.end();
      return it != e.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto *path = text_of("path"), *why = text_of("why"), *at = text_of("at");
    if (!path || !why || !at) return damaged(std::to_string(out.size() + 1) + " 번째 줄에 path, why, at 이 다 있지 않습니다");
    out.push_back(detail::Noted{SkipLine{*path, *why}, *at});
  }
  return out;
}

// Writes the lines through a temporary file and a rename; no lines, no file.
Result<void> write_noted(int dir, const std::vector<detail::Noted>& lines) {
  if (lines.empty()) {
    if (::unlinkat(dir, kNotedFile, 0) != 0 && errno != ENOENT) return at_path_errno(errno, kNotedShown);
    return {};
  }
  auto doc = nlohmann::json::array();
  for (const auto& n : lines) doc.push_back({{"at", n.at}, {"path", n.line.path}, {"why", n.line.why}});
  const std::string tmp = std::string(kNotedFile) + ".tmp";
  if (auto e = write_new(tmp, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), dir))
    return at_path(e, kNotedShown);
  if (::renameat(dir, tmp.c_str(), dir, kNotedFile) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return at_path_errno(err, kNotedShown);
  }
  return {};
}

// Puts a file into the removal folder under `path`: `put` (the open folder, the file's
// name there) places it and answers 0 or the system's failure, EEXIST when the name is
// taken. The path of the file there, relative to the synced folder, is the result.
// With `naming`, the line naming the text there is written down before it goes there,
// and taken back when it does not.
template <class Put>
Result<std::string> into_removed(const fs::path& folder, std::string_view path, Put&& put,
                                 const detail::Naming* naming = nullptr) {
  // Removed files go below the state folder, each folder on the way opened as itself,
  // so none is ever passed through a link put in its place.
  auto state = state_dir(folder, true);
  if (!state) return at_path(state.error(), kStateDir);
  std::string shown = std::string(kStateDir) + "/.removed";
  auto removed = open_folder(state->get(), ".removed", true, shown);
  if (!removed) return at_path(removed.error(), shown);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto stamp = std::to_string(secs < 0 ? 0 : secs);
  const auto slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The same path removed twice within one second: the later copy goes into a folder
  // of its own rather than over the first.
  for (int n = 0;; ++n) {
    const auto sub = n == 0 ? stamp : stamp + "-" + std::to_string(n);
    std::string where = shown + "/" + sub;
    auto dir = open_folder(removed->get(), sub, true, where);
    for (std::size_t from = 0; dir && slash != std::string_view::npos && from <= slash;) {
      const auto end = path.find('/', from);
      where = shown + "/" + sub + "/" + std::string(path.substr(0, end));
      dir = open_folder(dir->get(), std::string(path.substr(from, end - from)), true, where);
      from = end + 1;
    }
    if (!dir) return at_path(dir.error(), where);
    const std::string kept = shown + "/" + sub + "/" + std::string(path);
    // A text moves only once the line naming it is written down: without it, a run that
    // ends before its report would leave the text where no report names it.
    std::vector<detail::Noted> lines;
    if (naming) {
      auto known = read_noted(state->get());
      if (!known) return std::unexpected(std::move(known.error()).with(std::string(path) + " 을 옮기지 않았습니다"));
      lines = std::move(*known);
      lines.push_back(detail::Noted{SkipLine{std::string(path), (*naming)(kept)}, kept});
      if (auto w = write_noted(state->get(), lines); !w)
        return std::unexpected(std::move(w.error()).with(std::string(path) + " 을 옮기지 않았습니다"));
    }
    const int err = put(dir->get(), name);
    if (err == 0) {
      at(detail::Instant::kSetAside, path);
      return kept;
    }
    if (naming) {
      lines.pop_back();
      (void)write_noted(state->get(), lines);
    }
    if (err != EEXIST || n >= 100) return at_path_errno(err, path);
  }
}

}  // namespace

Result<void> remove_local(const fs::path& folder, std::string_view path) {
  auto source = source_of(folder, path);
  if (!source) return std::unexpected(source.error());
  auto moved = into_removed(folder, path, [&](int dir, const std::string& name) {
    return rename_noreplace(source->dir.get(), source->name.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
  });
  if (!moved) return std::unexpected(moved.error());
  return {};
}

namespace detail {

void at_instant(Instant instant, std::function<void(std::string_view path)> hook) {
  instant_hook(instant) = std::move(hook);
}

std::string aside_note(std::string_view kept_at) {
  return "이 파일에만 있던 내용은 " + std::string(kept_at) + " 에 옮겨 두었습니다";
}

void name_set_aside(Summary& summary, std::string path, std::string_view kept_at) {
  summary.skipped.push_back(SkipLine{std::move(path), aside_note(kept_at)});
}

Result<std::vector<Noted>> noted(const fs::path& folder) {
  auto dir = state_dir(folder, false);
  return dir ? read_noted(dir->get()) : std::vector<Noted>{};
}

void forget_noted(const fs::path& folder, const std::vector<Noted>& lines) {
  if (lines.empty()) return;
  auto dir = state_dir(folder, false);
  if (!dir) return;
  auto kept = read_noted(dir->get());
  if (!kept) return;
  std::erase_if(*kept, [&](const Noted& n) { return std::find(lines.begin(), lines.end(), n) != lines.end(); });
  (void)write_noted(dir->get(), *kept);
}

std::vector<Noted> recover_noted(const fs::path& folder) {
  std::vector<Noted> out;
  auto state = state_dir(folder, false);
  if (!state) return out;
  const std::string top = std::string(kStateDir) + "/.removed";
  const auto note = [&](const std::string& at) {
    return "적어 둔 줄을 읽지 못해 알립니다: 동기화가 옮겨 둔 파일이 " + at + " 에 있습니다";
  };
  // Folder by folder from the removal folder, never through a link; the path inside the
  // folder of one removal (its first level, `rel` empty above it) is the file's path in
  // the synced folder.
  std::function<void(int, const std::string&, const std::optional<std::string>&)> walk =
      [&](int at, const std::string& shown, const std::optional<std::string>& rel) {
    const int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
      if (fd >= 0) ::close(fd);
      return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (auto* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) entries.emplace_back(name, S_ISDIR(st.st_mode));
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      if (out.size() >= kMaxFiles) break;
      const std::string here = shown + "/" + name;
      const std::string inside = !rel || rel->empty() ? name : *rel + "/" + name;
      if (is_dir) {
        auto sub = open_folder(::dirfd(d), name, false, here);
        if (sub) walk(sub->get(), here, rel ? std::optional(inside) : std::optional(std::string()));
      } else if (rel) {
        out.push_back(Noted{SkipLine{inside, note(here)}, here});
      }
    }
    ::closedir(d);
  };
  if (auto removed = open_folder(state->get(), ".removed", false, top)) walk(removed->get(), top, std::nullopt);
  return out;
}

void drop_noted(const fs::path& folder) {
  if (auto dir = state_dir(folder, false)) (void)write_noted(dir->get(), {});
}

Result<Held> write_judged(const fs::path& folder, std::string_view path, std::string_view text, const Judge& judge,
                          std::string& kept_at, const Naming* naming) {
  const Naming plain = aside_note;
  if (!naming) naming = &plain;
  if (!safe_rel_path(path)) return fail(std::string(path) + " 은 쓸 수 없는 경로입니다");
  int sys = 0;
  auto in = parent_of(folder, path, false, &sys);
  Fd fd;
  if (in) {
    fd = Fd(::openat(in->dir.get(), in->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 && errno != ENOENT) {
      // A file this user may not read: what it holds is not known, so it is not written
      // over.
      const int err = errno;
      int looked = 0;
      if (auto link = no_link_at(*in, path, looked); !link) return std::unexpected(link.error());
      return at_path_errno(err, path);
    }
  } else if (sys != ENOENT && sys != ENOTDIR) {
    return at_path(in.error(), path);
  }

  if (fd.get() < 0) {
    // Nothing there: the new file takes the name only while nothing else has, so a file
    // made meanwhile stays.
    if (judge(nullptr, true) == Take::kLeave) return Held::kLeft;
    if (!in) {
      in = parent_of(folder, path, true);
      if (!in) return at_path(in.error(), path);
    }
    const auto tmp = temp_name(in->name);
    if (auto e = write_new(tmp, text, in->dir.get())) return at_path(e, path);
    at(Instant::kReplacing, path);
    if (rename_noreplace(in->dir.get(), tmp.c_str(), in->dir.get(), in->name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(in->dir.get(), tmp.c_str(), 0);
      if (err == EEXIST) return Held::kChanged;
      return at_path_errno(err, path);
    }
    return Held::kReplaced;
  }

  // Judged on the opened file, whose bytes are then the ones compared again below.
  std::error_code read_err;
  auto now = read_capped(fd.get(), kWholeBytes, read_err);
  // Something is there that cannot be read as a file (a folder, a device): leave it.
  if (!now) return at_path(read_err, path);
  const bool whole = now->size() <= kWholeBytes;
  const Take take = judge(&*now, whole);
  if (take == Take::kLeave) return Held::kLeft;

  const int dir = in->dir.get();
  // Whether the opened file still holds what was judged. A file too large to be read
  // whole is only ever set aside, whatever it holds by then.
  const auto unchanged = [&] { return !whole || holds(fd.get(), *now); };
  if (!unchanged()) return Held::kChanged;
  const auto tmp = temp_name(in->name);
  if (auto e = write_new(tmp, text, dir)) return at_path(e, path);
  const auto drop_tmp = [&] { ::unlinkat(dir, tmp.c_str(), 0); };
  // The new text, opened so that it is known again wherever it is.
  Fd written(::openat(dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (written.get() < 0) {
    const int err = errno;
    drop_tmp();
    return at_path_errno(err, path);
  }
  // A script stays runnable and a private file private. Set-id bits are not carried
  // over to a text that came from the server.
  if (struct stat old; ::fstat(fd.get(), &old) == 0 && ::fchmod(written.get(), old.st_mode & 0777) != 0) {
    const int err = errno;
    drop_tmp();
    return at_path_errno(err, path);
  }
  const auto tmp_aside = [&](const Naming& named) {
    return into_removed(
        folder, path,
        [&](int to, const std::string& name) {
          return rename_noreplace(dir, tmp.c_str(), to, name.c_str()) == 0 ? 0 : errno;
        },
        &named);
  };
  at(Instant::kReplacing, path);
#ifdef __linux__
  // The file under the temporary name goes back to the path. What comes back under the
  // temporary name is dropped only when it is the new text as it was written: a save
  // made over the new text meanwhile, like a file that cannot go back, goes where
  // removed files go rather than stay under a name the next write would reuse, and the
  // failure says where. None when all is as it was.
  const auto put_back = [&]() -> std::optional<Error> {
    at(Instant::kPuttingBack, path);
    const bool back = ::renameat2(dir, tmp.c_str(), dir, in->name.c_str(), RENAME_EXCHANGE) == 0;
    const auto why =
        back ? std::string("그사이 다시 저장되었습니다") : std::error_code(errno, std::generic_category()).message();
    if (back && same_file(written.get(), dir, tmp) && holds(written.get(), text)) {
      drop_tmp();
      return std::nullopt;
    }
    auto kept = tmp_aside(plain);
    if (!kept) return std::move(kept.error());
    return Error(why).with(std::string(path) + " 을 제자리로 되돌리지 못해 " + *kept + " 에 옮겨 두었습니다");
  };
  // The new text and the file trade places at once; what was at the path is then under
  // the temporary name and judged again: the same file, still holding what was judged,
  // or one saved in between, which goes back.
  if (::renameat2(dir, tmp.c_str(), dir, in->name.c_str(), RENAME_EXCHANGE) == 0) {
    if (same_file(fd.get(), dir, tmp) && unchanged()) {
      if (take == Take::kWrite) {
        drop_tmp();
        return Held::kReplaced;
      }
      auto kept = tmp_aside(*naming);
      if (kept) {
        kept_at = std::move(*kept);
        return Held::kReplaced;
      }
      // Not to be kept: the file goes back as it was.
      if (auto failed = put_back()) return std::unexpected(std::move(*failed));
      return std::unexpected(kept.error());
    }
    if (auto failed = put_back()) return std::unexpected(std::move(*failed));
    return Held::kChanged;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    const int err = errno;
    drop_tmp();
    return at_path_errno(err, path);
  }
#endif
  // Where the two cannot trade places, the file is judged once more just before.
  if (!unchanged()) {
    drop_tmp();
    return Held::kChanged;
  }
  if (take == Take::kSetAside) {
    auto kept = into_removed(
        folder, path,
        [&](int to, const std::string& name) {
          return ::linkat(dir, in->name.c_str(), to, name.c_str(), 0) == 0 ? 0 : errno;
        },
        naming);
    if (!kept) {
      drop_tmp();
      return std::unexpected(kept.error());
    }
    kept_at = std::move(*kept);
  }
  if (::renameat(dir, tmp.c_str(), dir, in->name.c_str()) != 0) {
    const int err = errno;
    drop_tmp();
    return at_path_errno(err, path);
  }
  return Held::kReplaced;
}

Result<Held> replace_held(const fs::path& folder, std::string_view path, std::string_view held, std::string_view text,
                          const Naming* naming, std::string* kept_at) {
  std::string kept;
  auto written = write_judged(
      folder, path, text,
      [&](const std::string* now, bool whole) {
        if (!now || !whole || *now != held) return Take::kLeave;
        return naming ? Take::kSetAside : Take::kWrite;
      },
      kept, naming);
  if (written && *written == Held::kLeft) return Held::kChanged;
  if (kept_at) *kept_at = std::move(kept);
  return written;
}

Result<Held> write_keeping(const fs::path& folder, std::string_view path, std::string_view part, std::string_view text,
                           const std::string* agreed_sha, Summary& summary) {
  std::string kept;
  auto written = write_judged(
      folder, path, text,
      [&](const std::string* now, bool whole) {
        if (!now) return Take::kWrite;
        if (*now == text) return Take::kLeave;
        // A main file holding lines the server's copy leaves out is kept as well, even
        // where it was agreed on (an adoption that could not write the server's copy
        // leaves that).
        const bool agreed = whole && agreed_sha && quor_remote::unicode::valid_utf8(*now) &&
                            text_sha(part, *now) == *agreed_sha &&
                            (part != rf::kSkillMain || rf::unkept_lines(*now).empty());
        return agreed ? Take::kWrite : Take::kSetAside;
      },
      kept);
  if (!kept.empty()) name_set_aside(summary, std::string(path), kept);
  return written;
}

namespace {

// Moves the file at `path` into the removal folder, written down as set aside, and
// judges it there, on the file that moved, so that nothing written to it on the way is
// missed: what `agreed` accepts is no work of the person's, and its note is taken back
// (with `drop`, the file itself goes too); anything else the summary names.
Result<void> aside(const fs::path& folder, std::string_view path, const std::function<bool(std::string_view)>& agreed,
                   bool drop, Summary& summary) {
  auto source = source_of(folder, path);
  if (!source) return std::unexpected(source.error());
  bool known = false;
  const Naming naming = aside_note;
  auto moved = into_removed(
      folder, path,
      [&](int dir, const std::string& name) {
        if (rename_noreplace(source->dir.get(), source->name.c_str(), dir, name.c_str()) != 0) return errno;
        Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::error_code err;
        auto text = fd.get() < 0 ? std::nullopt : read_capped(fd.get(), kWholeBytes, err);
        known = text && text->size() <= kWholeBytes && agreed(*text);
        if (known && drop) ::unlinkat(dir, name.c_str(), 0);
        return 0;
      },
      &naming);
  if (!moved) return std::unexpected(moved.error());
  if (known) {
    forget_noted(folder, {Noted{SkipLine{std::string(path), naming(*moved)}, *moved}});
  } else {
    name_set_aside(summary, std::string(path), *moved);
  }
  return {};
}

}  // namespace

Result<void> set_aside(const fs::path& folder, std::string_view path, std::string_view part,
                       std::string_view agreed_sha, Summary& summary) {
  return aside(
      folder, path, [&](std::string_view text) { return text_sha(part, text) == agreed_sha; }, false, summary);
}

Result<void> retire_copy(const fs::path& folder, std::string_view path, std::string_view written_sha,
                         Summary& summary) {
  auto here = present(folder, path);
  if (!here) return std::unexpected(here.error());
  if (!*here) return {};
  return aside(
      folder, path, [&](std::string_view text) { return !written_sha.empty() && sha(text) == written_sha; }, true,
      summary);
}

}  // namespace detail

void keep_deletes(std::set<std::string>& deletes, const std::vector<std::string>& list) {
  std::set<std::string_view> keep(list.begin(), list.end());
  std::erase_if(deletes, [&](const std::string& p) { return !keep.contains(p); });
}

}  // namespace quor_runner::filesync
