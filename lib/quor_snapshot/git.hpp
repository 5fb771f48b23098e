#pragma once
// Git mode of the snapshots: a private shadow repository per git work tree.
//
// The shadow store is a git directory of its own below the snapshot root. It reads the
// user's objects through an alternates file and keeps its own index, refs and packs,
// so recording a snapshot never writes into the user's repository. Every git command
// goes through one runner with a cleaned environment; paths reach git only after "--",
// as literal pathspecs or on standard input, never where git could read an option.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/reply.hpp"
#include "quor_snapshot/key.hpp"

namespace quor_snapshot {

using quor_remote::Result;

// One git command before it runs: arguments after the program name, working folder
// and changes to the inherited environment.
struct GitCommand {
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> unset;                         // removed from the environment
  std::vector<std::pair<std::string, std::string>> set;   // added or replaced

  GitCommand& arg(std::string_view a) {
    args.emplace_back(a);
    return *this;
  }
  GitCommand& path(const std::filesystem::path& p) {
    args.push_back(p.string());
    return *this;
  }
  GitCommand& env(std::string name, std::string value);
};

// git for the user's own repository: GIT_DIR and its kin removed, no prompts, standard
// input from the null device, and no hooks or file-system monitor started.
GitCommand git_command();

// Runs the command; gives its standard output when it exits with one of the accepted
// codes. Standard input, when given, is written by a thread of its own.
Result<std::string> run_ok(GitCommand cmd, std::optional<std::string> input = std::nullopt,
                           std::vector<int> codes = {0});

// `git -C folder args...`, trimmed; nullopt on any failure or empty output.
std::optional<std::string> git_text(const std::filesystem::path& folder, const std::vector<std::string>& args);

// A relative "/"-separated path with no empty, "." or ".." piece, no backslash, no
// zero byte and no drive-like "x:" start.
bool safe_rel(std::string_view text);

// git "-z" output split at zero bytes, empty pieces dropped, decoded lossily.
std::vector<std::string> nul_list(std::string_view bytes);
// Output split into lines, decoded lossily; a "\r" before a line end goes, and a
// last line end opens no empty line.
std::vector<std::string> lines_of(std::string_view bytes);

// git names the files of the work tree by their paths from its top, and the system
// takes no path of PATH_MAX bytes or more: git can neither list, read nor write a file
// that lies further down. Such a file is read and written by the runner instead, and
// handed to git as bytes.
inline constexpr std::size_t kGitPathLimit = 4096;
inline bool beyond_git(std::string_view path) { return path.size() >= kGitPathLimit; }

// A name git's index refuses to hold, whatever its settings: a component that is
// ".git" in any letter case, or that a file system of Windows (a trailing dot or space,
// the short name "git~1", a stream after ":") or of macOS (code points it ignores)
// takes for ".git"; and a link named as one of git's own files (".gitmodules",
// ".gitattributes", ".gitignore", ".mailmap"). git leaves such a file out of a snapshot
// without a word; the runner holds it instead, as it holds a path beyond git's limit.
bool git_refuses(std::string_view path, bool link);
// Files whose bytes the runner reads and writes itself, handing them to git as blobs.
inline bool runner_holds(std::string_view path, bool link) { return beyond_git(path) || git_refuses(path, link); }

// A file beyond git's reach: its index mode ("100644", "100755" or "120000" for a
// link) and its bytes (a link's target).
struct FarFile {
  std::string path;
  std::string mode;
  std::string bytes;
};

// Every character an ASCII hex digit (the empty text too).
bool all_hex(std::string_view text);
// 40 to 64 ASCII hex digits.
bool tree_id_ok(std::string_view text);
// ":(literal)<path>": matched by git without wildcards.
std::string literal(std::string_view path);

inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Writes info/attributes and the "quor-raw" marker once; true when the index was
// dropped because the person's git may have converted the bytes of a file it holds.
Result<bool> raw_attributes(const std::filesystem::path& git_dir, const std::optional<std::filesystem::path>& user_top);

// Removes index entries of secret-looking files from the index of git_dir.
Result<void> drop_secret_entries(const std::filesystem::path& top, const std::filesystem::path& git_dir);

// Creates the lock file create-new; removes it when stale (older than an hour) and
// then still gives false.
bool lock_store(const std::filesystem::path& lock);

// Whole days since the Unix epoch.
std::uint64_t today();

// The temporary-name counter: numbers new store folders and temporary indexes, so a
// name never repeats within the process.
std::uint64_t next_temp();

// A ".pack" name among the folder's names whose .idx is there and which has no .keep
// or .promisor file.
bool plain_pack(std::string_view name, const std::set<std::string>& names);

// The pack gate on a given clock: true (and the gate set to now) when no pack started
// in the last 600 seconds.
bool pack_gate_open(std::optional<std::chrono::steady_clock::time_point>& gate,
                    std::chrono::steady_clock::time_point now);

// Identity of a file (device, inode, size, modification time): a file replaced by
// a rename, or written in place, gets another one.
using FileIdentity = std::array<std::int64_t, 5>;

// What a recording of the whole work tree listed of the index anyway, handed to a
// caller that would otherwise list the store index once more.
struct IndexListing {
  std::vector<std::string> before;  // entries of the store index as the recording found it
  std::vector<std::string> after;   // entries of the index that the recording left in place
  // Identity of the index file that the recording left in place; absent when it left
  // none. `after` holds for the store index only while the store index is still that
  // file.
  std::optional<FileIdentity> after_file;
};

// Absent when the file is missing.
std::optional<FileIdentity> file_identity(const std::filesystem::path& p);

struct Snapshots {
  std::filesystem::path store;  // the shadow git directory
  std::filesystem::path top;    // canonical top of the user's work tree
  std::string folder;           // attached folder relative to top, "/"-separated; "." for top
  std::optional<std::filesystem::path> user_top;

  static std::optional<Snapshots> for_git_folder(const std::filesystem::path& store_root,
                                                 const std::filesystem::path& folder);
  static Snapshots open_store(std::filesystem::path store, std::filesystem::path top, std::string folder);

  // Makes the store on first use; an existing store only gets its attributes checked.
  Result<void> init_store() const;
  // git on the store with the top as work tree; `index` names a temporary index.
  GitCommand git(const std::optional<std::filesystem::path>& index = std::nullopt) const;

  // Upkeep.
  void pack_when_due() const;
  Result<void> pack() const;
  Result<std::vector<std::string>> pack_ids(const std::filesystem::path& idx) const;
  Result<void> maintain(std::chrono::nanoseconds retention, std::uint64_t cap) const;
  Result<void> repack(std::optional<std::string_view> expiry) const;
  Result<void> drop_refs(std::uint64_t cutoff) const;

  // Recording and checkout.
  // When the folder is the whole work tree, also fills `listed`. `unreadable` gets
  // the files left out of the tree because their bytes could not be read.
  Result<std::string> track(IndexListing* listed = nullptr, std::set<std::string>* unreadable = nullptr) const;
  // Puts the given files, all beyond git's reach, into the store index, takes out the
  // index's other entries beyond git's reach in the folder, and writes the tree again;
  // gives the new tree, or `tree` when nothing was to change.
  Result<std::string> track_far(std::string_view tree, const std::vector<FarFile>& files) const;
  Result<void> keep_ref(std::string_view tree) const;
  Result<std::set<std::string>> indexed() const;
  Result<void> checkout(std::string_view tree, const std::vector<std::string>& paths) const;
  Result<std::string> hash_bytes(std::string_view bytes) const;
  // The bytes of a blob of the store (or of the person's objects it reads).
  Result<std::string> blob(std::string_view id) const;
  Result<std::vector<std::string>> hash_files(const std::vector<std::string>& paths) const;
  Result<std::set<std::string>> withheld(const std::vector<std::string>& paths) const;

  // Queries over recorded trees, confined to the folder.
  Result<std::vector<quor_remote::FileDiff>> diff(std::string_view from, std::string_view to,
                                                  const std::vector<std::string>& paths) const;
  Result<std::map<std::string, std::pair<std::string, std::string>>> list(std::string_view tree) const;
  Result<std::vector<std::string>> files(std::string_view from, std::string_view to) const;
  Result<std::string> patch(std::string_view from, std::string_view to, std::string_view path) const;
  bool folder_ignored() const;
  Result<std::vector<std::string>> ignored_listing() const;

  // True when the path (relative to top) lies in the attached folder.
  bool in_folder(std::string_view path) const;
};

}  // namespace quor_snapshot
