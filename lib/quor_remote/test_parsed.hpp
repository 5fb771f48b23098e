#pragma once
// Helpers of the tests of the command readers (tests only): readings built in short
// and shown as text, so that a failed comparison prints a readable diff.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "quor_remote/danger.hpp"

namespace quor_remote::test_util {

// A reading from its parts, in the order of the record.
inline danger::Parsed P(std::vector<danger::Cmd> cmds = {}, std::vector<std::string> targets = {},
                        std::vector<std::pair<std::size_t, std::size_t>> pipes = {}, bool opaque = false) {
  return danger::Parsed{std::move(cmds), std::move(targets), std::move(pipes), opaque};
}

// One line per command, then targets, pipes and the opaque mark: readable diffs.
inline std::string show(const danger::Parsed& p) {
  std::string out;
  for (const auto& c : p.cmds) {
    out += c.name + " [";
    for (std::size_t k = 0; k < c.args.size(); ++k) out += (k ? "|" : "") + c.args[k];
    out += "] word=" + c.word;
    if (c.alias) out += " alias=" + *c.alias;
    if (c.via_xargs) out += " piped";
    out += "\n";
  }
  out += "targets:";
  for (const auto& t : p.targets) out += " " + t;
  out += "\npipes:";
  for (auto [a, b] : p.pipes) out += " " + std::to_string(a) + ">" + std::to_string(b);
  out += p.opaque ? "\nopaque" : "";
  return out;
}

}  // namespace quor_remote::test_util
