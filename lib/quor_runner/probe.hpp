#pragma once
// What a runner tells the server about the computer and the attached folder when it
// registers: the host, the platform, the tools found, the folder's git and Subversion
// facts (cleaned of user names and local paths), the version and what it can do.
#include <filesystem>
#include <optional>
#include <string>

#include "quor_remote/runner_info.hpp"
#include "quor_runner/files.hpp"

namespace quor_runner::probe {

// The registration record of the folder. `host` is used when it holds anything but
// white space, else the computer's name. Never fails: what cannot be found is absent.
quor_remote::RunnerInfo probe(const files::Root& root, const std::optional<std::string>& host = std::nullopt);

// The git facts of the folder; none without git or outside a work tree.
std::optional<quor_remote::GitInfo> git_info(const std::filesystem::path& folder);

}  // namespace quor_runner::probe
