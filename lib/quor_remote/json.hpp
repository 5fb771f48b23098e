#pragma once
// Parsing and writing JSON text. Parsed objects keep their keys in ascending byte
// order and a key repeated in the text keeps its last value, which the protocol's
// readers rely on; nesting deeper than kMaxJsonDepth is refused before it can hurt.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quor_remote/error.hpp"

namespace quor_remote {

inline constexpr std::size_t kMaxJsonDepth = 128;

Result<nlohmann::json> parse_json(std::string_view text);

// Compact text; strings that are not valid UTF-8 have the bad bytes replaced by U+FFFD.
std::string dump_json(const nlohmann::json& value);

// A whole number within the signed 64-bit range (written without fraction or
// exponent); anything else, none.
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

}  // namespace quor_remote
