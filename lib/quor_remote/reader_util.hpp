#pragma once
// Shared by the Windows readers (PowerShell and cmd): how a statement ends, the pipe
// links between the commands of consecutive statements, and redirection operators.
// Private to quor_remote.
#include <cstddef>
#include <optional>
#include <string_view>

#include "quor_remote/danger.hpp"

namespace quor_remote::reader_util {

enum class End { other, pipe };

// The command a single pipe feeds the statement being read from.
class PipeChain {
 public:
  // The statement being read follows a single pipe.
  bool piped() const { return piped_; }

  // The statement being read ended `how`, its command (if any) at `idx`: a command
  // fed by a pipe is linked to the one writing into it.
  void ended(std::optional<std::size_t> idx, End how, danger::Parsed& out) {
    if (idx && prev_ && piped_) out.pipes.emplace_back(*prev_, *idx);
    piped_ = how == End::pipe;
    prev_ = piped_ ? idx : std::nullopt;
  }

 private:
  bool piped_ = false;
  std::optional<std::size_t> prev_;
};

// What a reader walks: the characters of its stretch of text, how deep that stretch
// is nested, the reading it adds to and the position it has reached.
class CharWalk {
 public:
  CharWalk(std::u32string_view chars, std::size_t depth, danger::Parsed& out) : s_(chars), depth_(depth), out_(out) {}

 protected:
  std::u32string_view s_;
  std::size_t depth_;
  danger::Parsed& out_;
  std::size_t i_ = 0;
};

// Moves `i` past the redirection operator that starts there ("<", ">" or ">>") and a
// handle joined to it ("2>&1"); true when there was such a handle, so that no file
// name follows.
inline bool skip_redirection(std::u32string_view s, std::size_t& i) {
  const std::size_t n = s.size();
  ++i;
  if (i < n && s[i] == U'>') ++i;
  if (i >= n || s[i] != U'&') return false;
  ++i;
  while (i < n && s[i] >= U'0' && s[i] <= U'9') ++i;
  return true;
}

}  // namespace quor_remote::reader_util
