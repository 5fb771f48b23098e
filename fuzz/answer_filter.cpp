// Arbitrary bytes as a server answer through the answer filter, checked against the
// filter's rules built on the one JSON reader: a text the reader takes passes byte for
// byte when no object in it has a login secret's key, and is otherwise what the writer
// makes of its value without them; any other text (a NUL byte, nesting beyond the bound, not JSON at all)
// passes unchanged only when it names no secret, does not begin like JSON and holds
// no "\u" escape.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quor_remote/host.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"

namespace {

bool secret(const std::string& key) {
  auto low = quor_remote::unicode::ascii_lower(key);
  return low == "token" || low == "cookie" || low == "session" || low == "set-cookie";
}

// Whether any key of the text, at any depth, is a secret's (also one whose member a
// later repeat of its key replaced).
struct KeyScan : quor_remote::TakeJsonEvents<> {
  bool found = false;
  bool key(string_t& k) override {
    found = found || secret(k);
    return true;
  }
};

// The value without its secret members; the reader bounds the depth of the recursion.
nlohmann::json without_secrets(const nlohmann::json& v) {
  if (v.is_object()) {
    auto out = nlohmann::json::object();
    for (const auto& [k, item] : v.items())
      if (!secret(k)) out[k] = without_secrets(item);
    return out;
  }
  if (v.is_array()) {
    auto out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(without_secrets(item));
    return out;
  }
  return v;
}

std::optional<std::string> not_json_rule(std::string_view text) {
  auto low = quor_remote::unicode::ascii_lower(text);
  for (std::string_view word : {"cookie", "session", "token"})
    if (low.find(word) != std::string::npos) return std::nullopt;
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) return std::nullopt;
  if (text.find("\\u") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = quor_remote::host::scrub(text);
  auto value = quor_remote::parse_json(text);
  if (!value) {
    if (out != not_json_rule(text)) std::abort();
    return 0;
  }
  KeyScan scan;
  if (!quor_remote::read_json_events(text, scan)) std::abort();
  // Byte for byte without a secret key; else exactly what the writer makes of the value
  // without its secret members.
  if (out != (scan.found ? quor_remote::dump_json(without_secrets(*value)).value() : std::string(text))) std::abort();
  return 0;
}
