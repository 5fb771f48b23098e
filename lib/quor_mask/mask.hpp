#pragma once
// Secret masking: every text that leaves the computer passes through `mask`, and files
// that are secret as a whole are shown through `secret_view` instead of their contents.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quor_mask {

// The masked copy of a text, the kinds of secrets replaced (each once, in the order the
// rules first replaced something: a sub-list of private_key, bearer, url_password,
// secret, aws_key, token, high_entropy) and the number of replacements.
struct Masked {
  std::string text;
  std::vector<std::string> kinds;
  std::size_t count = 0;

  friend bool operator==(const Masked&, const Masked&) = default;
};

// Replaces values that look like secrets by "[MASKED:<kind>]" markers. Pure, never
// fails, linear in the length of the text. Ill-formed UTF-8 is decoded lossily first
// (U+FFFD), so the result is always valid UTF-8.
Masked mask(std::string_view text);

// What to show of a file that is secret as a whole: a one-line note for binary or
// undecodable content, else the content with every value replaced by "[MASKED:secret]"
// and its shape (keys, sections, comments, PEM boundaries, JSON keys, XML names) kept.
std::string secret_view(std::string_view name, std::string_view content);

// The text masked line by line (PEM block lines when it holds a PEM begin boundary),
// keeping every line ending as it was.
std::string secret_lines(std::string_view text);

}  // namespace quor_mask
