#pragma once
// The index tables of the legacy decoders, compiled from the index files in encoding/
// by encoding/make_tables.cpp. A code point of 0 marks a pointer without a character:
// no index maps a pointer to U+0000.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quor_web::charset::tables {

// The single-byte encodings with an index file of their own, in table order; each
// index file is "index-" followed by the name in lower case.
inline constexpr std::array<std::string_view, 27> kSingleByteNames = {
    "IBM866",       "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",     "ISO-8859-6",
    "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-10",  "ISO-8859-13",  "ISO-8859-14",    "ISO-8859-15",
    "ISO-8859-16",  "KOI8-R",       "KOI8-U",       "macintosh",    "windows-874",    "windows-1250",
    "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",   "windows-1256",
    "windows-1257", "windows-1258", "x-mac-cyrillic",
};

// Table sizes: one past the largest pointer that each decoder can compute, so that a
// lookup needs no bounds test of its own.
inline constexpr std::size_t kGb18030Size = 126 * 190;     // leads 0x81-0xFE, 190 trails
inline constexpr std::size_t kBig5Size = 126 * 157;        // leads 0x81-0xFE, 157 trails
inline constexpr std::size_t kEucKrSize = 126 * 190;       // leads 0x81-0xFE, 190 trails
inline constexpr std::size_t kJis0208Size = 60 * 188;      // Shift_JIS reaches furthest
inline constexpr std::size_t kJis0212Size = 94 * 94;

struct Range {
  std::uint32_t pointer;
  std::uint32_t code_point;
};

extern const char16_t kSingleByte[kSingleByteNames.size()][128];
extern const char16_t kGb18030[kGb18030Size];
extern const std::span<const Range> kGb18030Ranges;
extern const char32_t kBig5[kBig5Size];
extern const char16_t kEucKr[kEucKrSize];
extern const char16_t kJis0208[kJis0208Size];
extern const char16_t kJis0212[kJis0212Size];

}  // namespace quor_web::charset::tables
