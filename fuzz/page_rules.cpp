// Arbitrary bytes into the page's route rules as a path, a file name, a page route, a
// server answer and a link target: they must return, and what they let through must
// hold their promises: an allowed path never holds a climbing or encoded form, a saved
// name is never empty nor names a folder, a scrubbed JSON answer keeps no login secret,
// and a resolved link target never climbs out of the folder.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quor_remote/host.hpp"
#include "quor_remote/unicode.hpp"

namespace {

bool holds_secret(const nlohmann::json& v) {
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      auto low = quor_remote::unicode::ascii_lower(k);
      if (low == "token" || low == "cookie" || low == "session" || low == "set-cookie" || holds_secret(item)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (holds_secret(item)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quor_remote::host;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view method : {"GET", "POST", "DELETE"}) {
    if (api_request(method, text)) {
      auto proper = text.substr(0, text.find('?'));
      if (!text.starts_with("/api/") || proper.find("..") != std::string_view::npos ||
          proper.find("//") != std::string_view::npos || text.find('#') != std::string_view::npos)
        std::abort();
    }
  }
  (void)figure_path(text);
  (void)stream_path(text);
  (void)download_path(text);
  auto name = save_name(text);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == "..")
    std::abort();
  if (auto url = web_page("https://quor.example", text))
    if (!url->starts_with("https://quor.example/#/")) std::abort();
  if (auto out = scrub(text)) {
    auto value = nlohmann::json::parse(*out, nullptr, false);
    if (!value.is_discarded() && holds_secret(value)) std::abort();
  }
  for (bool windows : {false, true}) {
    if (auto rel = open_target(windows ? "C:\\w\\proj" : "/w/proj", text, true, windows)) {
      if (rel->empty() || rel->starts_with("/")) std::abort();
      for (std::size_t at = 0; at <= rel->size();) {
        auto end = rel->find('/', at);
        if (end == std::string::npos) end = rel->size();
        auto part = std::string_view(*rel).substr(at, end - at);
        if (part.empty() || part == "." || part == "..") std::abort();
        at = end + 1;
      }
    }
  }
  return 0;
}
