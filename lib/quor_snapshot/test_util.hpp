#pragma once
// Helpers for the snapshot tests: scratch folders and small file fixtures.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <chrono>
#include <map>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "quor_snapshot/marks.hpp"

namespace quor_snapshot::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::mt19937_64 rng{std::random_device{}()};
    path_ = fs::temp_directory_path() / ("quor-snap-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code err;
    fs::remove_all(path_, err);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / std::string(rel); }

 private:
  fs::path path_;
};

inline void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Moves the modification time of a path into the past (links followed).
inline void age_by(const fs::path& p, std::chrono::seconds by) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto then = std::chrono::duration_cast<std::chrono::nanoseconds>(now - by).count();
  struct timespec t[2];
  t[0].tv_sec = then / 1000000000;
  t[0].tv_nsec = then % 1000000000;
  t[1] = t[0];
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// The permission bits of a path, the link itself when it is one; 0 when it is missing.
inline unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Something (a dangling link too) stands at the path.
inline bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The names in a folder, sorted; none when it cannot be listed.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code err;
  for (auto& e : fs::directory_iterator(dir, err)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file of `size` bytes of a repeated character.
inline void write_size(const fs::path& p, std::uint64_t size, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string chunk(65536, fill);
  while (size > 0) {
    auto n = std::min<std::uint64_t>(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Removes everything inside the open folder, a folder at a time through descriptors,
// so that no path ever gets long.
inline void clear_at(int dir) {
  DIR* d = ::fdopendir(::dup(dir));
  if (d == nullptr) return;
  std::vector<std::pair<std::string, bool>> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name, e->d_type == DT_DIR);
  }
  ::closedir(d);
  for (const auto& [name, is_dir] : names) {
    if (is_dir) {
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        clear_at(sub);
        ::close(sub);
      }
    }
    ::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0);
  }
}

// A chain of folders with long names below `top`, made through descriptors until its
// path is longer than `bytes` (past what the system opens in one go); the deepest is
// held open. Cleared from the inside when it goes out of scope.
class LongPath {
 public:
  LongPath(const fs::path& top, std::size_t bytes) : top_(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    const std::string name(200, 'n');
    int fd = ::dup(top_);
    while (fd >= 0 && top.native().size() + rel_.size() <= bytes) {
      ::mkdirat(fd, name.c_str(), 0755);
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = sub;
      rel_ += rel_.empty() ? name : "/" + name;
    }
    deep_ = fd;
  }
  ~LongPath() {
    if (deep_ >= 0) ::close(deep_);
    if (top_ >= 0) {
      clear_at(top_);
      ::close(top_);
    }
  }
  LongPath(const LongPath&) = delete;
  LongPath& operator=(const LongPath&) = delete;
  int fd() const { return deep_; }
  const std::string& rel() const { return rel_; }  // below `top`

 private:
  int top_;
  int deep_ = -1;
  std::string rel_;
};

// Writes `bytes` to `rel` below the open folder, making its folders.
inline void write_at(int dir, const std::string& rel, std::string_view bytes) {
  for (std::size_t cut = rel.find('/'); cut != std::string::npos; cut = rel.find('/', cut + 1)) {
    ::mkdirat(dir, rel.substr(0, cut).c_str(), 0755);
  }
  int fd = ::openat(dir, rel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  (void)n;  // a short write shows in what the test reads back
  ::close(fd);
}

// The whole file at `rel` below the open folder; empty when it cannot be read.
inline std::string read_at(int dir, const std::string& rel) {
  int fd = ::openat(dir, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Runs `work` on a thread of its own that reads and enters folders and files by their
// modes, as an ordinary user does. The tests run as root, who reads a file of mode 000
// all the same: that thread gives up the rights that override file modes, also for
// the threads and programs (git) it starts. Linux keeps these rights per thread, so the
// rest of the test process is not touched; they go with the thread. False, and `work`
// not run, when root cannot give them up.
inline bool as_ordinary_user(const std::function<void()>& work) {
  bool ran = false;
  std::thread t([&] {
    if (::geteuid() == 0) {
      const int rights[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
      // Out of the bounding set too: a program root starts would get them back.
      for (int right : rights) {
        if (::prctl(PR_CAPBSET_DROP, right, 0, 0, 0) != 0) return;
      }
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &head, data) != 0) return;
      for (int right : rights) {
        const std::uint32_t bit = 1U << right;
        data[0].effective &= ~bit;
        data[0].permitted &= ~bit;
        data[0].inheritable &= ~bit;
      }
      if (::syscall(SYS_capset, &head, data) != 0) return;
    }
    work();
    ran = true;
  });
  t.join();
  return ran;
}

// A record's entries by whole path, for comparing small records in tests.
inline std::map<std::string, marks::Entry> flat(const marks::Tree& tree) {
  std::map<std::string, marks::Entry> out;
  marks::PathOf path(tree);
  for (std::uint32_t f = 0; f < tree.folders.size(); ++f) {
    for (const auto& [name, e] : tree.folders[f].e) out.emplace(path.with(f, name), e);
  }
  return out;
}

// A record with its entries by whole path.
struct FlatManifest {
  std::optional<std::string> git;
  std::string worktree;
  std::map<std::string, marks::Entry> entries;
};
inline FlatManifest flat(const marks::Manifest& m) { return {m.git, m.worktree, flat(m.entries)}; }

// A record from entries by whole path.
inline marks::Tree tree_of(const std::map<std::string, marks::Entry>& entries) {
  marks::Tree out;
  for (const auto& [p, e] : entries) out.set(p, e);
  return out;
}

}  // namespace quor_snapshot::testing
