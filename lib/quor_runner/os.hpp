#pragma once
// Operating-system services of the runner: finding programs, the environment given
// to child processes, the application's directories and the display form of paths.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor_runner::os {

// The first absolute entry of the search path in which `name` is a regular file
// (links followed). No execute test, no suffix added; no PATH finds nothing.
std::optional<std::filesystem::path> which(std::string_view name);

// The (name, value) pairs for child processes: the process's own environment
// (entries that are not valid UTF-8 are left out of the list).
std::vector<std::pair<std::string, std::string>> env_vars();

// Valid UTF-8 unchanged; otherwise every invalid sequence replaced by U+FFFD.
std::string decode(std::string_view bytes);

// The data directory: QUOR_DATA_DIR, else XDG_DATA_HOME/quor, else
// HOME (or USERPROFILE, or ".")/.local/share/quor. Not created.
std::filesystem::path data_dir();

// The canonical path of the snapshot (undo) store: data_dir()/snapshot, canonical as
// far as it exists.
std::filesystem::path backup_dir();

// The path as text with invalid bytes replaced, backslashes turned into "/" and a
// leading "//?/" dropped (when the text is longer than 3 bytes).
std::string show_path(const std::filesystem::path& path);

}  // namespace quor_runner::os
