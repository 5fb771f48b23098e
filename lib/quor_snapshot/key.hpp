#pragma once
#include <filesystem>
#include <string>

namespace quor_snapshot {

// The 20-character name part of a folder's store: the first 10 bytes of the SHA-256
// of the path's text (invalid UTF-8 replaced), in lowercase hex.
std::string key(const std::filesystem::path& path);

}  // namespace quor_snapshot
