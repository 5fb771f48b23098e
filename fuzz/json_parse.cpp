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
  // Reading the members one at a time gives what the whole value holds: the kept ones
  // as values, the written one as its value would be written.
  std::optional<std::string> body;
  auto members = quor_remote::read_json_members(text, [](std::string_view key) { return key == "id"; }, "body", body);
  if (!members) std::abort();
  if (!value->is_object()) return members->is_null() && !body ? 0 : (std::abort(), 0);
  auto id = value->find("id");
  if ((id == value->end()) != !members->contains("id")) std::abort();
  if (id != value->end() && (*members)["id"] != *id) std::abort();
  auto b = value->find("body");
  if ((b == value->end()) != !body) std::abort();
  if (b != value->end() && quor_remote::dump_json(*b) != *body) std::abort();
  return 0;
}
