#pragma once
// Process-id lists as the Windows kill commands write them: "taskkill /pid 12,34",
// "Stop-Process -Id 12,34".
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quor_remote {

// One piece of a comma-separated id list.
struct PidStep {
  std::optional<std::uint32_t> pid;       // absent: the piece is no valid id, the list fails
  std::optional<std::string_view> rest;   // the text after the comma; absent after the last piece
};

// Reads the first piece of `text`: decimal digits with one optional leading "+",
// within 32 bits and at least 2 (0 and 1 are never a process to stop).
PidStep pid_list_step(std::string_view text);

// Every id of the list in order, or none when any piece fails (an empty text too).
std::optional<std::vector<std::uint32_t>> pid_list(std::string_view text);

}  // namespace quor_remote
