#pragma once
// The file-tool root of an attached folder: turns the paths an agent writes into
// paths inside the folder, or refuses them with an "err" reply, and carries the
// read-side tools (read, read_bytes, line, list), the tree walks (glob, search,
// find_name) and the near hint for a path that does not exist.
#include <dirent.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/reply.hpp"

namespace quor_runner::files {

// Where a write or an edit may store its text.
struct Target {
  std::filesystem::path path;  // final absolute path: canonical parent joined with the file name
  std::string rel;             // display form relative to the folder
};

struct Root {
  std::filesystem::path path;      // canonical folder, every link resolved
  std::string shown;               // display form of path without trailing "/" ("" for "/")
  std::filesystem::path undo_dir;  // the snapshot store, never read or written through the tools

  // The root of a folder: its canonical path, which must be a folder.
  static quor_remote::Result<Root> make(const std::filesystem::path& folder);

  // The canonical path of an existing file or folder inside the folder, reached from
  // a tool path (relative, absolute under the folder, or the display form followed by
  // "/"). Refusals: "outside" (outside the folder, "..", NUL, a link leading out),
  // "not_found" (the path does not exist), "refused" (the undo store, inside .git).
  std::expected<std::filesystem::path, quor_remote::Reply> resolve(std::string_view tool_path) const;

  // The display path of an absolute path: shown + "/" + the part below the folder, or
  // the path's own display form when it lies elsewhere.
  std::string show(const std::filesystem::path& abs) const;

  // Where a write may go: never the folder itself, nothing outside it, no secret file,
  // nothing in .git or node_modules, never onto a link or a folder. Missing parent
  // folders are created (and stay when a later check refuses).
  std::expected<Target, quor_remote::Reply> target(std::string_view tool_path) const;

  // The read tools; every failure is an "err" reply.
  quor_remote::Reply read(std::string_view tool_path, std::uint64_t max_bytes) const;
  quor_remote::Reply read_bytes(std::string_view tool_path, std::uint64_t offset) const;
  quor_remote::Reply line(std::string_view tool_path, std::uint64_t line) const;
  quor_remote::Reply list(std::string_view tool_path, std::uint64_t max) const;

  // The tree walks.
  quor_remote::Reply glob(std::string_view pattern, std::string_view tool_path, bool hidden, std::uint64_t max) const;
  quor_remote::Reply search(std::string_view pattern, std::string_view tool_path, const std::optional<std::string>& glob,
                            std::uint64_t per_file, std::uint64_t max_lines) const;
  quor_remote::Reply find_name(std::string_view name, std::uint64_t max) const;

  // Lines pointing at what does exist near a path that does not (or at the contents
  // of a folder read as a file). Begins with a line break.
  std::string near_hint(std::string_view tool_path, bool is_folder) const;
};

// Korean text stored in EUC-KR: the decoded text when the bytes are not UTF-8 (a
// character cut short at the very end still counts as UTF-8), hold no NUL, decode
// without error under the WHATWG EUC-KR decoder and contain a Hangul syllable.
std::optional<std::string> euc_kr_text(std::string_view bytes);

// Some "/"-separated component is ".git" or "node_modules", in any ASCII letter case.
bool in_git_or_modules(std::string_view path);

// At most `limit` bytes from the start of the file, and whether more followed.
std::expected<std::pair<std::string, bool>, std::error_code> read_limited(const std::filesystem::path& file,
                                                                          std::uint64_t limit);
// The same from an open file, read from where it stands.
std::expected<std::pair<std::string, bool>, std::error_code> read_limited(int fd, std::uint64_t limit);

// The wildcard match of a path's display form; a leading "**/" may match nothing.
bool glob_match(std::string_view pattern, const std::filesystem::path& path);

// A folder the walks do not enter: ".git", a built-in ignored name, the undo store.
bool skip_dir(const Root& root, std::string_view name, const std::filesystem::path& dir);

// The depth-first walk of the tree walks: regular files only, links never followed,
// skipped folders never entered, unreadable entries passed over. Every folder is
// opened from its parent's descriptor (the start from the folder's own), so a folder
// swapped for a link during the walk is passed over instead of leading outside.
class Walk {
 public:
  Walk(const Root& root, const std::filesystem::path& start);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The file last given by next_file: the descriptor of its folder and its name
  // there, to open it by (never by its path).
  int dir() const { return at_; }
  const char* name() const { return name_; }

 private:
  friend const std::filesystem::path* next_file(Walk& walk);
  struct Open {
    DIR* dir;
    std::filesystem::path path;
  };
  const Root& root_;
  std::vector<Open> stack_;
  std::filesystem::path file_;
  bool single_ = false;
  int single_dir_ = -1;  // the folder of a single-file start, owned
  std::string single_name_;
  int at_ = -1;
  const char* name_ = "";
};

// The next file of the walk, or null at its end. The path stays valid until the next call.
const std::filesystem::path* next_file(Walk& walk);

// For the near hint: the relative path names a real folder inside the root (no link,
// not .git, node_modules or the undo store).
bool folder_ok(const Root& root, std::string_view rel);
// The entry names of such a folder in byte order (no links, .git or node_modules);
// empty for a folder of more than 5000 entries.
std::vector<std::string> folder_names(const Root& root, std::string_view rel);

}  // namespace quor_runner::files
