#pragma once
// Unicode facts for every module, from ICU: character properties, UTF-8 stepping and
// full case mapping. No module keeps tables of its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace quor_remote::unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One step of UTF-8 decoding at byte offset `at`. An ill-formed sequence yields
// U+FFFD and covers its maximal ill-formed part (at least one byte), as lossy
// decoding does everywhere in this system.
struct Step {
  char32_t cp;
  std::size_t len;
};
Step next(std::string_view text, std::size_t at);

// Lossy decode and encode.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t cp);
// Replaces ill-formed sequences by U+FFFD.
std::string lossy(std::string_view text);
bool valid_utf8(std::string_view text);

bool is_white_space(char32_t cp);   // White_Space property
bool is_alphabetic(char32_t cp);    // Alphabetic property
bool is_numeric(char32_t cp);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp);  // alphabetic or numeric
bool is_control(char32_t cp);       // general category Cc
bool is_lowercase(char32_t cp);     // Lowercase property
bool is_uppercase(char32_t cp);     // Uppercase property

// Full case mapping of the whole text (one character may become several; a final
// sigma lowers to U+03C2). Ill-formed input is decoded lossily first.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// ASCII-only mapping; every other byte is kept.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// ASCII-only tests of one byte (or code point), for readers of command texts, where
// only ASCII characters separate, quote or name things.
constexpr bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Every byte of `w` is an ASCII digit (true for an empty `w`).
constexpr bool digits_only(std::string_view w) {
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

// Removes White_Space characters from both ends.
std::string_view trim(std::string_view text);
// Removes White_Space characters from the end; the start stays as it is.
std::string_view trim_end(std::string_view text);

}  // namespace quor_remote::unicode
