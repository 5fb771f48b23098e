// The sync's contact with the disk: the state file, the scan of the instruction and
// skill folders, content hashes, and file operations that refuse unsafe paths and
// never pass through a symbolic link.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_detail.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"

namespace quor_runner::filesync {
namespace {

namespace fs = std::filesystem;
namespace rf = quor_remote::filesync;
using quor_remote::Error;
using quor_remote::fail;
using quor_remote::sys_error;
using quor_snapshot::fsutil::Fd;

constexpr std::string_view kStateDir = ".quor";
constexpr std::uint64_t kStateLimit = 64ULL << 20;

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

// Up to `max` + 1 bytes of a file opened without following a link at its name.
std::optional<std::string> read_capped(const fs::path& path, std::size_t max, std::error_code& err) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    err = last_error();
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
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
    auto n = ::read(fd.get(), buf, std::min(sizeof buf, max + 1 - out.size()));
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

// Moves without ever replacing a file at the destination; `to` lies in the open folder
// `to_dir`.
int rename_noreplace(const char* from, int to_dir, const char* to) {
#ifdef __linux__
  return ::renameat2(AT_FDCWD, from, to_dir, to, RENAME_NOREPLACE);
#else
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, to_dir, to);
#endif
}

struct Walk {
  std::map<std::string, std::string>& out;
  Passed& passed;
  std::size_t taken = 0;

  void dir(const fs::path& abs, const std::string& rel) {
    auto entries = quor_snapshot::fsutil::list(abs);
    if (!entries) {
      // Files agreed on in there are not gone, only out of sight.
      passed.folders.insert(rel);
      return;
    }
    for (const auto& e : *entries) {
      if (e.name.starts_with('.')) continue;
      if (!quor_remote::unicode::valid_utf8(e.name)) continue;
      std::string path = rel + "/" + e.name;
      if (e.name.find('\\') != std::string::npos) {
        passed.backslash.insert(std::move(path));
        continue;
      }
      auto child = abs / e.name;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) {
        // Gone since the listing, or there but not to be looked at: then it may be a
        // folder as well as a file.
        if (errno != ENOENT) {
          passed.files.insert(path);
          passed.folders.insert(path);
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        dir(child, path);
        continue;
      }
      // A link may stand for a folder as well as a file.
      if (S_ISLNK(st.st_mode)) passed.folders.insert(path);
      if (!safe_rel_path(path) || rf::is_conflict_copy(path)) continue;
      if (auto text = S_ISREG(st.st_mode) && taken < kMaxFiles ? readable(child, st) : std::nullopt) {
        ++taken;
        out[path] = std::move(*text);
      } else {
        passed.files.insert(path);
      }
    }
  }

  // The whole text of a file that the sync compares, or none.
  static std::optional<std::string> readable(const fs::path& file, const struct stat& st) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return std::nullopt;
    std::error_code err;
    auto text = read_capped(file, kMaxFileBytes, err);
    if (!text || text->size() > kMaxFileBytes || !quor_remote::unicode::valid_utf8(*text) ||
        text->find('\0') != std::string::npos)
      return std::nullopt;
    return text;
  }
};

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

Result<std::string> read_text(const fs::path& full) {
  constexpr std::size_t kMost = std::size_t{64} << 20;
  std::error_code err;
  auto text = read_capped(full, kMost, err);
  if (!text) return sys_error(err);
  if (text->size() > kMost) return sys_error(std::make_error_code(std::errc::file_too_large));
  if (auto bad = bad_utf8_at(*text)) return fail("invalid utf-8 sequence from index " + std::to_string(*bad));
  return std::move(*text);
}

Result<void> write_keeping(const fs::path& folder, std::string_view path, std::string_view part,
                           std::string_view text, const std::string* agreed_sha) {
  auto full = guarded_path(folder, path);
  if (!full) return std::unexpected(full.error());
  std::error_code err;
  if (auto old = read_capped(*full, kMaxFileBytes, err)) {
    bool agreed = old->size() <= kMaxFileBytes && agreed_sha && quor_remote::unicode::valid_utf8(*old) &&
                  text_sha(part, *old) == *agreed_sha;
    if (*old != text && !agreed)
      if (auto kept = remove_local(folder, path); !kept) return kept;
  } else if (err != std::errc::no_such_file_or_directory) {
    // Something is there that cannot be read as a file (a folder, a device): leave it.
    struct stat st;
    if (::lstat(full->c_str(), &st) == 0) return sys_error(err);
  }
  return write_file(folder, path, text);
}

}  // namespace detail

// ---- State ----

namespace {

std::string link_message(std::string_view path) { return std::string(path) + " 에 링크가 있어 건드리지 않습니다"; }

// The folder `name` in the open folder `at` (made first when missing, with `create`),
// opened as itself and never as what a link there points to. The object judged is the
// one opened, so a link swapped in at any moment is refused with the link message,
// naming it as `shown`.
Result<Fd> open_folder(int at, const std::string& name, bool create, std::string_view shown) {
  if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return sys_error(errno);
  Fd dir(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return sys_error(errno);
  if (S_ISLNK(st.st_mode)) return fail(link_message(shown));
  if (!S_ISDIR(st.st_mode)) return sys_error(ENOTDIR);
  return dir;
}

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
  if (!dir) return std::unexpected(dir.error());
  if (auto e = write_new("sync.json.tmp", rf::state_text(state), dir->get())) return sys_error(e);
  if (::renameat(dir->get(), "sync.json.tmp", dir->get(), "sync.json") != 0) return sys_error(errno);
  return {};
}

// ---- Scan and hashes ----

std::map<std::string, std::string> scan(const fs::path& folder, Passed* passed) {
  std::map<std::string, std::string> out;
  Passed ignored;
  Walk walk{out, passed ? *passed : ignored};
  for (auto top : {rf::kInstDir, rf::kSkillDir}) {
    auto abs = folder / top;
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) walk.passed.folders.emplace(top);
      continue;
    }
    if (S_ISLNK(st.st_mode)) walk.passed.folders.emplace(top);
    if (!S_ISDIR(st.st_mode)) continue;
    walk.dir(abs, std::string(top));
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
    if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(std::string(path.substr(0, end)) + " 에 링크가 있어 건드리지 않습니다");
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return full;
}

Result<std::string> read_local(const fs::path& folder, std::string_view path) {
  auto full = guarded_path(folder, path);
  if (!full) return std::unexpected(full.error());
  std::error_code err;
  auto text = read_capped(*full, kMaxFileBytes, err);
  if (!text) return std::unexpected(Error(err.message()).with(std::string(path) + " 을 읽지 못했습니다"));
  if (text->size() > kMaxFileBytes) return fail(std::string(path) + " 이 너무 큽니다");
  if (auto bad = bad_utf8_at(*text))
    return std::unexpected(
        Error("invalid utf-8 sequence from index " + std::to_string(*bad)).with(std::string(path) + " 은 글 파일이 아닙니다"));
  return std::move(*text);
}

Result<void> write_file(const fs::path& folder, std::string_view path, std::string_view content) {
  if (!safe_rel_path(path)) return fail(std::string(path) + " 은 쓸 수 없는 경로입니다");
  auto target = guarded_path(folder, path);
  if (!target) return std::unexpected(target.error());
  std::error_code err;
  fs::create_directories(target->parent_path(), err);
  if (err) return sys_error(err);
  auto tmp = target->parent_path() / std::string(".").append(target->filename().string()).append(".quor-sync");
  if (auto e = write_new(tmp, content)) return sys_error(e);
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    auto e = errno;
    ::unlink(tmp.c_str());
    return sys_error(e);
  }
  return {};
}

Result<void> move_file(const fs::path& folder, std::string_view path, const fs::path& destination) {
  auto source = guarded_path(folder, path);
  if (!source) return std::unexpected(source.error());
  std::error_code err;
  fs::create_directories(destination.parent_path(), err);
  if (err) return sys_error(err);
  if (rename_noreplace(source->c_str(), AT_FDCWD, destination.c_str()) != 0) return sys_error(errno);
  return {};
}

Result<void> remove_local(const fs::path& folder, std::string_view path) {
  auto source = guarded_path(folder, path);
  if (!source) return std::unexpected(source.error());
  // Removed files go below the state folder, each folder on the way opened as itself,
  // so none is ever passed through a link put in its place.
  auto state = state_dir(folder, true);
  if (!state) return std::unexpected(state.error());
  std::string shown = std::string(kStateDir) + "/.removed";
  auto removed = open_folder(state->get(), ".removed", true, shown);
  if (!removed) return std::unexpected(removed.error());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto stamp = std::to_string(secs < 0 ? 0 : secs);
  const auto slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The same path removed twice within one second: the later copy goes into a folder
  // of its own rather than over the first.
  for (int n = 0;; ++n) {
    const auto sub = n == 0 ? stamp : stamp + "-" + std::to_string(n);
    auto dir = open_folder(removed->get(), sub, true, shown + "/" + sub);
    for (std::size_t at = 0; dir && slash != std::string_view::npos && at <= slash;) {
      const auto end = path.find('/', at);
      dir = open_folder(dir->get(), std::string(path.substr(at, end - at)), true,
                        shown + "/" + sub + "/" + std::string(path.substr(0, end)));
      at = end + 1;
    }
    if (!dir) return std::unexpected(dir.error());
    if (rename_noreplace(source->c_str(), dir->get(), name.c_str()) == 0) return {};
    if (errno != EEXIST || n >= 100) return sys_error(errno);
  }
}

void keep_deletes(std::set<std::string>& deletes, const std::vector<std::string>& list) {
  std::set<std::string_view> keep(list.begin(), list.end());
  std::erase_if(deletes, [&](const std::string& p) { return !keep.contains(p); });
}

}  // namespace quor_runner::filesync
