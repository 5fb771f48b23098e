#pragma once
// Shared by the page session and the page actions.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quor_browser::page::detail {

// The member at the path of keys, or JSON null when any step is missing or not an object.
inline const nlohmann::json& dig(const nlohmann::json& value, std::initializer_list<std::string_view> path) {
  static const nlohmann::json kNull;
  const nlohmann::json* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return kNull;
    auto it = at->find(key);
    if (it == at->end()) return kNull;
    at = &*it;
  }
  return *at;
}

}  // namespace quor_browser::page::detail
