#include "quor_remote/pid_list.hpp"

namespace quor_remote {

PidStep pid_list_step(std::string_view text) {
  PidStep step;
  auto comma = text.find(',');
  std::string_view piece = text.substr(0, comma);
  if (comma != std::string_view::npos) step.rest = text.substr(comma + 1);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return step;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return step;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return step;
  }
  if (value < 2) return step;
  step.pid = static_cast<std::uint32_t>(value);
  return step;
}

std::optional<std::vector<std::uint32_t>> pid_list(std::string_view text) {
  std::vector<std::uint32_t> ids;
  std::optional<std::string_view> rest = text;
  while (rest) {
    auto step = pid_list_step(*rest);
    if (!step.pid) return std::nullopt;
    ids.push_back(*step.pid);
    rest = step.rest;
  }
  return ids;
}

}  // namespace quor_remote
