#pragma once
// The folder's permission rules as the server sends them in a "perm" call (a new set
// replaces the old one whole), and how they judge a read, an edit or a shell command:
// let it through, ask the user, or refuse it with a fixed reason. All of it is pure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/perm_scan.hpp"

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

  // The rule as messages show it: action `pattern` label ("shell `rm *` 거부").
  std::string text() const;

  friend bool operator==(const PermRule&, const PermRule&) = default;
};

// The answer of the rules about one action.
struct Verdict {
  // Neither refused nor asked; `covered` when rules let every target through, so the
  // action counts as approved. Otherwise the folder's mode decides.
  struct Allow {
    bool covered = false;
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  // Needs the user's approval: the patterns that would cover the request, and the
  // text of the asking rule.
  struct Ask {
    std::vector<std::string> patterns;
    std::string rule;
    friend bool operator==(const Ask&, const Ask&) = default;
  };
  // Refused, with the message shown to the user.
  struct Deny {
    std::string reason;
    friend bool operator==(const Deny&, const Deny&) = default;
  };

  std::variant<Allow, Ask, Deny> value;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

struct PermSet {
  std::vector<PermRule> rules;  // a later rule outranks an earlier one
  std::vector<PermRule> saved;  // a match only ever lets an action through

  // A "read" or "edit" of `path`, relative to the folder `root` or absolute; `fold`
  // matches without case (Windows shells).
  Verdict path(std::string_view action, std::string_view root, std::string_view path, bool fold) const;
  // A command line in the runner's shell, judged simple command by simple command.
  Verdict shell(std::string_view line, Shell shell) const;
  // Each target on its own.
  Verdict decide(std::string_view action, const std::vector<std::string>& targets,
                 const std::vector<std::string>& patterns, bool fold) const;
  // Each group is one target in several spellings; a rule matching any of them
  // matches the target.
  Verdict decide_groups(std::string_view action, const std::vector<std::vector<std::string>>& groups,
                        const std::vector<std::string>& patterns, bool fold) const;

  friend bool operator==(const PermSet&, const PermSet&) = default;
};

// The wildcard match of rule patterns: "*" any run, "?" one character, nothing else
// special; "\" counts as "/" on both sides, `fold` compares without case, and a
// pattern ending in " *" also matches the text without that tail ("git *" matches
// "git"). Linear in the product of the lengths at worst.
bool matches(std::string_view text, std::string_view pattern, bool fold);

// One row of the key table: a phrase of one to three words and how many leading words
// of a command make up its key.
struct KeyRow {
  std::string_view phrase;
  std::size_t len;
};
extern const std::array<KeyRow, 137> KEY_TABLE;

// The key words of a command ("git commit -m x" -> "git commit").
std::vector<std::string> prefix(const std::vector<std::string>& words);
// The patterns an approval would remember: the key words of each command and " *",
// each once, in order.
std::vector<std::string> shell_patterns(const std::vector<Cmd>& cmds);
// The absolute, normalised form of a path given relative to `root` ("." and empty
// components dropped, ".." kept, "\" as "/").
std::string abs_path(std::string_view root, std::string_view path);

// A plain choice: "deny", or {"deny": null} / {"deny": {}}.
Result<Effect> read_effect(const nlohmann::json& value);
// Object {"action", "pattern", "effect"} or the array of the three.
Result<PermRule> read_perm_rule(const nlohmann::json& value);
// Object {"rules", "saved"} or the array of the two; both lists default to empty.
Result<PermSet> read_perm_set(const nlohmann::json& value);

}  // namespace quor_remote::perm
