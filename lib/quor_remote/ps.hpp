#pragma once
// The PowerShell reader of the command safety policy, and the shell command lines
// nested in a command (bash -c, cmd /c, powershell -Command, wsl, ...).
//
// parse() turns a PowerShell text into the policy's common reading: the commands found
// anywhere in it (groups, script blocks, sub-expressions, strings and nested shells
// included), the output redirection targets, the pipe links and the opaque mark for
// code that cannot be seen through. It never fails and runs nothing.
//
// simple() is the strict reading of the allow list: one plain command of plain words
// whose program is no path or script and, when it is a cmdlet or alias, a read-only one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/danger.hpp"

namespace quor_remote::ps {

// Nesting levels read (0 to kMaxDepth - 1); deeper code only marks the reading opaque.
inline constexpr std::size_t kMaxDepth = 5;

// One word of a statement.
struct Word {
  std::string text;     // after quote removal and escapes, with placeholders for code
  bool quoted = false;  // some part came from a string or here-string
  bool param = false;   // a parameter name ("-" and a letter), lower case
  bool literal = true;  // no variable, sub-expression, group, type or block went in
  bool code = false;    // a group, sub-expression, type literal or block went in
  bool block = false;   // a script block or hash literal went in
  bool filled = false;  // something was written to it

  friend bool operator==(const Word&, const Word&) = default;
};

// The reading of a PowerShell text, from depth 0.
danger::Parsed parse(std::string_view text);
// Reads `text` at `depth`, appending to `out` (nested command lines).
void parse_nested(std::string_view text, std::size_t depth, danger::Parsed& out);
// The tokenizer over characters; appends to `out`.
void parse_chars(std::u32string_view chars, std::size_t depth, danger::Parsed& out);

// Completes one statement: appends its command (if any) and answers its position.
// `call` is set when the statement began with "&" or dot-source, `piped` when it
// follows a single pipe.
std::optional<std::size_t> push_command(std::vector<Word> words, bool call, bool piped, std::size_t depth,
                                        danger::Parsed& out);

// The cmdlet name of a command word and the alias that was resolved (lower case),
// absent when the word is no alias. "curl.exe" stays the program curl.
struct Resolved {
  std::string name;
  std::optional<std::string> alias;

  friend bool operator==(const Resolved&, const Resolved&) = default;
};
Resolved resolve(std::string_view word);

// The known parameters of a cmdlet followed by the common parameters.
std::vector<std::string_view> param_candidates(std::string_view cmdlet);
// The names that start with `typed`, in list order.
std::vector<std::string_view> prefix_matches(const std::vector<std::string_view>& names, std::string_view typed);
// A parameter word completed to the one parameter of `cmdlet` it abbreviates, or the
// word unchanged (unknown cmdlet, no match, several matches, not a parameter).
std::string full_param(std::string_view cmdlet, std::string_view word);
// The argument texts of the words after the program word: parameter words completed.
std::vector<std::string> arg_texts(const std::vector<Word>& words, std::string_view cmdlet);

// "=", "+=", "-=", "*=", "/=", "%=" or "??=".
bool is_assignment(std::string_view word);
// Position of the bracket that closes the one opened just before `start`, skipping
// strings and backtick escapes; the text length when there is none.
std::size_t matching_close(std::u32string_view chars, std::size_t start, char32_t open, char32_t close);
// Walks the code of a hash literal or method argument list and reads every group and
// block in it one level deeper.
void parse_literal_code(std::u32string_view chars, std::size_t depth, danger::Parsed& out);
// The arguments of a .NET method call, split at top-level commas, quotes removed.
std::vector<std::string> method_args(std::u32string_view chars);

// The text split at every single space, empty pieces included.
std::vector<std::string> split_spaces(std::string_view text);

// The words of one plain read-only command, or the fixed reason why the text is not one.
std::expected<std::vector<std::string>, std::string> simple(std::string_view text);

// When the command (resolved name and argument texts) starts a shell with a command
// line, reads that line one level deeper with the reader of that shell and answers
// true; the caller then does not record the shell command itself.
bool nested_shell(std::string_view name, const std::vector<std::string>& args, std::size_t depth,
                  danger::Parsed& out);

// Standard base64 up to the first "="; absent on any other character.
std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text);
// Little-endian 16-bit units of an even number of bytes.
std::vector<std::uint16_t> utf16_units(const std::vector<std::uint8_t>& bytes);
// UTF-16LE bytes as UTF-8 text; absent for an odd length or an unpaired surrogate.
std::optional<std::string> utf16le_text(const std::vector<std::uint8_t>& bytes);

}  // namespace quor_remote::ps
