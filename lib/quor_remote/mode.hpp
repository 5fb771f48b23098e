#pragma once
// The folder's permission mode and the runner's shell dialect, shared by the whole
// protocol and the command policy.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor_remote {

struct Shell {
  enum Value : std::uint8_t { Sh, PowerShell, Cmd };
  Value value = Sh;

  constexpr Shell() = default;
  constexpr Shell(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

  // "sh", "power_shell" or "cmd".
  std::string_view name() const;
  bool windows() const { return value != Sh; }
};

// Ordered by rank: ReadOnly < Ask < Allowlist < Auto.
struct Mode {
  enum Value : std::uint8_t { ReadOnly, Ask, Allowlist, Auto };
  Value value = ReadOnly;

  constexpr Mode() = default;
  constexpr Mode(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

  // "read_only", "ask", "allowlist" or "auto".
  std::string_view name() const;
  // The Korean label, e.g. "읽기 전용".
  std::string_view label() const;
  // The lenient reading of a mode given as free text (settings, menus, the poll
  // reply); never used for JSON records.
  static std::optional<Mode> parse(std::string_view text);
  // The label in single quotes followed by the particle "로" or "으로".
  std::string quoted_ro() const;
};

// The JSON names of the modes in rank order.
inline constexpr std::string_view kModeNames[] = {"read_only", "ask", "allowlist", "auto"};

}  // namespace quor_remote
