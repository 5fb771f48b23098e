#pragma once
// Name tests for secrets: which paths name files that may hold secrets, which of
// them are shown only masked, which lie inside a git directory, which are
// configuration files, and which environment variables hold secrets.
//
// They look at the text alone (no file system, no state, no allocation), so a path
// is judged the same whether or not it exists, and they are cheap enough to run on
// every file of a large folder walk. Paths may use "/" or "\" as separator.
#include <string_view>

namespace quor_remote {

// The path names a file that may hold secrets (keys, credentials, environment files,
// cloud and cluster configuration, password stores), lies in a directory that holds
// them, or lies inside a ".git" directory.
bool secret_path(std::string_view path);

// The file is shown only in masked form: a secret path outside ".git" whose
// extension is not that of a source-code file.
bool masked_secret(std::string_view path);

// The path is, or lies inside, a ".git" directory.
bool git_path(std::string_view path);

// The file name has a configuration-file extension (".yml", ".json", ".ini", ...).
bool config_file(std::string_view path);

// An environment variable of this name holds a secret; commands the runner starts
// do not inherit it.
bool secret_env_name(std::string_view name);

}  // namespace quor_remote
