#pragma once
// The file-tool root of an attached folder: turns the paths an agent writes into
// paths inside the folder, or refuses them with an "err" reply.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quor_remote/error.hpp"
#include "quor_remote/reply.hpp"

namespace quor_runner::files {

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
};

}  // namespace quor_runner::files
