#pragma once
// How a later command of a text uses a file the same text wrote before it: runs it as
// shell text, runs it as program code or settings of a program (given back as the
// command that would run the same text from its own words), or reads it in a way the
// text cannot tie to what it wrote. Private to quor_remote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"

namespace quor_remote::written {

enum class Kind : std::uint8_t {
  None,     // the command does not run or read the file as code
  Shell,    // runs it as shell text: a shell's startup file, a makefile, a hook
  Program,  // `as` runs the same text from its own words (python3 -c TEXT, vim -c LINE)
  Unknown,  // reads it, or a folder holding it, in a way not followed
};

struct Use {
  Kind kind = Kind::None;
  std::optional<danger::Cmd> as{};
};

// How `cmd` uses the file `path` that holds `text`. `env` holds the assignments
// ("NAME=value") in front of the command.
Use use_of(const danger::Cmd& cmd, const std::vector<std::string>& env, std::string_view path, std::string_view text);

// The process ids a PID file holds: decimal numbers separated by white space; none
// when anything else is in it.
std::optional<std::vector<std::uint32_t>> pids_in(std::string_view text);

}  // namespace quor_remote::written
