#pragma once
// Shared by this module's record writers. Private to quor_remote.
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quor_remote::json_util {

// The value, or JSON null when there is none. `J` is only ever nlohmann::json; as a
// parameter it lets this header do with the forward declaration.
template <class T, class J = nlohmann::json>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

}  // namespace quor_remote::json_util
