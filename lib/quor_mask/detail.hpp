#pragma once
// Internals of the masker that its tests, fuzz target and benchmark reach into. Not for
// other modules.
#include <optional>
#include <string>
#include <string_view>

#include "quor_mask/mask.hpp"

namespace quor_mask::detail {

// The same masking as `mask`, but every rule scans the whole text with its pattern
// instead of only the windows that the trigger scan picks. Slow; kept as the yardstick
// that the fast path must agree with byte for byte.
Masked mask_plain(std::string_view text);

// A value that stands for a secret rather than being one (empty, null, ?, markers,
// ${..}, #{..}, {{..}}, $(..), %(..)s, :named).
bool is_placeholder(std::string_view value);
// A bare value that reads as code (process.env.X, getSecret(), cfg.load(...), env[..]).
bool is_code_like(std::string_view value);

std::string pem_lines(std::string_view text);
std::string mask_line(std::string_view line);
std::optional<std::string> json_view(std::string_view text);
std::string xml_view(std::string_view text);

}  // namespace quor_mask::detail
