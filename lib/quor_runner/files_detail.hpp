#pragma once
// Shared by the .cpp files of the file-tool root.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/reply.hpp"
#include "quor_snapshot/fsutil.hpp"

namespace quor_runner::files::detail {

inline constexpr std::string_view kUndoStore = "Quor 의 되돌리기 보관 폴더는 읽거나 쓰지 않습니다";

inline std::unexpected<quor_remote::Reply> err(quor_remote::ErrCode code, std::string_view message) {
  return std::unexpected<quor_remote::Reply>(quor_remote::Reply::Err{code, std::string(message)});
}
inline quor_remote::Reply err_reply(quor_remote::ErrCode code, std::string_view message) {
  return quor_remote::Reply::Err{code, std::string(message)};
}

enum class Utf8 { valid, cut_at_end, invalid };
// UTF-8 well-formedness (shortest forms, no surrogates, at most U+10FFFF), telling a
// sequence cut short by the end of the bytes from a broken one.
Utf8 check_utf8(std::string_view bytes);
// All bytes decoded as EUC-KR (the WHATWG decoder); none on a malformed or unmapped
// sequence. Sets `*hangul` when a Hangul syllable was met.
std::optional<std::string> euc_kr_decode(std::string_view bytes, bool* hangul = nullptr);

// The part of a path below the root, as native text: the walks build every path by
// joining names to a start that lies inside the root.
inline std::string_view below(const std::filesystem::path& file, const std::filesystem::path& root) {
  std::string_view f = file.native(), r = root.native();
  if (f.size() <= r.size()) return {};
  return f.substr(r.ends_with('/') ? r.size() : r.size() + 1);
}

// `path` is `base` or lies below it, compared component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base);
// The tool path trimmed of white space, backslashes as "/".
std::string tool_text(std::string_view tool_path);
// The part of a tool path text below the folder's display form `shown`: empty for the
// folder itself, none when the text names no place under it.
std::optional<std::string_view> under_shown(std::string_view text, std::string_view shown);
// Only plain names and "." (no "..", no root).
bool plain_parts(std::string_view rel);
// Display form of `abs` relative to `base`; empty for `base` itself.
std::string rel_show(const std::filesystem::path& abs, const std::filesystem::path& base);

// `target` (the canonical `root` joined with plain names) opened from the folder's
// own descriptor without following a link anywhere on the way (openat2 beneath the
// folder where the kernel has it, else one component at a time), so a component
// swapped for a link after the path was checked fails the open (ELOOP, ENOTDIR;
// EXDEV for a way out) instead of leading out of the folder. `root` itself gives the
// folder's descriptor. Every read and walk of the file tools opens through this.
std::expected<quor_snapshot::fsutil::Fd, int> open_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& target, int flags);
// The folder `dir` opened as open_below does. With `create`, a missing component is
// made with mode 0777 under the umask before it is opened. The system error on failure.
std::expected<quor_snapshot::fsutil::Fd, int> open_dir(const std::filesystem::path& root,
                                                       const std::filesystem::path& dir, bool create);
// The entries of an open folder but "." and "..", unsorted; none when it cannot be
// listed, and none too when it holds more than `max`. The descriptor stays open and
// owned by the caller.
std::optional<std::vector<quor_snapshot::fsutil::DirEntry>> list_at(int dir, std::size_t max = SIZE_MAX);
// An error of open_dir that means a link or a non-folder stood where the checked path
// had a folder: something swapped it.
inline bool swapped(int e) { return e == ELOOP || e == ENOTDIR || e == EXDEV; }

}  // namespace quor_runner::files::detail

namespace quor_runner::files::detail {

// Calls fn(number, line) for each line of the text (split at "\n", a "\r" before it
// dropped, no empty last line after a final "\n"), numbered from 1, until fn returns
// false.
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  std::size_t at = 0;
  std::uint64_t number = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(at);
      at = text.size();
    } else {
      line = text.substr(at, end - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      at = end + 1;
    }
    if (!fn(++number, line)) return;
  }
}

}  // namespace quor_runner::files::detail
