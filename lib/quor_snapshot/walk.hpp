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
  std::uint64_t dev = 0;  // device and inode: which file the walk saw
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix ns
  std::uint64_t ctime = 0;  // Unix ns
  std::uint32_t mode = 0;   // low 12 bits
};

// A file or link the walk found: its name in one folder of the walk's tree.
struct Seen {
  std::uint32_t folder = 0;  // in Walked::entries
  std::string name;
  Meta meta;
  std::string link_to;  // a link's target as text, read relative to the listed folder
};

struct Walked {
  std::vector<Seen> seen;
  // The entries the walk decided itself, in a tree that holds every folder it listed
  // (those the seen files lie in), the start folder at its path below the root.
  marks::Tree entries;
};

enum class Act { walk, opaque, leave_out };
struct Outcome {
  Act act = Act::walk;
  marks::Why why = marks::Why::ignored;  // for opaque
};

// The folder that holds a folder being decided on: its absolute path and, while the
// walk holds it open, its descriptor (-1 otherwise).
struct Parent {
  std::string_view abs;
  int fd = -1;
};

// (relative path of the folder, its name, the folder holding it)
using DirDecision = std::function<Outcome(std::string_view rel, std::string_view name, const Parent& parent)>;

Walked walk(const std::filesystem::path& root, std::string_view start, std::uint64_t budget,
            std::chrono::steady_clock::time_point deadline, const DirDecision& decide);

// The copy-mode decision: leaves out the program's own folders, holds version-control
// folders, caches, package folders, build output and ignored folders as opaque.
Outcome skip_dir(const local::Local& local, const ignore::Ignores& ignores, std::string_view rel,
                 std::string_view name, const Parent& parent);

// The folder `name` in `parent` is one of the program's own folders (`excluded`).
bool excluded_dir(const local::Local& local, const Parent& parent, std::string_view name);
// Something stands at name/inner below the parent (links followed), a regular file
// when asked for one.
bool stands_below(const Parent& parent, std::string_view name, std::string_view inner, bool regular);

// Component-by-component path equality.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quor_snapshot::walk
