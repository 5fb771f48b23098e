#pragma once
// The form in which every rule of the command safety policy sees a command: simple
// commands with their words, output targets, pipes, and whether the structure is
// only partly known. Also the POSIX sh reader that makes this form, the strict
// splitter of plain commands used by the allow list, and the program-name key of
// every name table of the policy.
//
// The readers of a sh text and the rules each serves:
//  - danger::parse (here): the whole reading, words and structure, with what
//    launchers, wrappers, options, editors, debuggers and program code run. With what
//    the protection plan follows beyond it, it makes the one reading of what a text
//    runs (danger::runs_of in forbidden.hpp), made once per decision: the never-run,
//    must-ask and system-change rules judge it, and the protection plan's readers of
//    docker and launchers read its commands.
//  - unwrapped_commands (invocation.hpp): one program call a segment, wrappers passed
//    over but sudo, doas and su kept as programs. The administrator rows of the
//    system-change table and the script-file test (system_change.hpp).
//  - perm::scan (perm_scan.hpp): the simple commands the folder's permission rules
//    match one by one, or a reason why the line cannot be split.
//  - read_sh (protect_detail.hpp): danger::parse without what eval and aliases hand
//    on, for the protection plan, which follows those where they run.
//  - the cutter in stop_words (count_names, cut_stop, guarded_count, cut_guarded):
//    every stop name and guarded program's name, at every place a program could cut
//    a word, so that a name the other readers did not place or read as data is known
//    as unknown (the plan's check and runs_unreadable in forbidden.hpp).
//  - handed::prepare (handed.hpp): comments, here-documents, here-strings and printed
//    text taken out, with what a shell or a program runs of them, for the never-run
//    rules and the protection plan.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/mode.hpp"

namespace quor_remote::danger {

struct Cmd {
  std::string name;                  // in the form of program_name()
  std::vector<std::string> args;     // words after the program word, as read
  std::string word;                  // program word as written (Windows readers only)
  std::optional<std::string> alias;  // PowerShell alias as written, when one was replaced
  bool via_xargs = false;            // started by xargs/parallel, or fed by a pipe (Windows)
  // Read from what eval, an alias value, find -exec, tmux or a package runner hands on
  // to run: the protection plan follows those where they run and leaves these out.
  bool handed = false;

  friend bool operator==(const Cmd&, const Cmd&) = default;
};

struct Parsed {
  std::vector<Cmd> cmds;
  std::vector<std::string> targets;                      // output redirection words
  std::vector<std::pair<std::size_t, std::size_t>> pipes;  // (writer, reader) positions in cmds
  bool opaque = false;

  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// What a command substitution or backquoted command leaves in its word.
inline constexpr std::string_view kPlaceholder = "$(\u2026)";

// What a process substitution ("<(…)" or ">(…)") leaves in its word: the name of a
// file through which the command's output or input passes.
inline constexpr std::string_view kProcessPlaceholder = "<(\u2026)";

// Nesting levels the sh reader goes into (0 to kMaxDepth - 1); deeper text only
// marks the reading opaque.
inline constexpr std::size_t kMaxDepth = 5;

// The part after the last "/" or "\", ASCII-lower-cased, a final ".exe", ".com",
// ".bat" or ".cmd" removed ("/usr/bin/RM" -> "rm", "Tool.Exe" -> "tool",
// "FORMAT.COM" -> "format", "dir/" -> "", ".EXE" -> "").
std::string program_name(std::string_view word);

// The sh reader: appends the simple commands, output targets and the opaque mark of
// a POSIX sh text to `result`. Never fails. Callers start at depth 0 into an empty
// result; substitutions, process substitutions and `sh -c` scripts are read one
// level deeper.
void parse(std::string_view text, std::size_t depth, Parsed& result);

// Completes one simple command from the words the reader collected: drops shell
// keywords, passes over assignments and wrapper programs, reads the script of a
// shell started with -c, and records the rest (if anything) in `result`. What a
// launcher starts (find -exec, tmux new, git's aliases and editors, make --eval, npx,
// uv run, the shell text of GIT_EDITOR, PAGER...) is read one level deeper besides it.
void push_command(std::vector<std::string> words, std::size_t depth, Parsed& result);

// When the words after a sh-family shell hold an option cluster with "c" ("-c",
// "-ec", ...) and, after the options that follow it ("--", "-x", "-o pipefail"), a
// script word, reads that word as a script one level deeper and answers true; the
// shell command itself is then not recorded. With `shell` "fish" its --command and
// -C/--init-command forms count too.
bool read_c_script(const std::vector<std::string>& args, std::size_t depth, Parsed& result,
                   std::string_view shell = {});

// The text of a "$(" or "<(" substitution whose body begins at `start`, and the
// position after its closing parenthesis (the end when it has none).
std::pair<std::u32string, std::size_t> inner_text(std::u32string_view chars, std::size_t start);

// A shell whose -c takes a script in sh syntax (close enough for reading its
// commands): sh, bash, dash, zsh, fish, csh...
bool shell_program(std::string_view name);

// The position of the closing quote of an ANSI-C quoted text ($'…') whose body
// begins at `start` (a backslash escapes the character after it), or the text's end.
std::size_t ansi_c_end(std::string_view text, std::size_t start);

// The body of an ANSI-C quoted text with its backslash escapes decoded as bash
// decodes them ("\x6bill" -> "kill"); what is no Unicode scalar value, and a single
// byte above ASCII, becomes U+FFFD.
std::string ansi_c_text(std::string_view body);

// The words without the shell keywords "!", "{", "}", "do", "fi", "then", "else" and
// "done" (exact, case-sensitive), order kept.
std::vector<std::string> drop_sh_keywords(std::vector<std::string> words);

// The text without any White_Space character.
std::string strip_white_space(std::string_view text);

}  // namespace quor_remote::danger

namespace quor_remote {

// The reading of a command text in the runner's shell dialect: the sh reader for
// sh, the PowerShell and cmd.exe readers for the Windows shells.
danger::Parsed parsed(std::string_view text, Shell shell);

// The words of one plain command (words and quotes only), or the fixed Korean
// reason why the text is not one.
std::expected<std::vector<std::string>, std::string> split_simple(std::string_view text, Shell shell);

}  // namespace quor_remote
