// Arbitrary bytes into the PowerShell reader and the plain-command test: they must
// return, never crash, hang or recurse without bound, and every pipe link must name
// commands that exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_remote/ps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = quor_remote::ps::parse(text);
  for (auto [a, b] : p.pipes)
    if (a >= b || b >= p.cmds.size()) std::abort();
  (void)quor_remote::ps::simple(text);
  if (auto bytes = quor_remote::ps::base64_bytes(text)) (void)quor_remote::ps::utf16le_text(*bytes);
  return 0;
}
