// The Korean-text decoder of the file tools: any bytes in, and what comes out is valid
// UTF-8 holding a Hangul syllable, never from bytes that are UTF-8 or hold a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_remote/unicode.hpp"
#include "quor_runner/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto text = quor_runner::files::euc_kr_text(in);
  if (!text) return 0;
  if (!quor_remote::unicode::valid_utf8(*text)) std::abort();
  if (quor_remote::unicode::valid_utf8(in) || in.find('\0') != std::string_view::npos) std::abort();
  bool hangul = false;
  for (char32_t c : quor_remote::unicode::decode(*text)) hangul |= c >= 0xAC00 && c <= 0xD7A3;
  if (!hangul) std::abort();
  return 0;
}
