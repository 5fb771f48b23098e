#pragma once
// Snapshot records and the copy store.
//
// A snapshot is a set of entries by relative path. The copy store keeps it as plain
// files: each file content once (a blob named by its SHA-256), each folder of a
// snapshot as a tree record (compact JSON named by the SHA-256 of its text) and each
// snapshot as an empty root file named by its top tree's id. Names are content
// addresses and files are written once and renamed into place, so the store needs no
// lock; deletion only touches files that nothing reaches and that are past a grace.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_snapshot::marks {

using quor_remote::Result;
using Duration = std::chrono::nanoseconds;

// Why a file's content or a folder's listing is not held by a snapshot.
enum class Why : std::uint8_t { secret, big, quota, time, many, unreadable, ignored, folder, repo, name };
std::string_view why_word(Why why);

enum class Kind : std::uint8_t { file, link, dir, skip, opaque };
std::string_view kind_word(Kind kind);

// One recorded name. Only the members of its kind mean anything; the others stay at
// their defaults so that equal entries compare equal.
struct Entry {
  Kind k = Kind::dir;
  std::string h;        // file: blob id
  std::uint64_t s = 0;  // file, skip: size
  std::uint64_t t = 0;  // file, skip: modification time (ns)
  std::uint64_t c = 0;  // file: status-change time (ns)
  std::uint32_t m = 0;  // file: low 12 mode bits
  std::string to;       // link: target
  Why w = Why::secret;  // skip, opaque

  static Entry file(std::string h, std::uint64_t s, std::uint64_t t, std::uint64_t c, std::uint32_t m);
  static Entry link(std::string to);
  static Entry dir();
  static Entry skip(Why w, std::uint64_t s, std::uint64_t t);
  static Entry opaque(Why w);
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One folder of a snapshot: its own entries and the tree ids of its sub-folders.
struct Node {
  std::optional<std::string> git;
  std::string worktree;
  std::map<std::string, Entry> e;
  std::map<std::string, std::string> d;
  friend bool operator==(const Node&, const Node&) = default;
};

// The canonical record text: its SHA-256 is the record's id, so equal folders must
// give equal bytes.
std::string write_node(const Node& node);
// The same text from the parts of a node, entries given by name in byte order.
void write_node_to(std::string& out, const std::optional<std::string>& git, std::string_view worktree,
                   const std::vector<std::pair<std::string_view, const Entry*>>& e,
                   const std::map<std::string, std::string>& d);
// Reads a record; accepts more than write_node produces (any member order, arrays,
// reason positions) and fails on duplicated or missing members.
Result<Node> read_node(std::string_view text);

// A whole snapshot as a tree of folders, as the store keeps it: each folder holds its
// entries and its sub-folders by name, so no path is ever held whole and a record
// costs its number of entries, however deep its folders lie. An entry at the path
// "a/b" sits in folder "a" under the name "b"; the empty path is the top folder's entry
// under the empty name.
struct Tree {
  static constexpr std::uint32_t none = static_cast<std::uint32_t>(-1);
  struct Folder {
    std::uint32_t parent = 0;  // the top is its own
    std::uint32_t depth = 0;   // 0 for the top
    std::string name;          // in the folder above; empty for the top
    std::map<std::string, Entry, std::less<>> e;
    std::map<std::string, std::uint32_t, std::less<>> d;  // sub-folders by name
  };
  // The top first; a folder always comes after the one above it, and every folder is
  // reached from the top. A folder that holds nothing, at any depth, is not part of the
  // record (not written, not compared).
  std::deque<Folder> folders{Folder{}};

  // The sub-folder `name` of `folder`, added when missing.
  std::uint32_t child(std::uint32_t folder, std::string_view name);
  std::uint32_t find_child(std::uint32_t folder, std::string_view name) const;  // or none
  // The folder at a relative path ("" is the top), added when missing / or none.
  std::uint32_t make_folder(std::string_view path);
  std::uint32_t find_folder(std::string_view path) const;
  // The entry at a relative path, or nullptr.
  const Entry* find(std::string_view path) const;
  // Puts the entry at the path, replacing one there.
  void set(std::string_view path, Entry entry);
  // Puts the entry that names the folder itself: in the folder above under its name
  // (for the top, its own entry under the empty name).
  void set_own(std::uint32_t folder, Entry entry);
  // For every folder, whether it or a folder below it holds an entry.
  std::vector<char> holding() const;
  // True when no folder holds an entry.
  bool empty() const;
  friend bool operator==(const Tree& a, const Tree& b);
};

// For every folder of `a`, the folder of `b` at the same path, or Tree::none.
std::vector<std::uint32_t> matching(const Tree& a, const Tree& b);

// The path of one folder of a tree at a time, after a base text, kept in one buffer:
// moving to another folder costs the steps between the two, not the whole path, so a
// walk through neighbouring folders builds each path in a few steps. What it gives is
// valid until its next call.
class PathOf {
 public:
  explicit PathOf(const Tree& tree, std::string base = {});
  // The base joined with the folder's path.
  std::string_view folder(std::uint32_t folder);
  // The base joined with the folder's path and the name.
  std::string_view with(std::uint32_t folder, std::string_view name);
  // What the last call gave, without the base: a relative path.
  std::string_view rel() const;

 private:
  void move(std::uint32_t folder);
  const Tree& tree_;
  std::string text_;
  std::size_t rel_start_;
  std::vector<std::uint32_t> on_;   // the folders on the way, the top first
  std::vector<std::size_t> ends_;   // where each ends in the text
  std::vector<std::uint32_t> down_;
};

struct Manifest {
  std::optional<std::string> git;
  std::string worktree;
  Tree entries;

  // The reason of the nearest opaque entry above the path (the path itself excluded).
  std::optional<Why> unknown(std::string_view path) const;
  // True when some entry lies below the folder path.
  bool has_under(std::string_view folder) const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Store {
  std::filesystem::path root;

  // Writes every tree of the snapshot and its root file; gives the root id.
  Result<std::string> put(const Manifest& manifest) const;
  Result<Manifest> get(std::string_view root_id) const;
  bool has(std::string_view root_id) const;
  // (root id, snapshot time in Unix nanoseconds) of the newest snapshot.
  std::optional<std::pair<std::string, std::uint64_t>> latest() const;
  void set_latest(std::string_view root_id, std::uint64_t unix_ns) const;
  // Copies and hashes the file in one pass; (blob id, true when newly stored).
  Result<std::pair<std::string, bool>> add_blob(const std::filesystem::path& source, std::uint64_t cap) const;
  // The same from a file the caller opened (and checked) itself.
  Result<std::pair<std::string, bool>> add_blob_from(int source_fd, std::uint64_t cap) const;
  bool has_blob(std::string_view id) const;
  std::filesystem::path blob(std::string_view id) const;
  // Drops roots past the retention, then the oldest ones while the reachable size is
  // over the cap, then unreachable trees, blobs and temporary files at least the grace
  // old. The trees and blobs of `keep` (a root id) count as reachable even when its
  // root file goes: a snapshot being recorded reuses them.
  void expire(Duration retention, std::uint64_t cap, Duration grace,
              const std::optional<std::string>& keep = std::nullopt) const;
  // Age of the youngest root.
  std::optional<Duration> newest() const;
  // One tree record by id.
  Result<Node> tree(std::string_view id) const;
};

// Sets the file's modification time to now; failures are ignored.
void touch(const std::filesystem::path& path);
// Time since the path's modification time (links followed); zero when unknown or future.
Duration age(const std::filesystem::path& path);
// Total bytes of everything below the folder, links counted by their own size.
std::uint64_t dir_size(const std::filesystem::path& folder);

// How many file contents add_blob and file_hash have opened in this process: the
// measure of what a snapshot reads.
std::uint64_t content_reads();
void count_content_read();

// A fresh temporary name "tmp-<pid>-<n>" for files written into a store.
std::string temp_name();

}  // namespace quor_snapshot::marks
