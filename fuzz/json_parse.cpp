// Arbitrary bytes into the JSON reader: it must return a value or an error, never
// crash or recurse without bound; the value and the event reader agree on what is
// JSON; and whatever the reader gave can be written and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quor_remote/json.hpp"

namespace {

// Takes every event and keeps nothing.
struct Ignore : quor_remote::JsonEvents {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quor_remote::parse_json(text);
  Ignore events;
  if (value.has_value() != quor_remote::read_json_events(text, events).has_value()) std::abort();
  if (!value) return 0;
  auto written = quor_remote::dump_json(*value);
  if (!written) std::abort();
  auto again = quor_remote::parse_json(*written);
  if (!again || *again != *value) std::abort();
  return 0;
}
