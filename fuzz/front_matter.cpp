// Front matter of agent Markdown files: the parser must stay total, every field must
// come from a key line of the block, and the body must be a tail of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_remote/dotdir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quor_remote::dotdir;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto f = front(in)) {
    if (!in.ends_with(f->body)) std::abort();
    for (const auto& [key, value] : f->fields)
      if (key.find('\n') != std::string::npos || in.find(key) == std::string_view::npos) std::abort();
  }
  std::size_t at = 0;
  while (at <= in.size()) {
    auto end = in.find('\n', at);
    if (end == std::string_view::npos) end = in.size();
    (void)head_line(in.substr(at, end - at));
    (void)unquote(in.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}
