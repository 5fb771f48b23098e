// Arbitrary bytes as a server answer through the answer filter, checked against the
// filter's rules built on the one JSON reader: a text the reader takes passes byte for
// byte when no object in it has a login secret's key, and is otherwise written again
// without them (JSON again, which reads back to itself); any other text (a NUL byte, nesting beyond the bound, not JSON at all)
// passes unchanged only when it names no secret, does not begin like JSON and holds
// no "\u" escape.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/host.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"

namespace {

bool secret(const std::string& key) {
  auto low = quor_remote::unicode::ascii_lower(key);
  return low == "token" || low == "cookie" || low == "session" || low == "set-cookie";
}

// Whether any object of the value has a secret key; without recursion.
bool holds_secret(const nlohmann::json& value) {
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const auto* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (secret(it.key())) return true;
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) pending.push_back(&item);
    }
  }
  return false;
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
  if (!holds_secret(*value)) {
    // A secret key whose member a later repeat of its key replaced is not in the
    // value, but it is in the text: the filter then writes the value again.
    if (out != std::string(text) && out != quor_remote::dump_json(*value).value()) std::abort();
    return 0;
  }
  // Rewritten: JSON again, without a secret, and what the reader makes of it is stable.
  if (!out) std::abort();
  auto again = quor_remote::parse_json(*out);
  if (!again || holds_secret(*again) || quor_remote::dump_json(*again).value() != *out) std::abort();
  return 0;
}
