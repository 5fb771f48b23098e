// Arbitrary bytes into the JSON parser: it must return a value or an error, never
// crash or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quor_remote/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quor_remote::parse_json(text);
  return 0;
}
