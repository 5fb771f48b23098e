// Arbitrary bytes as the Location of a redirect, and as a URL asked for: whatever
// next_hop lets through must be a URL that can be written into a request line as it
// stands, without fragment, with no space or byte above 0x7F left after its authority,
// whose host is a plain name or an address that the rules accept by name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quor_browser/host.hpp"

namespace {

namespace host = quor_browser::host;

void check_hop(std::string_view current, std::string_view location) {
  host::WebRules open;
  auto next = host::next_hop(open, current, location);
  if (!next) return;
  if (!host::line_safe(*next) || next->find('#') != std::string::npos) std::abort();
  auto sep = next->find("://");
  if (sep == std::string::npos) std::abort();
  auto from = next->find_first_of("/?", sep + 3);
  if (from != std::string::npos) {
    for (char c : std::string_view(*next).substr(from))
      if (c == ' ' || static_cast<unsigned char>(c) > 0x7f) std::abort();
  }
  auto hp = host::check_url(*next);
  if (!hp || !open.check_name(hp->first, hp->second)) std::abort();
  // Encoding is done once: the URL let through comes back from a second pass unchanged.
  if (host::encode_path(*next) != *next) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_hop("https://public.example/a/b?c", text);
  // The input as the current page, with a relative target below it.
  check_hop(text, "../x y?q=\xea\xb0\x80");
  (void)host::check_url(text);
  return 0;
}
