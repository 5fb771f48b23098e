// Bytes as a compressed body: the first byte picks the coding, the rest is the body.
// The decoder must end every input with the page or a message, never produce more
// than the limit, and never read past what it was given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_web/coding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 5> kCodings = {"gzip", "deflate", "br", "x-gzip", "identity"};
  if (size == 0) return 0;
  constexpr std::uint64_t kLimit = 64 * 1024;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto got = quor_web::coding::decode(body, kCodings[data[0] % kCodings.size()], kLimit);
  if (got && got->size() > kLimit) std::abort();
  return 0;
}
