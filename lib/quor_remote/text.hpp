#pragma once
// Small pure text operations that every module shares: making outside text safe to
// show, joining decomposed Hangul, and telling images and PDFs by their first bytes.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quor_remote {

// Every control, format and invisible character that could hide or reorder what the
// user reads is replaced by a visible escape "\u{XXXX}" (upper-case hexadecimal, at
// least four digits); tab and line feed pass through, nothing is dropped. Ill-formed
// UTF-8 is shown as U+FFFD.
std::string visible(std::string_view text);
// Whether `visible` escapes the character (tab and line feed never).
bool hidden_char(char32_t cp);

// The pattern with each "{}" replaced by the next argument, in order; surplus "{}"
// stay as they are.
std::string fill_list(std::string_view pattern, std::initializer_list<std::string_view> args);

namespace detail {
inline std::string_view piece(std::string_view text) { return text; }
template <class N>
  requires std::is_arithmetic_v<N>
std::string piece(N number) {
  return std::to_string(number);
}
}  // namespace detail

// The same with texts and whole numbers as arguments.
template <class... A>
std::string fill(std::string_view pattern, const A&... args) {
  return fill_list(pattern, {std::string_view(detail::piece(args))...});
}

// Joins conjoining Hangul letters into syllables: leading consonant + vowel, and a
// syllable without final consonant + trailing consonant. Everything else is copied.
// Ill-formed UTF-8 becomes U+FFFD.
std::string compose_hangul(std::string_view text);

// True when the first bytes of a file start with a PNG, JPEG, GIF, WebP or PDF
// signature. Fewer bytes than a signature never match it.
bool media_head(std::string_view head);

// The number of lines of a text as the activity lines count them: line feeds, plus
// one for a last line without one ("" 0, "a" 1, "a\n" 1, "a\nb" 2).
std::uint64_t count_lines(std::string_view text);

// The text cut at every `sep`, empty pieces kept: n separators give n + 1 pieces
// ("a,,b" -> "a", "", "b"; "" -> "").
std::vector<std::string> split_at(std::string_view text, char sep);

}  // namespace quor_remote
