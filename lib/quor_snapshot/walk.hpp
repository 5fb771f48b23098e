#pragma once
// The folder walk of a snapshot: breadth-first within an entry budget and a deadline,
// listing every file and link it finds and recording at once, as snapshot entries,
// every folder it does not enter and why.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quor_snapshot/ignore.hpp"
#include "quor_snapshot/marks.hpp"

namespace quor_snapshot::local {
struct Local;
}

namespace quor_snapshot::walk {

// The status of a found entry itself (links not followed).
struct Meta {
  bool link = false;  // else a regular file
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix ns
  std::uint64_t ctime = 0;  // Unix ns
  std::uint32_t mode = 0;   // low 12 bits
};

struct Seen {
  std::string path;  // relative, "/"-joined
  std::string abs;   // the walk root joined with the path, as native path text
  Meta meta;
};

struct Walked {
  std::vector<Seen> seen;
  std::map<std::string, marks::Entry> entries;
};

enum class Act { walk, opaque, leave_out };
struct Outcome {
  Act act = Act::walk;
  marks::Why why = marks::Why::ignored;  // for opaque
};

// (relative path of the folder, its name, absolute path of the folder holding it)
using DirDecision = std::function<Outcome(std::string_view rel, std::string_view name,
                                          const std::filesystem::path& parent)>;

Walked walk(const std::filesystem::path& root, std::string_view start, std::uint64_t budget,
            std::chrono::steady_clock::time_point deadline, const DirDecision& decide);

// The copy-mode decision: leaves out the program's own folders, holds version-control
// folders, caches, package folders, build output and ignored folders as opaque.
Outcome skip_dir(const local::Local& local, const ignore::Ignores& ignores, std::string_view rel,
                 std::string_view name, const std::filesystem::path& parent);

// Component-by-component path equality.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quor_snapshot::walk
