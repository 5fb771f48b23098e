#pragma once
// Helpers for the snapshot tests: scratch folders and small file fixtures.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace quor_snapshot::testing
