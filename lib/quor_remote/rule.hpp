#pragma once
// A remembered command rule: the words of a simple command and whether more words
// may follow. Sent by the server as an exec call's "remember"; the runner's own
// configured and built-in rules have the same form.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_remote {

struct Rule {
  std::vector<std::string> tokens;  // the first word is the program
  bool prefix = false;              // true: any command that begins with tokens

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Object {"tokens", "prefix"} or array [tokens, prefix]; both fields required.
Result<Rule> read_rule(const nlohmann::json& value);

}  // namespace quor_remote
