#pragma once
// Text that a sh command line hands on rather than runs where it stands: comments,
// the bodies of here-documents and the words of here-strings, and what echo and
// printf print. Whether such text runs depends on who reads it: a shell runs it, a
// program (python, ssh, ...) may, and cat into a file or grep never do. The sh reader
// reads every such text as commands; the protection plan asks here which of them a
// shell really runs. Private to quor_remote.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/danger.hpp"

namespace quor_remote::handed {

// A sh text made ready for the plan.
struct Prepared {
  // The text without its comments, and without the here-documents and here-strings
  // that no shell reads as commands (those a shell reads stay where they stand).
  std::string text;
  // Here-documents and here-strings handed to a program that may run them or hand
  // them to a shell in turn (python3 - <<EOF, ssh host <<EOF).
  std::vector<std::string> to_programs;
  // Files that a here-document is written into (cat > run.sh <<EOF), with the text.
  std::vector<std::pair<std::string, std::string>> written;
  // What was taken out as text nobody runs: comments, and here-documents and
  // here-strings only read as data.
  std::vector<std::string> data;
  // The command substitutions of the here-documents and here-strings taken out: the
  // shell runs them while it makes the text, whoever reads it (cat <<< "$(kill 5)").
  std::vector<std::string> run;
};

Prepared prepare(std::string_view text);

// The position after the ")" that closes the "(" of a command substitution standing
// at `open` (quotes and escapes hide parentheses), or the end of the text.
std::size_t substitution_end(std::string_view text, std::size_t open);

// The command runs what it reads on its standard input as shell text: a shell with
// no script of its own (sh, bash -s, zsh -), source /dev/stdin, at and batch.
bool runs_input(const danger::Cmd& cmd);

// The command only reads its standard input as data (cat, grep, sort, a commit
// message...): nothing it reads runs, unless it passes the lines on.
bool reads_data(const danger::Cmd& cmd);

// The command runs the file `path` as a shell script (sh run.sh, . ./run.sh,
// ./run.sh).
bool runs_script(const danger::Cmd& cmd, std::string_view path);

// The command writes only text given in its own words (echo, printf): the texts it
// may print, with the escapes of echo -e and printf applied and printf's format
// filled in with its arguments. Empty for any other command.
std::vector<std::string> printed(const danger::Cmd& cmd);

}  // namespace quor_remote::handed
