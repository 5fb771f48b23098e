// Text helpers of the command policy.
#include "quor_remote/policy_text.hpp"

#include <string>
#include <utility>

#include "quor_remote/unicode.hpp"

namespace quor_remote {
namespace {

// White_Space; ASCII, the common case, without asking ICU.
bool white(char32_t c) {
  if (c < 0x80) return (c >= 9 && c <= 13) || c == ' ';
  return unicode::is_white_space(c);
}

bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<std::string> plain_words_step(PlainWords& walk) {
  const std::string_view text = walk.text;
  while (walk.at < text.size()) {
    // Pass over white space, then take the piece up to the next.
    std::size_t i = walk.at;
    while (i < text.size()) {
      auto st = unicode::next(text, i);
      if (!white(st.cp)) break;
      i += st.len;
    }
    std::size_t start = i;
    while (i < text.size()) {
      auto st = unicode::next(text, i);
      if (white(st.cp)) break;
      i += st.len;
    }
    walk.at = i;
    std::string piece = strip_quotes(text.substr(start, i - start));
    if (!piece.empty()) return piece;
  }
  return std::nullopt;
}

std::vector<std::string> plain_words(std::string_view text) {
  std::vector<std::string> out;
  PlainWords walk{text};
  while (auto w = plain_words_step(walk)) out.push_back(std::move(*w));
  return out;
}

std::string strip_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '"' && c != '\'') out += c;
  return out;
}

}  // namespace quor_remote

namespace quor_remote::protect {

std::optional<danger::Cmd> sh_commands_step(ShCommands& walk) {
  while (true) {
    while (walk.next_cmd < walk.current.size()) {
      danger::Cmd& cmd = walk.current[walk.next_cmd++];
      if (cmd.name != "for") return std::move(cmd);
    }
    if (walk.next_text >= walk.texts.size()) return std::nullopt;
    danger::Parsed reading;
    danger::parse(walk.texts[walk.next_text++], 0, reading);
    walk.current = std::move(reading.cmds);
    walk.next_cmd = 0;
  }
}

std::vector<danger::Cmd> sh_commands(std::vector<std::string> texts) {
  std::vector<danger::Cmd> out;
  ShCommands walk{std::move(texts)};
  while (auto cmd = sh_commands_step(walk)) out.push_back(std::move(*cmd));
  return out;
}

std::string word_prefix(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ascii_word_char(text[n])) ++n;
  return std::string(text.substr(0, n));
}

std::string name_chars(std::string_view text) {
  std::string out;
  for (char c : text)
    if (ascii_word_char(c) || c == '-') out += c;
  return out;
}

}  // namespace quor_remote::protect
