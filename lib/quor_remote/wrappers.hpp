#pragma once
// Wrapper programs: programs that run the command written in their own arguments
// (nohup, timeout, sudo, flock, setsid, busybox, watch, su -c, ...). Both sh readers
// of the command policy pass over them to find the program that really runs; this is
// where each wrapper's options, option values and operands are known, so that a
// value such as the KILL of `timeout -s KILL 5 rm -rf ~` is never taken for the
// program.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_remote::wrappers {

// Where reading goes on after a wrapper word.
struct Skip {
  // The position of the next word to examine: the wrapped program (or another
  // wrapper, an assignment...). For a wrapper that hands a script to a shell, the
  // position of the script's first word.
  std::size_t next = 0;
  // The script that the wrapper hands to a shell (flock FILE -c CMD, su -c CMD, the
  // joined words of watch CMD, parallel's command with its inputs appended...), to
  // be read as sh text instead of the words.
  std::optional<std::string> script;
  // The script's commands are handed arguments at run time (parallel's inputs).
  bool fed = false;
};

// What the wrapper named `name` (a program_name) at position `k` of `words` runs,
// or nothing when `name` is no wrapper, or this use of it runs no command of its
// own words (`su` without -c, `script` without -c). `light` leaves out the wrappers
// that the light program-call reader keeps as programs of their own (sudo, doas,
// su, pkexec and the xargs family, which other rules judge by name).
std::optional<Skip> skip(std::string_view name, const std::vector<std::string>& words, std::size_t k,
                         bool light = false);

// Whether `name` is a wrapper program (of the light reader, with `light`).
bool is_wrapper(std::string_view name, bool light = false);

// Whether `name` starts the command after it with arguments completed at run time
// (xargs, parallel).
bool feeds_arguments(std::string_view name);

// One option of GNU parallel as parallel reads it: its first name ("arg-file" for
// "--argf" or "-a"), and its value when it took one.
struct ParallelOption {
  std::string name;
  std::optional<std::string> value;
};

// The options that GNU parallel reads from words[k + 1 ...] (words[k] is the program
// word), the way Perl's Getopt::Long reads them for it: short options in clusters,
// long ones in any case and abbreviated to uniqueness, values that may or must
// follow. `next` is the position of the first word after the options (the command);
// `unknown` is set when a word is no option parallel knows.
struct ParallelOptions {
  std::vector<ParallelOption> options;
  std::size_t next = 0;
  bool unknown = false;
};
ParallelOptions parallel_options(const std::vector<std::string>& words, std::size_t k);

// Whether `w` is one of GNU parallel's input separators (":::", ":::+", "::::",
// "::::+"): the words after it, or the files named after it, are its inputs.
bool parallel_separator(std::string_view w);

// ---- Launchers: programs that run commands of their own words or environment besides
// what they do themselves.

// What a launcher starts: shell texts (tmux new 'CMD', git -c alias.x='!CMD', the
// recipes of make --eval) and commands given as words (find -exec CMD ;, npx CMD).
struct Launched {
  std::vector<std::string> scripts;
  std::vector<std::vector<std::string>> commands;
  // Some of it is not known: words a substitution makes, text nested deeper than it
  // is read.
  bool opaque = false;
};

// What the program `name` (a program_name) with the arguments `args` starts: the
// package runners, find's -exec family, tmux's commands that run a shell command or
// type keys, git's settings given with -c that run shell text and the commands of
// rebase -x, bisect run, submodule foreach, difftool -x, filter-branch's filters and
// the programs of --upload-pack and --receive-pack, make's --eval and -E and the
// variables on its command line that run text, the programs an expect -c script runs.
// Empty for any other program.
Launched launched(std::string_view name, const std::vector<std::string>& args);

// The shell text that one command line of an editor (vim -c '!CMD', 'silent !CMD',
// 'r !CMD', 'w !CMD') or, with `debugger`, of gdb or lldb ('shell CMD', '!CMD',
// 'pipe print x | CMD', 'platform shell CMD') hands to a shell; none when it hands none.
std::optional<std::string> escaped_shell(std::string_view line, bool debugger);

// What a Tcl script runs (exec, open "|...", expect's spawn and system), as launched.
Launched tcl_launched(std::string_view script);

// The shell text that an assignment in a command's environment hands to whatever
// the program runs (GIT_EDITOR, GIT_SEQUENCE_EDITOR, GIT_PAGER, GIT_SSH_COMMAND,
// GIT_EXTERNAL_DIFF, EDITOR, VISUAL, PAGER, and BASH_ENV and ENV, which a shell
// expands before it reads the file they name); none for any other word.
std::optional<std::string_view> run_variable(std::string_view word);

// Where the words of a package runner's command begin in `args` (after npx, pnpx,
// bunx or uvx; after the exec, dlx, x or run that makes npm, pnpm, yarn, bun, uv or
// pipx run one); none when the command runs no package.
std::optional<std::size_t> package_words(std::string_view name, const std::vector<std::string>& args);

// Where the command that poetry run, pipenv run, conda run and bundle exec start in
// the environment they manage begins in `args`; none for any other command. Read as a
// package runner's words are.
std::optional<std::size_t> environment_words(std::string_view name, const std::vector<std::string>& args);

// How the package runner `name` reads the option word `w`.
enum class RunnerOption : std::uint8_t {
  Flag,     // takes no value
  Valued,   // takes the next word
  Unknown,  // may take the next word, or not
};
RunnerOption runner_option(std::string_view name, std::string_view w);

// The program that a package runner runs for a package word: "kill-port@2" ->
// "kill-port", "@scope/tool@1" -> "tool", "fkill-cli" -> "fkill".
std::string package_program(std::string_view word);

// The long option that `arg` ("--name" or "--name=value") spells among `longs`
// (each with its leading "--"): the option itself, or the one option it is an
// unambiguous abbreviation of, as GNU getopt reads it; the value part is kept
// ("--rec" -> "--recursive", "--no-pres=x" -> "--no-preserve-root=x"). Any other
// word comes back unchanged.
std::string full_long_option(std::string_view arg, const std::vector<std::string_view>& longs);

}  // namespace quor_remote::wrappers
