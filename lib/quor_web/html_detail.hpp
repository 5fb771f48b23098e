#pragma once
// Shared by the inline and block layers of the HTML renderers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quor_web/html.hpp"

namespace quor_web::html::detail {

// The byte length of the White_Space character at `at`, or 0 when there is none.
std::size_t ws_len(std::string_view text, std::size_t at);

// Append forms of collapse_ws, inline_ and inline_children.
void append_collapsed(std::string& out, std::string_view text);
void append_inline(std::string& out, const Node& node, const Ctx& ctx, std::uint32_t depth);
void append_inline_children(std::string& out, const El& el, const Ctx& ctx, std::uint32_t depth);

// Appends text_of(node) to `out`.
void append_text_of(std::string& out, const Node& node);

}  // namespace quor_web::html::detail
