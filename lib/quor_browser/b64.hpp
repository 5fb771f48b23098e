#pragma once
// The runner's one Base64 encoder (RFC 4648, standard alphabet, "=" padding, no line
// breaks): the WebSocket key of the DevTools connection and the windows of images
// and PDF files that read_bytes returns.
#include <string>
#include <string_view>

namespace quor_browser::b64 {

std::string encode(std::string_view bytes);

}  // namespace quor_browser::b64
