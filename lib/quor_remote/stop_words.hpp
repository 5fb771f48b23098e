#pragma once
// Where a command text names a program that stops processes, containers or compose
// projects: as a program, as a word among another program's arguments, or inside
// text that a program hands to a shell. The protection plan reads a stop by what it
// names, not by who starts it, so these tests look at words, whoever holds them.
// Private to quor_remote.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/mode.hpp"

namespace quor_remote::stop_words {

// `name` (in the form of danger::program_name) is a stop program: kill, pkill,
// killall, fuser, taskkill, Stop-Process, kill-port, docker...
bool is_stop(std::string_view name);

// The stop program that a command word names ("kill", "/bin/kill", "KILL.exe",
// "kill-port@2", "fkill-cli", deno's "npm:kill-port", a pattern such as "/bin/k?ll"
// that the shell may complete to one), or empty. An address such as
// "host:3000/kill" names none.
std::string named(std::string_view word);

// Where a stop program's name begins inside a word that a program may cut there and
// run the rest ("!kill", "exec=kill", "proxycommand=kill"): behind a character that is
// no part of a name, or behind the letters of a short option ("-okill"). None for a
// word that is a stop's name itself or holds none at such a place.
std::optional<std::size_t> cut_stop(std::string_view word);

// ---- programs the never-run and must-ask rules guard ------------------------------------

// `name` (in the form of danger::program_name) is a program that the never-run rules
// refuse or the must-ask rules ask for whatever it is given: reboot, shutdown, rm,
// mkfs.ext4, systemctl...
bool is_guarded(std::string_view name);

// How many times a guarded program's name stands in the text as a word of its own or
// behind a character a program cuts at (!rm, exec=reboot), whatever the case.
std::size_t guarded_count(std::string_view text);

// Where a guarded program's name begins inside a word a program may cut there and
// run the rest ("!reboot", "exec=rm"), as cut_stop does for the stops.
std::optional<std::size_t> cut_guarded(std::string_view word);

// Every stop program a pattern in a command word may complete to ("k?ll" -> kill;
// "k*" -> kill, killall, kill-port...); empty for a word without a pattern.
std::vector<std::string> completions(std::string_view word);

// The words the shell makes of a word by brace expansion ({kill,5} -> kill 5); the
// word itself when it holds none.
std::vector<std::string> brace_words(std::string_view word);

// The stop that the value of an option or a setting in the word names (--exec=kill,
// scripts.k=kill, alias.x=!kill, and GIT_EDITOR=kill, as a program runs that
// variable), or empty.
std::string value_named(std::string_view word);

// The text names a stop program somewhere, in any quoting or escaping of the shell,
// with the variables that the text sets itself put into the words that use them.
// A text without one stops nothing that the plan could list.
bool held(std::string_view text, Shell shell);

// ---- the count of stop names in a sh text ------------------------------------------

// What a sh text gives its variables, so that a word using them ($K, ${k}ll) is
// counted by the names it spells.
struct Census {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
};
Census census(std::string_view text);

// How many times each stop name stands in a sh text or a word of it.
using Tally = std::map<std::string, std::size_t, std::less<>>;

// The stop names of `text` after the shell has joined its words (quotes, escapes,
// line continuations, empty substitutions, braces, patterns, the variables of
// `census`): once for each word that names one. An assignment counts only where a
// program runs the variable (GIT_EDITOR, BASH_ENV...), a signal given to -s not at all.
// The protection plan counts every text it reads so, and each reader counts the words
// it places, reads as data or hands on: a name counted in a text and not by its
// readers was lost on the way.
void count_names(std::string_view text, const Census& census, Tally& into);

// ---- programs that only read their arguments -----------------------------------------

// What a program that only reads its arguments runs of them after all.
struct Unrun {
  std::vector<std::string> shell;  // texts it runs as shell commands (sed 1e CMD, less +!CMD, sort --compress-program)
  std::vector<std::string> code;   // awk programs, whose calls may run commands
  std::vector<std::string> values; // awk -v values a computed command may take
  bool unknown = false;            // it runs something that cannot be read (sed's e)
  // What sed's s///e puts into the pattern space it runs: the command, or a part of it.
  std::vector<std::string> replaced;
};

// The program never runs its arguments as a command, but for what Unrun lists: they
// are text to print, patterns to search, scripts that only edit text, pages to show,
// messages to record, packages to install or names of targets that the program looks
// up itself. None for a program whose arguments may run.
std::optional<Unrun> reads_only(const danger::Cmd& cmd);
bool leaves_unrun(const danger::Cmd& cmd);

// An option whose value is a message for people (-m, --message, --title, --body...).
bool message_option(std::string_view word);

// ---- program code ----------------------------------------------------------------------

enum class Lang : std::uint8_t { Any, Python, Js, Ruby, Perl, Php, Awk };

// What program code runs: only a string handed to something that starts commands
// (os.system, subprocess, exec, child_process, backquotes, awk's system() and pipes)
// runs; a string it prints or searches for does not.
struct Code {
  std::vector<std::string> runs;   // command lines it hands to a shell or starts
  std::vector<std::string> kills;  // its kill calls as sh kill commands
  // Command lines it starts whose program only the must-ask rules have a row for
  // (git push, docker rm): they stop nothing, and are read for those rules alone.
  std::vector<std::string> asked;
  // A kill whose processes cannot be read (a variable, a computed id, a process
  // group, a kill looked up by name), a command made at run time from text that names
  // a stop, or more stops than are followed.
  bool unknown = false;
  // It starts a command made at run time (os.system(cmd), awk's system($0)).
  bool computed = false;
  // It starts a command made at run time, and among its strings is a program the
  // never-run or must-ask rules guard: what it runs cannot be read for them.
  bool guarded_unknown = false;
};
Code in_code(std::string_view code, Lang lang = Lang::Any);

// The program code a command runs from its own words (python3 -c CODE, node -e CODE,
// ruby -e, perl -e, php -r, lua -e, deno eval, bun -e) and its language.
struct Script {
  std::string code;
  Lang lang = Lang::Any;
};
std::optional<Script> interpreter_code(const danger::Cmd& cmd);

}  // namespace quor_remote::stop_words
