// Arbitrary bytes into the JSON reader: it must return a value or an error, never
// crash or recurse without bound; the value and the event reader agree on what is
// JSON; and whatever the reader gave can be written and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quor_remote/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quor_remote::parse_json(text);
  quor_remote::TakeJsonEvents<> events;
  if (value.has_value() != quor_remote::read_json_events(text, events).has_value()) std::abort();
  if (!value) return 0;
  auto written = quor_remote::dump_json(*value);
  if (!written) std::abort();
  auto again = quor_remote::parse_json(*written);
  if (!again || *again != *value) std::abort();
  return 0;
}
