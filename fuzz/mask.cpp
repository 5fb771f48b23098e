// Arbitrary bytes through the masker and the secret-file views: no crash, no hang, and
// the windowed masking gives exactly what the whole-text scan gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_mask/detail.hpp"
#include "quor_mask/mask.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = quor_mask::mask(text);
  if (!(fast == quor_mask::detail::mask_plain(text))) std::abort();
  // The first line picks the file name, the rest is the content.
  auto nl = text.find('\n');
  auto name = nl == std::string_view::npos ? std::string_view("f") : text.substr(0, std::min<std::size_t>(nl, 64));
  auto content = nl == std::string_view::npos ? text : text.substr(nl + 1);
  (void)quor_mask::secret_view(name, content);
  (void)quor_mask::secret_lines(content);
  return 0;
}
