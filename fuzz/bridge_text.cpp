// Arbitrary bytes as the page's raw message text, as the page's upload form, and as
// Set-Cookie values: an id that the scan of messages too large to parse finds is the
// integer written between the last "id": and the closing brace of a request text
// (not necessarily the JSON member "id": the scan does not read strings, so in
// {"type":"request","f,; \"id":0} it finds 0), the form encoder must return, and a
// session cookie found is always a name=value pair of the session cookie.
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
    if (!text.starts_with(R"({"type":"request")") || !text.ends_with('}')) std::abort();
    auto at = text.rfind(R"("id":)", text.size() - 1);
    if (at == std::string::npos) std::abort();
    std::string piece = text.substr(at + 5, text.size() - 1 - (at + 5));
    if (piece.empty() || piece.size() > 20 || piece.find_first_not_of("-0123456789") != std::string::npos) std::abort();
    if (nlohmann::json::parse(piece, nullptr, false) != *id) std::abort();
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
