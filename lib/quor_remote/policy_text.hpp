#pragma once
// Small text operations that the command policy's checks cut command words with.
// The sh keyword and white-space helpers live with the sh reader (danger.hpp).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"

namespace quor_remote {

// Walk over the plain words of a text: pieces between White_Space characters with
// every `"` and `'` removed; pieces left empty are skipped.
struct PlainWords {
  std::string_view text;
  std::size_t at = 0;  // byte position of the next piece
};
std::optional<std::string> plain_words_step(PlainWords& walk);
std::vector<std::string> plain_words(std::string_view text);

// The text without its `"` and `'` characters.
std::string strip_quotes(std::string_view text);

// A path's parts after lexical normalisation: parts split at any of `separators`,
// empty and "." parts dropped, each ".." taking away the part kept before it.
// `climbs` counts the ".." parts that had nothing before them to take away
// ("a/../../b" climbs once to "b"; "//dev/./sda" gives "dev", "sda").
struct PathParts {
  std::size_t climbs = 0;
  std::vector<std::string_view> parts;
};
PathParts lexical_parts(std::string_view path, std::string_view separators);

// The shell expansion at the start of a word written as "${NAME<op>WORD}...", with
// the spellings it may stand for: "${name}" followed by the rest (NAME's own value,
// or for %, # and the like a part of it) and, for the default and alternative forms
// (-, :-, =, :=, +, :+), WORD followed by the rest. NAME is ASCII-lower-cased. Empty
// when the word does not begin with such an expansion, or it has no operator.
std::vector<std::string> expansion_spellings(std::string_view word);

}  // namespace quor_remote

namespace quor_remote::protect {

// Walk over the commands of several sh texts, each read on its own at depth 0;
// only commands are kept (targets and the opaque mark are dropped), and commands
// named "for" are passed over.
struct ShCommands {
  std::vector<std::string> texts = {};
  std::size_t next_text = 0;
  std::vector<danger::Cmd> current = {};
  std::size_t next_cmd = 0;
};
std::optional<danger::Cmd> sh_commands_step(ShCommands& walk);
std::vector<danger::Cmd> sh_commands(std::vector<std::string> texts);

// The leading run of ASCII letters, digits and "_" ("app_1.service" -> "app_1").
std::string word_prefix(std::string_view text);

// Only the ASCII letters, digits, "_" and "-" of the text ("My Project_2-x!" ->
// "MyProject_2-x").
std::string name_chars(std::string_view text);

}  // namespace quor_remote::protect

namespace quor_remote {

// The same operations under the names other parts of the policy know them by.
inline std::string ident_prefix(std::string_view text) { return protect::word_prefix(text); }
inline std::string project_name_chars(std::string_view text) { return protect::name_chars(text); }

}  // namespace quor_remote
