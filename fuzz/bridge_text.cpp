// Arbitrary bytes as the page's raw message text, as the page's upload form, and as
// Set-Cookie values: the id scan for messages too large to parse must agree with the
// JSON reader whenever it finds an id, the form encoder must return, and a session
// cookie found is always a name=value pair of the session cookie.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/host_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quor_app::host;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto id = sniff_request_id(text)) {
    if (!id->is_number_integer()) std::abort();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && (!parsed.is_object() || parsed["id"] != *id)) std::abort();
  }
  auto form = nlohmann::json::parse(text, nullptr, false);
  if (!form.is_discarded()) {
    if (auto body = form_body(form, "----quorX"))
      if (!body->data.ends_with("------quorX--\r\n")) std::abort();
  }
  if (auto cookie = session_cookie({text}))
    if (!cookie->starts_with("quor_session=") && !cookie->starts_with("__Host-quor_session=")) std::abort();
  return 0;
}
