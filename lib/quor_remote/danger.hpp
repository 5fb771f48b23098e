#pragma once
// The form in which every rule of the command safety policy sees a command: simple
// commands with their words, output targets, pipes, and whether the structure is
// only partly known.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quor_remote::danger {

struct Cmd {
  std::string name;                  // in the form of program_name()
  std::vector<std::string> args;     // words after the program word, as read
  std::string word;                  // program word as written (Windows readers only)
  std::optional<std::string> alias;  // PowerShell alias as written, when one was replaced
  bool via_xargs = false;            // started by xargs/parallel, or fed by a pipe (Windows)

  friend bool operator==(const Cmd&, const Cmd&) = default;
};

struct Parsed {
  std::vector<Cmd> cmds;
  std::vector<std::string> targets;                      // output redirection words
  std::vector<std::pair<std::size_t, std::size_t>> pipes;  // (writer, reader) positions in cmds
  bool opaque = false;

  friend bool operator==(const Parsed&, const Parsed&) = default;
};

}  // namespace quor_remote::danger
