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

PathParts lexical_parts(std::string_view path, std::string_view separators) {
  PathParts out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto sep = path.find_first_of(separators, start);
    std::string_view part = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (part == "..") {
      if (out.parts.empty()) ++out.climbs;
      else out.parts.pop_back();
    } else if (!part.empty() && part != ".") {
      out.parts.push_back(part);
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

std::vector<std::string> expansion_spellings(std::string_view word) {
  if (!word.starts_with("${")) return {};
  // The closing brace, counting nested "${".
  std::size_t depth = 0, close = std::string_view::npos;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '{') ++depth;
    if (word[i] == '}' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return {};
  std::string_view inside = word.substr(2, close - 2);
  std::string_view rest = word.substr(close + 1);
  std::size_t n = 0;
  while (n < inside.size() && ascii_word_char(inside[n])) ++n;
  if (n == 0 || n == inside.size()) return {};
  std::string own = "${" + unicode::ascii_lower(inside.substr(0, n)) + "}" + std::string(rest);
  std::string_view op = inside.substr(n);
  bool colon = op.front() == ':' && op.size() > 1;
  char kind = colon ? op[1] : op.front();
  std::string_view value = op.substr(colon ? 2 : 1);
  std::string other = std::string(value) + std::string(rest);
  switch (kind) {
    case '-': case '=':
      return {own, other};
    case '+':
      return {other};
    default:  // ?, %, #, /, ^, ",", :offset — the variable's value or a part of it
      return {own};
  }
}

std::optional<std::string> plain_words_step(PlainWords& walk) {
  const std::string_view text = walk.text;
  // The character at `i` and its length; an ASCII byte is its own.
  auto step = [&text](std::size_t i) {
    auto byte = static_cast<unsigned char>(text[i]);
    return byte < 0x80 ? unicode::Step{byte, 1} : unicode::next(text, i);
  };
  while (walk.at < text.size()) {
    // Pass over white space, then take the piece up to the next.
    std::size_t i = walk.at;
    while (i < text.size()) {
      auto st = step(i);
      if (!white(st.cp)) break;
      i += st.len;
    }
    std::size_t start = i;
    while (i < text.size()) {
      auto st = step(i);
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
  std::string out(text);
  std::erase_if(out, [](char c) { return c == '"' || c == '\''; });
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
