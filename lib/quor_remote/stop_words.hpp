#pragma once
// Where a command text names a program that stops processes, containers or compose
// projects: as a program, as a word among another program's arguments, or inside
// text that a program hands to a shell. The protection plan reads a stop by what it
// names, not by who starts it, so these tests look at words, whoever holds them.
// Private to quor_remote.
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
// "kill-port@2", "fkill-cli"), or empty. An address such as "host:3000/kill" names
// none.
std::string named(std::string_view word);

// The text names a stop program somewhere, in any quoting or escaping of the shell,
// with the variables that the text sets itself put into the words that use them.
// A text without one stops nothing that the plan could list.
bool held(std::string_view text, Shell shell);

// The stops that program code hands to a shell or runs itself, as sh texts of the
// stop with the words after it: a quoted command line ('kill 5', "pkill -f x",
// `kill 5`, q{kill 5}), a list of quoted words (["kill", "-9", "5"]) and a call
// (os.kill(5, 9), Process.kill(:TERM, 5); a small number beside another argument is
// the signal). None when the code holds more stops than are followed.
std::optional<std::vector<std::string>> in_code(std::string_view code);

// The program never runs its arguments as a command: they are text to print,
// patterns to search, pages to show, messages to record, packages to install or
// names of targets that the program looks up itself.
bool leaves_unrun(const danger::Cmd& cmd);

// An option whose value is a message for people (-m, --message, --title, --body...).
bool message_option(std::string_view word);

}  // namespace quor_remote::stop_words
