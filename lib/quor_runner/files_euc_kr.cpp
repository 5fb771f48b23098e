// The Korean-text decoder of the file tools: EUC-KR as browsers read it, with the web
// fetch's decoder, but taking a file for Korean only when every sequence is well formed.
#include <cstring>

#include "quor_runner/files.hpp"
#include "quor_runner/files_detail.hpp"
#include "quor_web/charset.hpp"

namespace quor_runner::files {

namespace detail {

Utf8 check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8::invalid;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Utf8::cut_at_end;
      unsigned char c = p[i + k];
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return Utf8::invalid;
    }
    i += len;
  }
  return Utf8::valid;
}

}  // namespace detail

using detail::check_utf8;
using detail::Utf8;

namespace detail {

std::optional<std::string> euc_kr_decode(std::string_view bytes, bool* hangul) {
  auto out = quor_web::charset::decode_exact(bytes, "EUC-KR");
  if (!out || !hangul) return out;
  // A Hangul syllable (U+AC00-U+D7A3) is three bytes in UTF-8, led by EA to ED.
  const auto* p = reinterpret_cast<const unsigned char*>(out->data());
  for (std::size_t i = 0; i + 2 < out->size(); ++i) {
    if (p[i] < 0xEA || p[i] > 0xED) continue;
    char32_t cp = (p[i] & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
    if (cp >= 0xAC00 && cp <= 0xD7A3) {
      *hangul = true;
      break;
    }
  }
  return out;
}

}  // namespace detail

std::optional<std::string> euc_kr_text(std::string_view bytes) {
  if (check_utf8(bytes) != Utf8::invalid) return std::nullopt;
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  bool hangul = false;
  auto out = detail::euc_kr_decode(bytes, &hangul);
  if (!out || !hangul) return std::nullopt;
  return out;
}

}  // namespace quor_runner::files
