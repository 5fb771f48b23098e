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
