#pragma once
// A light reading of a POSIX sh text into its program calls, and two small word
// tests that several command rules share.
#include <string>
#include <string_view>
#include <vector>

namespace quor_remote {

// One program call of a sh text, with leading assignments and wrapper programs
// (env, nohup, timeout, ...) passed over. sudo and doas are programs of their own.
struct Invocation {
  std::string name;               // program_name() of the program word
  std::vector<std::string> args;  // words after it, quote characters removed
  std::string word;               // the program word as split

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// At most one call per segment (segments are cut at newlines, ";", "&", "|", "(",
// ")", backquotes and braces other than "${…}"), in text order.
std::vector<Invocation> unwrapped_commands(std::string_view text);

// "py", "python", and "python" followed only by digits and dots ("python3.12").
bool python_name(std::string_view name);

// Whether a word (or the value after its first "=") looks like a path that leads
// outside the folder: absolute, home, drive or network paths, or a ".." part.
bool outside_path_word(std::string_view word);

}  // namespace quor_remote
