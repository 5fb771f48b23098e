#pragma once
// Text changes of the edit tool and the per-file lock of writes and edits.
//
// apply() replaces an old string by a new one in a file's text. Agents copy the old
// string from what they read earlier, and the copy is often not byte-exact (line
// endings, typographic quotes, blanks at line ends, indentation), so the search runs
// in grades from exact to tolerant and the first grade that finds anything decides.
// The replaced region keeps the file's line endings line by line.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/mode.hpp"

namespace quor_remote::edit {

// The labels of the grades, sent back to the agent as they stand.
inline constexpr std::string_view kExact = "정확히 맞춤";
inline constexpr std::string_view kShapes = "따옴표·대시·공백 모양을 무시하고 맞춤";
inline constexpr std::string_view kLineEnds = "줄 끝 공백을 무시하고 맞춤";
inline constexpr std::string_view kIndent = "들여쓰기 차이를 무시하고 맞춤";
inline constexpr std::string_view kEndingsOnly = "줄 끝만 바꿈";

struct Applied {
  std::string text;      // the whole new text of the file
  std::string_view how;  // one of the five labels above
  std::uint64_t count = 0;

  friend bool operator==(const Applied&, const Applied&) = default;
};

// One line of a text as the line grades see it.
struct Line {
  std::string_view text;        // up to, not including, the "\n" ("\r" before it included)
  std::size_t start = 0;        // offset of the first byte
  std::size_t end = 0;          // just after the "\n", or the text's length
  std::size_t content_end = 0;  // before the "\n", one less when a "\r" stands before it
  bool newline = false;

  friend bool operator==(const Line&, const Line&) = default;
};

// The lines of a text from its first byte on; no empty line after a final "\n", none
// at all for an empty text.
std::vector<Line> lines(std::string_view text);

// Appends `text` to `out` with typographic spaces, dashes and quotes turned into
// their ASCII forms; everything else (ill-formed bytes too) is copied unchanged.
void push_plain_shapes(std::string_view text, std::string& out);

// Replaces `old` by `replacement` in `text` (every occurrence when `all`), or gives
// the Korean message for the agent. Pure and deterministic.
std::expected<Applied, std::string> apply(std::string_view text, std::string_view old, std::string_view replacement,
                                          bool all);

// Holds one file for a write or an edit, process-wide: a second acquire of the same
// key waits until the first holder goes away. The key is the file's final path.
class PathLock {
 public:
  static PathLock acquire(std::string key);
  ~PathLock();
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&&) = delete;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  const std::string& key() const { return key_; }

 private:
  explicit PathLock(std::string key) : key_(std::move(key)) {}
  std::string key_;
  bool held_ = true;
};

// Whether a write or edit of `path` needs the user's approval under `mode`: always
// in "ask"; in "allowlist" only for the agent instruction files AGENTS.md and
// CLAUDE.md.
bool needs_approval(Mode mode, std::string_view path);

}  // namespace quor_remote::edit
