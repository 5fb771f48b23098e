#pragma once
// Opened snapshots and what they hold at a path: the ground of the snapshot queries
// (changed paths, changed-file records, patches) and of undo.
//
// A snapshot id names a copy-store record (64 hex characters). Everything a view says
// about a path is a PathState, so a snapshot's state and the present state on disk
// (View::on_disk) compare value for value.
//
// Git mode plugs in here: a view of a snapshot taken in a git work tree also holds
// the shadow store and its tree, and `listing` is then that tree's file listing.
// Without the shadow store, views are opened only for copy-mode records and
// `listing` stays empty. Every place that branches on the mode asks `shadowed()` or
// is marked "Git mode:": opening a view (ids of shadow trees, records naming a
// tree), present states on disk (object ids instead of SHA-256), the three queries
// (the shadow store answers when both sides are shadowed), and in undo the bulk
// hashing, the batched checkout and the ".git" check of the lost files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quor_remote/error.hpp"
#include "quor_snapshot/marks.hpp"

namespace quor_snapshot::local {

using quor_remote::Result;

// What a snapshot (or the disk) holds at one relative path.
struct PathState {
  enum class Kind { Absent, File, Link, Dir, Skipped };
  Kind kind = Kind::Absent;
  // File: content id; Link: target text; Skipped: the reason word; else empty.
  std::string text;

  static PathState absent() { return {}; }
  static PathState file(std::string id) { return {Kind::File, std::move(id)}; }
  static PathState link(std::string to) { return {Kind::Link, std::move(to)}; }
  static PathState dir() { return {Kind::Dir, {}}; }
  static PathState skipped(marks::Why why) { return {Kind::Skipped, std::string(marks::why_word(why))}; }
  static PathState skipped(std::string word) { return {Kind::Skipped, std::move(word)}; }
  friend bool operator==(const PathState&, const PathState&) = default;
};

// A copy-store file larger than this has no content for the queries.
inline constexpr std::uint64_t kContentCap = 2097152;
// Leading bytes of each side searched for a zero byte.
inline constexpr std::size_t kBinaryProbe = 8000;

// True when the bytes hold a zero byte within the binary probe.
bool looks_binary(std::string_view bytes);

// One opened snapshot, owned by the call that opened it.
struct View {
  marks::Manifest manifest;
  std::filesystem::path base;                 // the folder the snapshot's paths start from
  std::optional<std::filesystem::path> store;  // the copy store holding the record
  std::string tree;                           // git mode: the shadow tree id
  // git mode: every file of the shadow tree, path to (mode text, object id).
  std::map<std::string, std::pair<std::string, std::string>> listing;
  // git mode: shadow-store object ids of files as they are now on disk.
  std::map<std::string, std::string> hashes;

  // Whether the snapshot's files live in a shadow git tree. Always false until git
  // mode is built in; then true exactly when the view holds a shadow store.
  bool shadowed() const { return false; }

  // The state at a relative path (no trailing "/"); `folder` when the caller names a
  // folder.
  Result<PathState> state(std::string_view path, bool folder) const;
  // The kept bytes of a file (or a link's target); nullopt when the view keeps none.
  Result<std::optional<std::string>> content(std::string_view path) const;
  // Whether the snapshot holds anything below the folder path.
  Result<bool> any_under(std::string_view path) const;
  // The present state of base/path on disk, in the view's terms; links not followed.
  PathState on_disk(std::string_view path) const;
};

}  // namespace quor_snapshot::local

namespace quor_snapshot {

// A plain relative "/"-separated path: not empty, no leading "/", no backslash or zero
// byte, no empty, "." or ".." piece, and no "x:" drive start.
bool safe_relative(std::string_view text);

// `inner` equals `outer` or lies below it, compared by path components.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace quor_snapshot
