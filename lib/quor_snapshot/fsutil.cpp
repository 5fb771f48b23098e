#include "quor_snapshot/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <limits>

namespace quor_snapshot::fsutil {

namespace fs = std::filesystem;

std::optional<std::vector<DirEntry>> list(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), e->d_type});
  }
  ::closedir(d);
  return out;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

namespace {
std::uint64_t sat_ns(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  auto sec = static_cast<std::uint64_t>(ts.tv_sec);
  constexpr std::uint64_t giga = 1000000000ULL;
  std::uint64_t base = sec > std::numeric_limits<std::uint64_t>::max() / giga ? std::numeric_limits<std::uint64_t>::max()
                                                                               : sec * giga;
  return sat_add(base, static_cast<std::uint64_t>(ts.tv_nsec));
}
}  // namespace

std::uint64_t mtime_ns(const struct stat& st) { return sat_ns(st.st_mtim); }
std::uint64_t ctime_ns(const struct stat& st) { return sat_ns(st.st_ctim); }

std::uint64_t now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

bool is_regular(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_file(const fs::path& path, std::error_code& err) {
  return read_file_at(AT_FDCWD, path.c_str(), err);
}

std::optional<std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_file_at(int dir, const char* name, std::error_code& err) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::error_code write_rename(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  std::error_code err;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::error_code(errno, std::generic_category());
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = std::error_code(errno, std::generic_category());
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = std::error_code(errno, std::generic_category());
  if (err) ::unlink(temp.c_str());
  return err;
}

int open_beneath(int dir, std::string_view rel, int flags) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
#if defined(__linux__) && defined(SYS_openat2)
  // One call that refuses every link on the way, where the kernel has it.
  {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    std::string path(rel);
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Older kernels and paths past PATH_MAX go a step at a time below.
    if (errno != ENOSYS && errno != ENAMETOOLONG && errno != EPERM && errno != EINVAL) return -1;
  }
#endif
  int cur = dir;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = rel.find('/', start);
    std::string piece(rel.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    const bool last = cut == std::string_view::npos;
    if (piece.empty() || piece == "..") {
      if (cur != dir) ::close(cur);
      errno = EINVAL;
      return -1;
    }
    int next = ::openat(cur, piece.c_str(), last ? flags : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    if (cur != dir) ::close(cur);
    if (next < 0 || last) {
      errno = saved;
      return next;
    }
    cur = next;
    start = cut + 1;
  }
}

Below below(const fs::path& base, std::string_view rel) {
  Below out;
  std::string full = rel.empty() ? base.native() : (base / std::string(rel)).native();
  if (full.size() < PATH_MAX) {
    out.name = std::move(full);
    return out;
  }
  Fd cur(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  for (std::size_t cut = rel.find('/'); cur.get() >= 0 && cut != std::string_view::npos; cut = rel.find('/', start)) {
    std::string piece(rel.substr(start, cut - start));
    cur = Fd(::openat(cur.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    start = cut + 1;
  }
  if (cur.get() < 0) return out;
  out.dir = std::move(cur);
  out.name = std::string(rel.substr(start));
  return out;
}

bool lstat_below(const fs::path& base, std::string_view rel, struct stat& st) {
  Below b = below(base, rel);
  if (b.name.empty()) {
    errno = ENOENT;
    return false;
  }
  return ::fstatat(b.at(), b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> link_at(int dir, const char* name) {
  std::string buf(4096, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::error_code make_private_dir(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if ((st.st_mode & 07777) == 0700) return {};
  } else {
    std::error_code err;
    fs::create_directories(dir, err);
    if (err) return err;
  }
  if (::chmod(dir.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

namespace {
std::atomic<bool> g_refuse_links{false};
}  // namespace

void refuse_links(bool refuse) { g_refuse_links = refuse; }

std::error_code link_or_copy(const fs::path& from, const fs::path& to) {
  if (!g_refuse_links && ::link(from.c_str(), to.c_str()) == 0) return {};
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  std::error_code err;
  fs::copy_file(from, to, err);
  if (!err) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) err = std::error_code(errno, std::generic_category());
  }
  if (err) {
    std::error_code ignored;
    fs::remove(to, ignored);
  }
  return err;
}

}  // namespace quor_snapshot::fsutil
