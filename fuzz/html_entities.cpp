// Arbitrary bytes through the character-reference decoder and the charset sniff. A
// reference never decodes to more bytes than it was written with, text without "&"
// comes back as it was, valid UTF-8 stays valid, and a sniffed charset name is a
// non-empty run of lower-case letters, digits, "-" and "_".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quor_remote/unicode.hpp"
#include "quor_web/html.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = quor_web::html::decode_entities(input);
  check(decoded.size() <= input.size());
  if (input.find('&') == std::string_view::npos) check(decoded == input);
  if (quor_remote::unicode::valid_utf8(input)) check(quor_remote::unicode::valid_utf8(decoded));

  if (auto name = quor_web::html::meta_charset(input)) {
    check(!name->empty());
    for (char c : *name)
      check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  return 0;
}
