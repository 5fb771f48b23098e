#pragma once
// Shared by the inline and block layers of the HTML renderers.
#include <cstddef>
#include <string>
#include <string_view>

#include "quor_web/html.hpp"

namespace quor_web::html::detail {

// The byte length of the White_Space character at `at`, or 0 when there is none.
std::size_t ws_len(std::string_view text, std::size_t at);

// Appends text_of(node) to `out`.
void append_text_of(std::string& out, const Node& node);

}  // namespace quor_web::html::detail
