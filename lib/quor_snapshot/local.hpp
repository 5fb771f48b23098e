#pragma once
// The snapshot front end of one attached folder: recording a snapshot on request and
// the upkeep of the snapshot root.
//
// Copy mode: every snapshot walks the folder and copies new file contents into the
// folder's content-addressed copy store <store_root>/files-<key>.
// Git mode, for a folder inside a git work tree that does not ignore it: the files are
// recorded as a tree in the work tree's shadow repository, and a copy-store record in
// its folder "quor" notes what git does not hold.
// A snapshot's id is the root id of its copy-store record.
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/reply.hpp"
#include "quor_remote/snap_act.hpp"
#include "quor_snapshot/git.hpp"
#include "quor_snapshot/marks.hpp"

namespace quor_snapshot::local {

using quor_remote::Result;
using marks::Duration;

struct View;

struct Local {
  std::filesystem::path store_root;  // as passed to open
  std::filesystem::path folder;      // canonical, or as passed
  std::vector<std::filesystem::path> excluded;
  std::optional<std::filesystem::path> home;
  std::optional<Snapshots> git;  // present exactly in git mode
  std::uint64_t walk_limit = 50000;
  std::uint64_t git_walk_limit = 200000;
  std::uint64_t file_limit = 52428800;
  std::uint64_t store_cap = 2147483648ULL;
  Duration walk_time = std::chrono::seconds(10);
  Duration copy_time = std::chrono::seconds(20);
  Duration retention = std::chrono::seconds(604800);

  // Never fails: every step that fails falls back to something usable.
  static Local open(const std::filesystem::path& store_root, const std::filesystem::path& folder,
                    const std::vector<std::filesystem::path>& excluded);

  // Records the folder now; gives the snapshot id (64 lowercase hex).
  Result<std::string> track() const;

  // Queries and undo (query.cpp, undo.cpp). Their paths are relative to root(): the
  // attached folder in copy mode, the top of its work tree in git mode, where a folder
  // below the top gives and takes paths such as "sub/a.txt" for its own "a.txt".
  const std::filesystem::path& root() const;
  Result<View> view(std::string_view id) const;
  Result<std::vector<std::string>> files(std::string_view from, std::string_view to) const;
  Result<std::vector<quor_remote::FileDiff>> diff(std::string_view from, std::string_view to,
                                                  const std::vector<std::string>& paths) const;
  Result<std::string> patch(std::string_view from, std::string_view to, std::string_view path) const;
  Result<void> restore(const std::vector<std::pair<std::string, std::string>>& files) const;
  Result<quor_remote::UndoReport> undo(const quor_remote::UndoPlan& plan, bool apply, bool overwrite) const;

 private:
  Result<std::string> track_copy() const;
  Result<std::string> track_git() const;
};

// The process-wide snapshot lock: held around every recording and undo, and by the
// sweep around each store it looks at.
std::mutex& snapshot_lock();

// A git-mode store's own lock: its day's upkeep (a repack that drops the object folders
// it empties) holds it, and so does every recording into that store, taken before the
// process-wide lock so that the wait holds up no other folder.
std::mutex& store_lock(const std::filesystem::path& store);

// Next value of the process-wide counter of markers and temporary names.
std::uint64_t next_count();

// True when the once-a-day upkeep of the store folder is due; marks it done.
bool tended(const std::filesystem::path& dir);

// Removes stores whose newest snapshot is older than the retention and expires the
// others. Stores that this process records into are left alone, and each store is
// looked at under the snapshot lock.
void sweep(const std::filesystem::path& root, Duration retention, std::uint64_t cap);

// SHA-256 of the file's bytes as 64 lowercase hex characters; a relative path is taken
// below the folder `dir` when one is given.
Result<std::string> file_hash(const std::filesystem::path& path, int dir = AT_FDCWD);

// The target of a symbolic link as text; empty when it cannot be read.
std::string link_text(const std::filesystem::path& path, int dir = AT_FDCWD);

}  // namespace quor_snapshot::local

namespace quor_snapshot {

// <store_root>/files-<key of the folder>.
std::filesystem::path store_dir(const local::Local& local);

}  // namespace quor_snapshot
