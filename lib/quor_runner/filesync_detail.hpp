#pragma once
// Shared by the sync's run and its answers to the user. Private to quor_runner.
#include <filesystem>
#include <memory>
#include <mutex>

namespace quor_runner::filesync::detail {

// Held while one run, resolution or deletion decision works on a folder, so that two
// of them never read and write the same state file at once. Folders are told apart
// by their canonical path.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quor_runner::filesync::detail
