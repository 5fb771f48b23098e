#include "quor_remote/rule.hpp"

#include <nlohmann/json.hpp>

#include "quor_remote/wire_read.hpp"

namespace quor_remote {

Result<Rule> read_rule(const nlohmann::json& value) {
  return wire::record<Rule>(value, wire::structure("Rule"), wire::req("tokens", &Rule::tokens, wire::list(wire::text)),
                            wire::req("prefix", &Rule::prefix, wire::boolean));
}

}  // namespace quor_remote
