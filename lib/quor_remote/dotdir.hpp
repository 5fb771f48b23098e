#pragma once
// The front matter of agent Markdown files (instructions, commands, skills): a block
// of "key: value" lines between two "---" lines at the very top, and the test for
// the lines near a file's top that the dot-folder scan shows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor_remote::dotdir {

struct Front {
  std::vector<std::pair<std::string, std::string>> fields{};  // in file order; repeated keys repeat
  std::string body{};                                         // the text after the closing "---" line

  friend bool operator==(const Front&, const Front&) = default;
};

// A "---" line, or a line that starts with one of the head keys followed by ":".
bool head_line(std::string_view line);

// The front matter of a text, or none when it has no opening line, no line break
// after it, or no closing line.
std::optional<Front> front(std::string_view text);

// The text trimmed and, when wrapped in double quotes (with \n, \t and \x escapes) or
// apostrophes (with '' for one), without them.
std::string unquote(std::string_view text);

// The smallest count of leading white-space bytes among the lines that are not blank,
// starting from `width`.
std::size_t min_indent(const std::vector<std::string_view>& lines, std::size_t width);

}  // namespace quor_remote::dotdir
