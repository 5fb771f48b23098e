#pragma once
// The folder's permission rules as the server sends them in a "perm" call; a new
// set replaces the old one whole.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_remote::perm {

struct Effect {
  enum Value : std::uint8_t { Allow, Deny, Ask };
  Value value = Allow;

  constexpr Effect() = default;
  constexpr Effect(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

  // "allow", "deny" or "ask".
  std::string_view name() const;
  // "허용", "거부" or "확인".
  std::string_view label() const;
  static std::optional<Effect> from_name(std::string_view name);
};

struct PermRule {
  std::string action;   // pattern over the action names "shell", "read", "edit"
  std::string pattern;  // pattern over the command or the file path
  Effect effect;

  friend bool operator==(const PermRule&, const PermRule&) = default;
};

struct PermSet {
  std::vector<PermRule> rules;  // a later rule outranks an earlier one
  std::vector<PermRule> saved;  // a match only ever lets an action through

  friend bool operator==(const PermSet&, const PermSet&) = default;
};

// A plain choice: "deny", or {"deny": null} / {"deny": {}}.
Result<Effect> read_effect(const nlohmann::json& value);
// Object {"action", "pattern", "effect"} or the array of the three.
Result<PermRule> read_perm_rule(const nlohmann::json& value);
// Object {"rules", "saved"} or the array of the two; both lists default to empty.
Result<PermSet> read_perm_set(const nlohmann::json& value);

}  // namespace quor_remote::perm
