#include "quor_remote/text.hpp"

#include <unicode/uchar.h>

#include <array>

#include "quor_remote/unicode.hpp"

namespace quor_remote {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Invisible characters that are neither controls nor separators by category: marks
// that hide or reorder text, fillers that show as blanks, selectors and tags. The
// set is narrower than Default_Ignorable_Code_Point on purpose: characters such as
// the combining grapheme joiner take part in ordinary text and stay as they are. The
// end of the private-use area is included because vendor fonts draw logos there.
constexpr std::array<Range, 14> kInvisible{{
    {0x00AD, 0x00AD},    // soft hyphen
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x180B, 0x180E},    // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},    // zero-width characters and directional marks
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x2069},    // word joiner, invisible operators, isolates
    {0x3164, 0x3164},    // Hangul filler
    {0xF8F0, 0xF8FF},    // last private-use code points of the basic plane
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // zero-width no-break space
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xE0000, 0xE007F},  // tag characters
    {0xE0100, 0xE01EF},  // variation selectors supplement
}};

void append_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char digits[8];
  int n = 0;
  for (char32_t v = cp; v != 0 || n < 4; v >>= 4) digits[n++] = kHex[v & 0xF];
  out += "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

}  // namespace

bool hidden_char(char32_t cp) {
  if (cp == U'\t' || cp == U'\n') return false;
  if (unicode::is_control(cp)) return true;  // C0, DEL and C1
  // Line and paragraph separators break a line where the reader sees none.
  const auto cat = u_charType(static_cast<UChar32>(cp));
  if (cat == U_LINE_SEPARATOR || cat == U_PARAGRAPH_SEPARATOR) return true;
  if (cp < 0x00AD) return false;
  for (const auto& r : kInvisible)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

std::string fill_list(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    if (next != args.end() && pattern.compare(at, 2, "{}") == 0) {
      out += *next++;
      at += 2;
    } else {
      out += pattern[at++];
    }
  }
  return out;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b >= 0x20 && b != 0x7F) || b == '\t' || b == '\n') {
        out.push_back(static_cast<char>(b));
      } else {
        append_escape(out, b);
      }
      ++i;
      continue;
    }
    const auto st = unicode::next(text, i);
    if (hidden_char(st.cp)) {
      append_escape(out, st.cp);
    } else if (st.cp == unicode::kReplacement) {
      unicode::append(out, st.cp);  // ill-formed bytes, or a real U+FFFD
    } else {
      out.append(text.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

std::string compose_hangul(std::string_view text) {
  constexpr char32_t kLeadFirst = 0x1100, kLeadLast = 0x1112;
  constexpr char32_t kVowelFirst = 0x1161, kVowelLast = 0x1175;
  constexpr char32_t kTailBase = 0x11A7, kTailFirst = 0x11A8, kTailLast = 0x11C2;
  constexpr char32_t kSyllableFirst = 0xAC00, kSyllableLast = 0xD7A3;
  constexpr char32_t kVowels = 21, kTails = 28;

  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto st = unicode::next(text, i);
    i += st.len;
    const char32_t c = st.cp;
    if (!out.empty()) {
      char32_t& p = out.back();
      if (p >= kLeadFirst && p <= kLeadLast && c >= kVowelFirst && c <= kVowelLast) {
        p = kSyllableFirst + ((p - kLeadFirst) * kVowels + (c - kVowelFirst)) * kTails;
        continue;
      }
      if (p >= kSyllableFirst && p <= kSyllableLast && (p - kSyllableFirst) % kTails == 0 && c >= kTailFirst &&
          c <= kTailLast) {
        p += c - kTailBase;
        continue;
      }
    }
    out.push_back(c);
  }
  return unicode::encode(out);
}

bool media_head(std::string_view head) {
  if (head.size() < 3) return false;
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return true;
  if (head.starts_with("\xFF\xD8\xFF")) return true;
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return true;
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return true;
  return head.starts_with("%PDF-");
}

std::uint64_t count_lines(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

std::vector<std::string> split_at(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace quor_remote
