#pragma once
// Line diff of two file contents, the added and deleted line counts, and the
// unified patch text that copy-mode snapshot queries show. Everything here is pure:
// byte strings in, new values out, no files touched.
//
// A line is a byte string ending with its line feed, except perhaps the last line
// of a content. Lines are compared byte for byte, line feed included.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor_snapshot::diff {

// Most Delete and Insert steps the search looks for between the common prefix and
// suffix; past it the middle counts as wholly deleted and inserted.
inline constexpr std::size_t kEditCap = 3000;
// Unchanged lines shown before and after each change in a patch.
inline constexpr std::size_t kContext = 3;

// One step of an edit script: the next old and new lines are the same line, the
// next old line is removed, or the next new line is added.
enum class Op { Equal, Delete, Insert };

// The content cut after every line feed; views into `content`. A final line feed
// gives no empty last line, and the empty content gives no lines.
std::vector<std::string_view> lines(std::string_view content);

// An edit script turning `old_lines` into `new_lines`: minimal when one with at most
// kEditCap edits exists in the part between the common prefix and suffix.
std::vector<Op> ops(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines);

// (additions, deletions): the Insert and Delete steps of the script between the two
// contents.
std::pair<std::uint64_t, std::uint64_t> counts(std::string_view old_bytes, std::string_view new_bytes);

// The unified patch of one file, "diff --git" header first, with three lines of
// context around each change. Identical contents give the header alone. Lines are
// shown through local::readable, so the text is for display: a line that is not
// UTF-8 is shown decoded, not as its bytes.
std::string render(std::string_view path, std::string_view old_bytes, std::string_view new_bytes);

}  // namespace quor_snapshot::diff

namespace quor_snapshot::local {

// Bytes as text for display: UTF-8 as it is; else EUC-KR (the WHATWG decoder) when
// the bytes decode without error; else UTF-8 with U+FFFD for every bad sequence.
std::string readable(std::string_view bytes);

}  // namespace quor_snapshot::local
