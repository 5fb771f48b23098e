// The Korean-text decoder of the file tools: EUC-KR as browsers read it (the WHATWG
// decoder, whose index is Windows code page 949 without its private-use rows).
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <cstring>
#include <memory>

#include "quor_remote/unicode.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/files_detail.hpp"

namespace quor_runner::files {
namespace {

constexpr unsigned kLeads = 0xFE - 0x81 + 1;
constexpr unsigned kTrails = 0xFE - 0x41 + 1;  // 190 pointers per lead byte

// Code point of each pointer (lead - 0x81) * 190 + (trail - 0x41); 0 for none. Every
// mapped character lies in the Basic Multilingual Plane. The rows come from ICU's
// converter for code page 949; its private-use rows (user-defined areas) are not
// part of the WHATWG index and stay empty.
using Index = std::array<char16_t, kLeads * kTrails>;

std::unique_ptr<Index> build_index() {
  auto index = std::make_unique<Index>();
  index->fill(0);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open("windows-949-2000", &status);
  if (U_FAILURE(status)) return index;  // no converter data: nothing decodes, no file is taken for Korean
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x41; trail <= 0xFE; ++trail) {
      const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      UChar out[4];
      status = U_ZERO_ERROR;
      ucnv_resetToUnicode(conv);
      int32_t n = ucnv_toUChars(conv, out, 4, in, 2, &status);
      if (U_FAILURE(status) || n != 1) continue;
      char16_t cp = out[0];
      if (cp == 0xFFFD || (cp >= 0xE000 && cp <= 0xF8FF) || cp < 0x80) continue;
      (*index)[(lead - 0x81) * kTrails + (trail - 0x41)] = cp;
    }
  }
  ucnv_close(conv);
  return index;
}

const Index& index() {
  static const std::unique_ptr<Index> table = build_index();
  return *table;
}

}  // namespace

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
  const Index& idx = index();
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b == 0x80 || b == 0xFF || i + 1 >= bytes.size()) return std::nullopt;
    auto t = static_cast<unsigned char>(bytes[i + 1]);
    if (t < 0x41 || t > 0xFE) return std::nullopt;
    char16_t cp = idx[(b - 0x81) * kTrails + (t - 0x41)];
    if (cp == 0) return std::nullopt;
    if (hangul && cp >= 0xAC00 && cp <= 0xD7A3) *hangul = true;
    quor_remote::unicode::append(out, cp);
    i += 2;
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
