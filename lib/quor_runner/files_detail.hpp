#pragma once
// Shared by the .cpp files of the file-tool root.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quor_remote/reply.hpp"

namespace quor_runner::files::detail {

inline constexpr std::string_view kUndoStore = "Quor 의 되돌리기 보관 폴더는 읽거나 쓰지 않습니다";

inline std::unexpected<quor_remote::Reply> err(quor_remote::ErrCode code, std::string_view message) {
  return std::unexpected<quor_remote::Reply>(quor_remote::Reply::Err{code, std::string(message)});
}
inline quor_remote::Reply err_reply(quor_remote::ErrCode code, std::string_view message) {
  return quor_remote::Reply::Err{code, std::string(message)};
}

// `path` is `base` or lies below it, compared component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base);
// The tool path trimmed of white space, backslashes as "/".
std::string tool_text(std::string_view tool_path);
// Only plain names and "." (no "..", no root).
bool plain_parts(std::string_view rel);
// Display form of `abs` relative to `base`; empty for `base` itself.
std::string rel_show(const std::filesystem::path& abs, const std::filesystem::path& base);

}  // namespace quor_runner::files::detail
