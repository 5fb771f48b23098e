// The legacy decoders: the first byte picks the encoding, the rest is decoded. The
// output is always valid UTF-8, and the exact form either refuses or agrees with it,
// refusing exactly when U+FFFD came from malformed input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_remote/unicode.hpp"
#include "quor_web/charset.hpp"

namespace {

constexpr std::string_view kEncodings[] = {
    "EUC-KR",      "Shift_JIS",    "EUC-JP",       "ISO-2022-JP",  "gb18030",      "GBK",
    "Big5",        "UTF-16LE",     "UTF-16BE",     "windows-1252", "windows-874",  "IBM866",
    "KOI8-U",      "ISO-8859-8-I", "x-user-defined", "replacement", "UTF-8",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view encoding = kEncodings[data[0] % std::size(kEncodings)];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out = quor_web::charset::decode(in, encoding);
  if (!quor_remote::unicode::valid_utf8(out)) std::abort();
  auto exact = quor_web::charset::decode_exact(in, encoding);
  if (exact && *exact != out) std::abort();
  // A refusal means something was replaced.
  if (!exact && out.find("\xEF\xBF\xBD") == std::string::npos) std::abort();
  return 0;
}
