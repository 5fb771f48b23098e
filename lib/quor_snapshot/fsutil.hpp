#pragma once
// Small POSIX file helpers shared by the snapshot code: owned descriptors, directory
// listings, file status in Unix nanoseconds, whole-file reads and write-once files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quor_snapshot::fsutil {

// A descriptor closed when it goes out of scope; -1 when there is none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Closes now; false when the close reports a failure (a lost write).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* of the listing; DT_UNKNOWN when the file system gives none
};

// Every entry but "." and "..", unsorted; nullopt when the folder cannot be opened.
std::optional<std::vector<DirEntry>> list(const std::filesystem::path& dir);

// Modification time in Unix nanoseconds; 0 before the epoch.
std::uint64_t mtime_ns(const struct stat& st);
// Status-change time: seconds * 1e9 + nanoseconds, each step saturating.
std::uint64_t ctime_ns(const struct stat& st);
// Wall clock now in Unix nanoseconds; 0 before the epoch.
std::uint64_t now_ns();
// a + b saturating at 2^64-1.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);

bool is_regular(const std::filesystem::path& path);  // links followed

// Whole file; nullopt with `err` set on failure.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& err);
// The rest of an open file's bytes; nullopt when a read fails.
std::optional<std::string> read_fd(int fd);
// The same for `name` in the folder `dir`.
std::optional<std::string> read_file_at(int dir, const char* name, std::error_code& err);

// Creates `temp` create-new with mode 0600, writes the bytes and renames it onto
// `target`; on failure removes `temp` and returns the error.
std::error_code write_rename(const std::filesystem::path& temp, const std::filesystem::path& target,
                             std::string_view bytes);

// Opens `rel` ("/"-separated, relative) below the folder `dir` without following a
// link at any step, so a folder swapped for a link meanwhile can never lead outside.
// A descriptor, or -1 with errno set.
int open_beneath(int dir, std::string_view rel, int flags);

// `rel` below `base` as a folder and a name in it, for the *at calls: the whole path
// (against AT_FDCWD) when the system takes it in one go, else the folder that holds
// it, reached a folder at a time with links on the way followed as a path's would be.
// When that folder cannot be reached the name is empty and every call on it fails.
struct Below {
  Fd dir;
  std::string name;
  int at() const { return dir.get() < 0 ? AT_FDCWD : dir.get(); }
};
Below below(const std::filesystem::path& base, std::string_view rel);

// lstat of `rel` below `base`, however long the path; errno is set on failure.
bool lstat_below(const std::filesystem::path& base, std::string_view rel, struct stat& st);

// The target of the link `name` in the folder `dir` (AT_FDCWD for a path); nullopt
// when it cannot be read.
std::optional<std::string> link_at(int dir, const char* name);

// Makes `to` (which must not exist) a hard link of `from`, or, where that cannot be
// done (another file system), a copy that keeps the access and modification times of
// `from`. A git index must keep its time: git trusts an entry whose file has the
// recorded status only when the file is older than the index, and a copy made later
// would vouch for files changed in the second the index was written.
std::error_code link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);
// While set, link_or_copy always copies, as it does across file systems; for tests.
void refuse_links(bool refuse);

// Creates the folder with its missing parents, then sets it to mode 0700.
std::error_code make_private_dir(const std::filesystem::path& dir);

}  // namespace quor_snapshot::fsutil
