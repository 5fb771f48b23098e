#include "quor_web/charset.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "quor_remote/unicode.hpp"
#include "quor_web/charset_tables.hpp"

namespace quor_web::charset {

namespace {

namespace uc = quor_remote::unicode;

// Every label of the Encoding Standard with the name of its encoding.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

namespace t = tables;
using Byte = unsigned char;

// Writes the decoded text. Every decoder here writes at most three bytes of UTF-8 for
// each byte it takes in (a two-byte sequence gives at most four, an error three for
// at least one byte taken), so room for three times the input never overflows. In
// the exact form the first error stops the decoding.
template <bool Exact>
struct Sink {
  char* o;
  bool failed = false;

  void put(char32_t cp) {
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      o[0] = static_cast<char>(0xC0 | (cp >> 6));
      o[1] = static_cast<char>(0x80 | (cp & 0x3F));
      o += 2;
    } else if (cp < 0x10000) {
      o[0] = static_cast<char>(0xE0 | (cp >> 12));
      o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o[2] = static_cast<char>(0x80 | (cp & 0x3F));
      o += 3;
    } else {
      o[0] = static_cast<char>(0xF0 | (cp >> 18));
      o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o[3] = static_cast<char>(0x80 | (cp & 0x3F));
      o += 4;
    }
  }

  // A malformed sequence; true when decoding stops here.
  bool bad() {
    if constexpr (Exact) {
      failed = true;
      return true;
    } else {
      put(0xFFFD);
      return false;
    }
  }

  // Copies the ASCII bytes from p[i] on, eight at a time where it can; gives the
  // position of the first byte that is not ASCII (or n).
  std::size_t ascii(const Byte* p, std::size_t i, std::size_t n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      std::memcpy(o, &w, 8);
      o += 8;
      i += 8;
    }
    while (i < n && p[i] < 0x80) *o++ = static_cast<char>(p[i++]);
    return i;
  }
};

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// After a failed two-byte sequence an ASCII second byte is read again on its own, so
// markup right after a stray lead byte survives.
std::size_t skip_failed_pair(unsigned second) { return second < 0x80 ? 1 : 2; }

template <bool E>
std::size_t single_byte(const Byte* p, std::size_t i, std::size_t stop, std::size_t n, const char16_t* table,
                        Sink<E>& w) {
  for (; (i = w.ascii(p, i, stop)) < stop; ++i) {
    char16_t cp = table[p[i] - 0x80];
    if (cp != 0) {
      w.put(cp);
    } else if (w.bad()) {
      return n;
    }
  }
  return i;
}

template <bool E>
std::size_t x_user_defined(const Byte* p, std::size_t i, std::size_t stop, Sink<E>& w) {
  for (; (i = w.ascii(p, i, stop)) < stop; ++i) w.put(0xF780 + p[i] - 0x80);
  return i;
}

// The code point of a four-byte gb18030 sequence's pointer; 0 for none.
char32_t gb18030_range(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  auto it = std::upper_bound(t::kGb18030Ranges.begin(), t::kGb18030Ranges.end(), pointer,
                             [](std::uint32_t p, const t::Range& r) { return p < r.pointer; });
  --it;  // the ranges start at pointer 0
  return it->code_point + (pointer - it->pointer);
}

template <bool E>
std::size_t gb18030(const Byte* p, std::size_t i, std::size_t stop, std::size_t n, Sink<E>& w) {
  while ((i = w.ascii(p, i, stop)) < stop) {
    unsigned b1 = p[i];
    if (b1 == 0x80) {
      w.put(0x20AC);
      ++i;
      continue;
    }
    if (b1 == 0xFF) {
      if (w.bad()) return n;
      ++i;
      continue;
    }
    // An unfinished sequence at the end is one error, whatever its length.
    if (i + 1 == n) {
      w.bad();
      return n;
    }
    unsigned b2 = p[i + 1];
    if (in(b2, 0x30, 0x39)) {
      if (i + 2 == n) {
        w.bad();
        return n;
      }
      unsigned b3 = p[i + 2];
      // A broken four-byte sequence costs only its first byte; the rest is read again.
      if (!in(b3, 0x81, 0xFE)) {
        if (w.bad()) return n;
        ++i;
        continue;
      }
      if (i + 3 == n) {
        w.bad();
        return n;
      }
      unsigned b4 = p[i + 3];
      if (!in(b4, 0x30, 0x39)) {
        if (w.bad()) return n;
        ++i;
        continue;
      }
      std::uint32_t pointer = (b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + (b4 - 0x30);
      if (char32_t cp = gb18030_range(pointer)) {
        w.put(cp);
      } else if (w.bad()) {
        return n;
      }
      i += 4;
      continue;
    }
    if (in(b2, 0x40, 0x7E) || in(b2, 0x80, 0xFE)) {
      if (char16_t cp = t::kGb18030[(b1 - 0x81) * 190 + b2 - (b2 < 0x7F ? 0x40 : 0x41)]) {
        w.put(cp);
        i += 2;
        continue;
      }
    }
    if (w.bad()) return n;
    i += skip_failed_pair(b2);
  }
  return i;
}

struct Big5Pair {
  unsigned pointer;
  char32_t letter, mark;
};
constexpr Big5Pair kBig5Pairs[] = {{1133, 0xCA, 0x304}, {1135, 0xCA, 0x30C}, {1164, 0xEA, 0x304}, {1166, 0xEA, 0x30C}};

template <bool E>
std::size_t big5(const Byte* p, std::size_t i, std::size_t stop, std::size_t n, Sink<E>& w) {
  while ((i = w.ascii(p, i, stop)) < stop) {
    unsigned lead = p[i];
    if (lead == 0x80 || lead == 0xFF) {
      if (w.bad()) return n;
      ++i;
      continue;
    }
    if (i + 1 == n) {
      w.bad();
      return n;
    }
    unsigned b = p[i + 1];
    if (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE)) {
      unsigned pointer = (lead - 0x81) * 157 + b - (b < 0x7F ? 0x40 : 0x62);
      // Four letters with two diacritics have no single code point.
      if (auto two = std::ranges::find(kBig5Pairs, pointer, &Big5Pair::pointer); two != std::end(kBig5Pairs)) {
        w.put(two->letter);
        w.put(two->mark);
        i += 2;
        continue;
      }
      if (char32_t cp = t::kBig5[pointer]) {
        w.put(cp);
        i += 2;
        continue;
      }
    }
    if (w.bad()) return n;
    i += skip_failed_pair(b);
  }
  return i;
}

template <bool E>
std::size_t euc_jp(const Byte* p, std::size_t i, std::size_t stop, std::size_t n, Sink<E>& w) {
  while ((i = w.ascii(p, i, stop)) < stop) {
    unsigned lead = p[i];
    if (lead != 0x8E && lead != 0x8F && !in(lead, 0xA1, 0xFE)) {
      if (w.bad()) return n;
      ++i;
      continue;
    }
    if (i + 1 == n) {
      w.bad();
      return n;
    }
    unsigned b = p[i + 1];
    if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
      w.put(0xFF61 - 0xA1 + b);
      i += 2;
      continue;
    }
    if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
      // JIS X 0212: three bytes, the last of which alone may be read again.
      if (i + 2 == n) {
        w.bad();
        return n;
      }
      unsigned c = p[i + 2];
      if (in(c, 0xA1, 0xFE)) {
        if (char16_t cp = t::kJis0212[(b - 0xA1) * 94 + c - 0xA1]) {
          w.put(cp);
          i += 3;
          continue;
        }
      }
      if (w.bad()) return n;
      i += 1 + skip_failed_pair(c);
      continue;
    }
    if (in(lead, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
      if (char16_t cp = t::kJis0208[(lead - 0xA1) * 94 + b - 0xA1]) {
        w.put(cp);
        i += 2;
        continue;
      }
    }
    if (w.bad()) return n;
    i += skip_failed_pair(b);
  }
  return i;
}

template <bool E>
std::size_t shift_jis(const Byte* p, std::size_t i, std::size_t stop, std::size_t n, Sink<E>& w) {
  while ((i = w.ascii(p, i, stop)) < stop) {
    unsigned lead = p[i];
    if (lead == 0x80) {
      w.put(0x80);
      ++i;
      continue;
    }
    if (in(lead, 0xA1, 0xDF)) {
      w.put(0xFF61 - 0xA1 + lead);
      ++i;
      continue;
    }
    if (!in(lead, 0x81, 0x9F) && !in(lead, 0xE0, 0xFC)) {
      if (w.bad()) return n;
      ++i;
      continue;
    }
    if (i + 1 == n) {
      w.bad();
      return n;
    }
    unsigned b = p[i + 1];
    if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) {
      unsigned pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
      // The user-defined rows (EUDC) map to the private use area.
      char32_t cp = in(pointer, 8836, 10715) ? char32_t(0xE000 - 8836 + pointer) : char32_t(t::kJis0208[pointer]);
      if (cp != 0) {
        w.put(cp);
        i += 2;
        continue;
      }
    }
    if (w.bad()) return n;
    i += skip_failed_pair(b);
  }
  return i;
}

template <bool E>
std::size_t euc_kr(const Byte* p, std::size_t i, std::size_t stop, std::size_t n, Sink<E>& w) {
  while ((i = w.ascii(p, i, stop)) < stop) {
    unsigned lead = p[i];
    if (lead == 0x80 || lead == 0xFF) {
      if (w.bad()) return n;
      ++i;
      continue;
    }
    if (i + 1 == n) {
      w.bad();
      return n;
    }
    unsigned b = p[i + 1];
    if (in(b, 0x41, 0xFE)) {
      if (char16_t cp = t::kEucKr[(lead - 0x81) * 190 + b - 0x41]) {
        w.put(cp);
        i += 2;
        continue;
      }
    }
    if (w.bad()) return n;
    i += skip_failed_pair(b);
  }
  return i;
}

// Keeps its state from start to end, so it takes the input as one block.
template <bool E>
std::size_t iso_2022_jp(const Byte* p, std::size_t n, Sink<E>& w) {
  std::size_t i = 0;
  enum class St { Ascii, Roman, Katakana, Lead, Trail, EscapeStart, Escape };
  St state = St::Ascii, output_state = St::Ascii;
  unsigned lead = 0;
  // Set by an escape sequence and cleared by any character: two escape sequences in a
  // row are an error.
  bool output = false;
  while (true) {
    if (i == n) {
      switch (state) {
        case St::Trail:
        case St::EscapeStart:
          w.bad();
          return n;
        case St::Escape:
          // ESC and "$" or "(" at the very end: the second byte is read again.
          --i;
          output = false;
          state = output_state;
          if (w.bad()) return n;
          continue;
        default:
          return n;
      }
    }
    unsigned b = p[i++];
    if (b == 0x1B && state != St::EscapeStart && state != St::Escape) {
      bool mid_character = state == St::Trail;
      state = St::EscapeStart;
      if (mid_character && w.bad()) return n;
      continue;
    }
    switch (state) {
      case St::Ascii:
      case St::Roman:
        output = false;
        if (b > 0x7F || b == 0x0E || b == 0x0F) {
          if (w.bad()) return n;
        } else if (state == St::Roman && b == 0x5C) {
          w.put(0xA5);
        } else if (state == St::Roman && b == 0x7E) {
          w.put(0x203E);
        } else {
          w.put(b);
        }
        break;
      case St::Katakana:
        output = false;
        if (in(b, 0x21, 0x5F)) {
          w.put(0xFF61 - 0x21 + b);
        } else if (w.bad()) {
          return n;
        }
        break;
      case St::Lead:
        output = false;
        if (in(b, 0x21, 0x7E)) {
          lead = b;
          state = St::Trail;
        } else if (w.bad()) {
          return n;
        }
        break;
      case St::Trail: {
        state = St::Lead;
        char16_t cp = in(b, 0x21, 0x7E) ? t::kJis0208[(lead - 0x21) * 94 + b - 0x21] : 0;
        if (cp != 0) {
          w.put(cp);
        } else if (w.bad()) {
          return n;
        }
        break;
      }
      case St::EscapeStart:
        if (b == 0x24 || b == 0x28) {
          lead = b;
          state = St::Escape;
          break;
        }
        --i;
        output = false;
        state = output_state;
        if (w.bad()) return n;
        break;
      case St::Escape: {
        unsigned first = lead;
        lead = 0;
        std::optional<St> next;
        if (first == 0x28 && b == 0x42) next = St::Ascii;
        if (first == 0x28 && b == 0x4A) next = St::Roman;
        if (first == 0x28 && b == 0x49) next = St::Katakana;
        if (first == 0x24 && (b == 0x40 || b == 0x42)) next = St::Lead;
        if (next) {
          state = output_state = *next;
          bool twice = output;
          output = true;
          if (twice && w.bad()) return n;
          break;
        }
        // Both bytes after ESC are read again in the former state.
        i -= 2;
        output = false;
        state = output_state;
        if (w.bad()) return n;
        break;
      }
    }
  }
  return i;
}

template <bool E>
std::size_t utf16(const Byte* p, std::size_t i, std::size_t stop, std::size_t n, bool big_endian, Sink<E>& w) {
  auto unit = [&](std::size_t at) -> char32_t {
    return big_endian ? (p[at] << 8 | p[at + 1]) : (p[at + 1] << 8 | p[at]);
  };
  while (i < stop && i + 1 < n) {
    char32_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      w.put(u);
      i += 2;
      continue;
    }
    if (u >= 0xDC00) {  // a trailing surrogate alone
      if (w.bad()) return n;
      i += 2;
      continue;
    }
    if (i + 3 >= n) {  // a leading surrogate, then the end
      w.bad();
      return n;
    }
    char32_t v = unit(i + 2);
    if (v >= 0xDC00 && v <= 0xDFFF) {
      w.put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      i += 4;
      continue;
    }
    // The unit after a lone leading surrogate is read again.
    if (w.bad()) return n;
    i += 2;
  }
  if (i + 1 == n) {  // an odd byte at the end
    w.bad();
    return n;
  }
  return i;
}

enum class Kind { SingleByte, Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr, Utf16Be, Utf16Le, UserDefined };

struct Decoder {
  Kind kind;
  const char16_t* table = nullptr;  // of a single-byte encoding
};

// The legacy decoder of an encoding name, or nothing.
std::optional<Decoder> decoder_for(std::string_view encoding) {
  if (encoding == "ISO-8859-8-I") encoding = "ISO-8859-8";  // the same bytes, read in logical order
  for (std::size_t k = 0; k < t::kSingleByteNames.size(); ++k)
    if (t::kSingleByteNames[k] == encoding) return Decoder{Kind::SingleByte, t::kSingleByte[k]};
  constexpr std::pair<std::string_view, Kind> kOthers[] = {
      {"GBK", Kind::Gb18030},         {"gb18030", Kind::Gb18030},    {"Big5", Kind::Big5},
      {"EUC-JP", Kind::EucJp},        {"ISO-2022-JP", Kind::Iso2022Jp}, {"Shift_JIS", Kind::ShiftJis},
      {"EUC-KR", Kind::EucKr},        {"UTF-16BE", Kind::Utf16Be},   {"UTF-16LE", Kind::Utf16Le},
      {"x-user-defined", Kind::UserDefined},
  };
  for (const auto& [name, kind] : kOthers)
    if (name == encoding) return Decoder{kind};
  return std::nullopt;
}

// Decodes from p[i] until `stop` (finishing a sequence begun before it); gives where
// the next block begins, n when the input is done or the exact form failed.
template <bool E>
std::size_t block(const Decoder& d, const Byte* p, std::size_t i, std::size_t stop, std::size_t n, Sink<E>& w) {
  switch (d.kind) {
    case Kind::SingleByte: return single_byte(p, i, stop, n, d.table, w);
    case Kind::Gb18030: return gb18030(p, i, stop, n, w);
    case Kind::Big5: return big5(p, i, stop, n, w);
    case Kind::EucJp: return euc_jp(p, i, stop, n, w);
    case Kind::Iso2022Jp: return iso_2022_jp(p, n, w);
    case Kind::ShiftJis: return shift_jis(p, i, stop, n, w);
    case Kind::EucKr: return euc_kr(p, i, stop, n, w);
    case Kind::Utf16Be: return utf16(p, i, stop, n, true, w);
    case Kind::Utf16Le: return utf16(p, i, stop, n, false, w);
    case Kind::UserDefined: return x_user_defined(p, i, stop, w);
  }
  return n;
}

// Input taken per block: the output grows with what is written, instead of being
// sized once for the worst case of three bytes per input byte.
constexpr std::size_t kBlock = 64 * 1024;

// Runs a legacy decoder into `out`; false when there is none by that name. `failed`
// tells, in the exact form, that a malformed sequence stopped it.
template <bool E>
bool run(std::string_view bytes, std::string_view encoding, std::string& out, bool& failed) {
  auto d = decoder_for(encoding);
  if (!d) return false;
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  const std::size_t n = bytes.size();
  out.clear();
  out.reserve(n + n / 2);
  for (std::size_t i = 0; i < n && !failed;) {
    const std::size_t stop = d->kind == Kind::Iso2022Jp ? n : std::min(n, i + kBlock);
    // A block may finish a sequence of up to three bytes past its stop and end with
    // an error for an unfinished one.
    const std::size_t room = 3 * (stop - i) + 16;
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + room, [&](char* buf, std::size_t) {
      Sink<E> w{buf + at};
      i = block(*d, p, i, stop, n, w);
      failed = w.failed;
      return static_cast<std::size_t>(w.o - buf);
    });
  }
  return true;
}

}  // namespace

std::optional<std::string_view> lookup(std::string_view label) {
  // ASCII white space as the standard counts it: no vertical tab.
  auto space = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  std::string key = uc::ascii_lower(label);
  for (const auto& [l, name] : kLabels)
    if (l == key) return name;
  return std::nullopt;
}

std::string decode(std::string_view bytes, std::string_view encoding) {
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  std::string out;
  bool failed = false;
  if (run<false>(bytes, encoding, out, failed)) return out;
  return uc::lossy(bytes);
}

std::optional<std::string> decode_exact(std::string_view bytes, std::string_view encoding) {
  if (encoding == "replacement") return bytes.empty() ? std::optional<std::string>("") : std::nullopt;
  std::string out;
  bool failed = false;
  if (!run<true>(bytes, encoding, out, failed)) {
    if (!uc::valid_utf8(bytes)) return std::nullopt;
    out = bytes;
  }
  if (failed) return std::nullopt;
  return out;
}

}  // namespace quor_web::charset
