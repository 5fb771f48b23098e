#pragma once
// The dot-folder scan: which agent dot folders (.quor, .claude, ...) an attached
// folder holds, their Markdown files and the front-matter lines near each file's top,
// as tab-separated lines ("T", "F" and "H"), masked.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quor_runner::dotdir {

inline constexpr std::array<std::string_view, 5> kDotFolders = {".quor", ".claude", ".opencode", ".agents", ".codex"};

// Never fails: what cannot be read contributes fewer lines.
std::vector<std::string> scan_lines(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                    std::uint64_t max);

}  // namespace quor_runner::dotdir
