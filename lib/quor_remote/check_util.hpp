#pragma once
// Helpers over a command's argument words, shared by this module's command checks
// (never-run, must-ask, external effects, system changes, the Windows rules, the
// protection plan). Private to quor_remote.
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/unicode.hpp"

namespace quor_remote::check_util {

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

inline bool has(const std::vector<std::string>& lowered, std::string_view word) {
  return std::find(lowered.begin(), lowered.end(), word) != lowered.end();
}

// Some lowered argument is one of the words.
template <std::size_t N>
bool has_any(const std::vector<std::string>& lowered, const std::array<std::string_view, N>& words) {
  return std::any_of(lowered.begin(), lowered.end(), [&](const std::string& a) { return one_of(a, words); });
}

inline bool has_any(const std::vector<std::string>& lowered, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return has(lowered, w); });
}

// `w` as sh text that reads back as the one word `w`.
inline std::string sh_quoted(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

inline bool is_operand(std::string_view arg) { return arg.empty() || arg.front() != '-'; }

inline bool is_cluster(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-'; }

// Some option cluster (as written) contains one of the letters.
inline bool cluster_has(const std::vector<std::string>& args, std::string_view letters) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return is_cluster(a) && a.find_first_of(letters, 1) != std::string::npos;
  });
}

inline std::vector<std::string> lowered_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(unicode::ascii_lower(a));
  return out;
}

inline std::vector<std::string> operands_of(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (is_operand(a)) out.push_back(a);
  return out;
}

inline std::string_view trim_chars(std::string_view text, std::string_view chars) {
  auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

// The first White_Space-separated word of the text, as written.
inline std::string_view first_word(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto step = unicode::next(text, start);
    if (!unicode::is_white_space(step.cp)) break;
    start += step.len;
  }
  std::size_t end = start;
  while (end < text.size()) {
    auto step = unicode::next(text, end);
    if (unicode::is_white_space(step.cp)) break;
    end += step.len;
  }
  return text.substr(start, end - start);
}

// A check's answer carrying one of its fixed reasons.
inline std::optional<std::string> reason(std::string_view text) { return std::string(text); }

}  // namespace quor_remote::check_util
