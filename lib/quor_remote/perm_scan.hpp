#pragma once
// Splitting a command line into the simple commands that the folder's permission
// rules judge one by one. The scan only splits; a line whose structure cannot be
// split safely gives a short reason code instead, and the rules decide what that
// means. sh has its own structure scanner here; PowerShell and cmd lines go through
// the policy's readers of those shells.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/mode.hpp"

namespace quor_remote::perm {

// One simple command as the rules see it.
struct Cmd {
  std::string text;                       // as written, from the command word to its end, trimmed
  std::vector<std::string> words;         // command word and arguments, quotes removed
  std::vector<std::string> alternatives;  // other spellings the rules may match (never for sh)

  friend bool operator==(const Cmd&, const Cmd&) = default;
};

// One word of the sh scanner.
struct Word {
  std::string text;        // quotes and escapes resolved; substitutions stay as written
  std::size_t start = 0;   // byte offset of its first character (a quote included)
  bool expanded = false;   // something only known when the line runs went in (a
                           // parameter, substitution, glob or brace expansion)

  friend bool operator==(const Word&, const Word&) = default;
};

// The reason codes of a failed scan.
inline constexpr std::string_view kUnterminatedQuote = "unterminated-quote";
inline constexpr std::string_view kUnterminatedEscape = "unterminated-escape";
inline constexpr std::string_view kHeredoc = "heredoc";
inline constexpr std::string_view kInvalidRedirect = "invalid-redirect";
inline constexpr std::string_view kInvalidStructure = "invalid-structure";
inline constexpr std::string_view kCompoundCommand = "compound-command";
inline constexpr std::string_view kDynamicExecution = "dynamic-execution";

// Substitutions nested deeper than this are not split.
inline constexpr std::size_t kMaxScanDepth = 8;

// The simple commands of a command line in the given shell, or a reason code.
std::expected<std::vector<Cmd>, std::string_view> scan(std::string_view line, Shell shell);

// The sh scanner: appends the simple commands of `text` (substitutions first) to
// `out`. `depth` is 0 at the top.
std::expected<void, std::string_view> scan_sh(std::string_view text, std::size_t depth, std::vector<Cmd>& out);

// Completes one simple command of `text`: drops shell keywords and leading
// assignments, refuses compound and dynamic forms, and appends the command, if any.
std::expected<void, std::string_view> finish_simple(std::string_view text, const std::vector<Word>& words,
                                                    std::size_t end, bool target_pending, std::vector<Cmd>& out);

// The index of the parenthesis that closes an arithmetic expansion, reading from
// `start`, the index just after its "$("; none when the text ends first.
std::optional<std::size_t> arith_close(std::u32string_view chars, std::size_t start);

// A builtin that only changes the shell's own state ("cd", "export", "local", ...):
// no command to the rules.
bool state_only(std::string_view name);

// One command of the PowerShell or cmd reader as a rule target: none for a .NET type
// literal used as a command.
std::optional<Cmd> cmd_from_parsed(const danger::Cmd& cmd);

}  // namespace quor_remote::perm
