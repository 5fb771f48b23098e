#include "quor_remote/perm.hpp"

#include <nlohmann/json.hpp>

#include "quor_remote/wire_read.hpp"

namespace quor_remote::perm {

namespace {

constexpr std::string_view kEffectNames[] = {"allow", "deny", "ask"};
constexpr std::string_view kEffectLabels[] = {"허용", "거부", "확인"};

}  // namespace

std::string_view Effect::name() const { return kEffectNames[value]; }

std::string_view Effect::label() const { return kEffectLabels[value]; }

std::optional<Effect> Effect::from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kEffectNames); ++i) {
    if (kEffectNames[i] == name) return Effect(static_cast<Value>(i));
  }
  return std::nullopt;
}

Result<Effect> read_effect(const nlohmann::json& value) { return wire::choice_of<Effect>(kEffectNames)(value); }

Result<PermRule> read_perm_rule(const nlohmann::json& value) {
  return wire::record<PermRule>(value, wire::structure("PermRule"), wire::req("action", &PermRule::action, wire::text),
                                wire::req("pattern", &PermRule::pattern, wire::text),
                                wire::req("effect", &PermRule::effect, read_effect));
}

Result<PermSet> read_perm_set(const nlohmann::json& value) {
  return wire::record<PermSet>(value, wire::structure("PermSet"),
                               wire::def("rules", &PermSet::rules, wire::list(read_perm_rule)),
                               wire::def("saved", &PermSet::saved, wire::list(read_perm_rule)));
}

}  // namespace quor_remote::perm
