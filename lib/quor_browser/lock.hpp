#pragma once
// An exclusive lock on a file of the browser profile, between threads as between
// processes: every holder opens the file itself, and flock locks belong to the open
// file, not to the process.
#include <filesystem>

namespace quor_browser {

class FileLock {
 public:
  // Blocks until the lock is ours. A file that cannot be opened gives no lock.
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();  // closing the file drops the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quor_browser
