// The legacy decoders against the Encoding Standard's own data: its label table and
// index files (encoding/), read here independently of the compiled tables.
#include "quor_web/charset.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quor_remote/unicode.hpp"

namespace quor_web::charset {
namespace {

const std::string kBad = "\xEF\xBF\xBD";

using Index = std::map<std::uint32_t, char32_t>;

Index read_index(const std::string& name) {
  std::ifstream in("encoding/index-" + name + ".txt");
  EXPECT_TRUE(in) << name;
  Index out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::uint32_t pointer = 0;
    std::string cp;
    fields >> pointer >> cp;
    out[pointer] = static_cast<char32_t>(std::stoul(cp.substr(2), nullptr, 16));
  }
  return out;
}

std::string utf8(char32_t cp) {
  std::string s;
  quor_remote::unicode::append(s, cp);
  return s;
}

std::string bytes(std::initializer_list<unsigned> list) {
  std::string s;
  for (unsigned b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

nlohmann::json encodings() {
  std::ifstream in("encoding/encodings.json");
  return nlohmann::json::parse(in);
}

std::vector<std::string> names_in(const std::string& heading) {
  std::vector<std::string> out;
  for (const auto& group : encodings())
    if (group["heading"] == heading)
      for (const auto& e : group["encodings"]) out.push_back(e["name"]);
  return out;
}

TEST(Charset, EveryLabelOfTheStandardsTable) {
  int labels = 0;
  for (const auto& group : encodings())
    for (const auto& e : group["encodings"])
      for (const auto& label : e["labels"]) {
        std::string l = label;
        EXPECT_EQ(lookup(l), std::string(e["name"])) << l;
        EXPECT_EQ(lookup("\t " + upper(l) + " \n"), std::string(e["name"])) << l;
        ++labels;
      }
  EXPECT_GT(labels, 200);
}

// Every byte of every single-byte encoding, alone and all 256 in one text.
TEST(Charset, EverySingleByteAgreesWithItsIndex) {
  auto names = names_in("Legacy single-byte encodings");
  ASSERT_EQ(names.size(), 28u);
  for (const auto& name : names) {
    std::string file = quor_remote::unicode::ascii_lower(name == "ISO-8859-8-I" ? "ISO-8859-8" : name);
    Index index = read_index(file);
    std::string all, want_all;
    for (unsigned b = 0; b < 256; ++b) {
      std::string want = b < 0x80 ? std::string(1, char(b)) : index.contains(b - 0x80) ? utf8(index[b - 0x80]) : kBad;
      EXPECT_EQ(decode(bytes({b}), name), want) << name << " byte " << b;
      all += static_cast<char>(b);
      want_all += want;
    }
    EXPECT_EQ(decode(all, name), want_all) << name;
  }
}

// Every byte alone in the multi-byte encodings: ASCII as itself, the few single-byte
// characters, and U+FFFD for anything else (a lead byte cut by the end included).
TEST(Charset, EverySingleByteOfTheMultiByteEncodings) {
  using Single = std::function<std::optional<std::string>(unsigned)>;
  const Single none = [](unsigned) { return std::nullopt; };
  const std::vector<std::pair<std::string, Single>> cases = {
      {"EUC-KR", none},
      {"Big5", none},
      {"EUC-JP", none},
      {"GBK", [](unsigned b) { return b == 0x80 ? std::optional<std::string>("€") : std::nullopt; }},
      {"gb18030", [](unsigned b) { return b == 0x80 ? std::optional<std::string>("€") : std::nullopt; }},
      {"Shift_JIS",
       [](unsigned b) -> std::optional<std::string> {
         if (b == 0x80) return utf8(0x80);
         if (in(b, 0xA1, 0xDF)) return utf8(0xFF61 + b - 0xA1);
         return std::nullopt;
       }},
      {"ISO-2022-JP",
       [](unsigned b) -> std::optional<std::string> {
         if (b == 0x0E || b == 0x0F || b == 0x1B) return kBad;
         return std::nullopt;
       }},
  };
  for (const auto& [name, single] : cases)
    for (unsigned b = 0; b < 256; ++b) {
      std::string want = single(b).value_or(b < 0x80 ? std::string(1, char(b)) : kBad);
      EXPECT_EQ(decode(bytes({b}), name), want) << name << " byte " << b;
    }
}

// One multi-byte encoding's two-byte sequences as the standard computes them.
struct TwoByte {
  std::string name;
  std::string index;
  std::function<bool(unsigned)> lead;
  // The index pointer of a lead and a second byte, or nothing when the second byte is
  // outside the encoding's trail ranges.
  std::function<std::optional<std::uint32_t>(unsigned, unsigned)> pointer;
  // A pair the index does not decide (the answer), else nothing.
  std::function<std::optional<std::string>(unsigned, unsigned, std::optional<std::uint32_t>)> special =
      [](unsigned, unsigned, std::optional<std::uint32_t>) { return std::nullopt; };
};

// Every lead byte with every second byte: the index's character, else U+FFFD, and an
// ASCII second byte is then read again as itself.
TEST(Charset, EveryTwoByteSequenceAgreesWithItsIndex) {
  auto gb = [](unsigned l, unsigned b) -> std::optional<std::uint32_t> {
    if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFE)) return std::nullopt;
    return (l - 0x81) * 190 + b - (b < 0x7F ? 0x40 : 0x41);
  };
  auto gb_special = [](unsigned, unsigned b, std::optional<std::uint32_t>) -> std::optional<std::string> {
    if (in(b, 0x30, 0x39)) return kBad;  // the start of a four-byte sequence, cut by the end
    return std::nullopt;
  };
  const std::vector<TwoByte> cases = {
      {"EUC-KR", "euc-kr", [](unsigned l) { return in(l, 0x81, 0xFE); },
       [](unsigned l, unsigned b) -> std::optional<std::uint32_t> {
         if (!in(b, 0x41, 0xFE)) return std::nullopt;
         return (l - 0x81) * 190 + b - 0x41;
       }},
      {"GBK", "gb18030", [](unsigned l) { return in(l, 0x81, 0xFE); }, gb, gb_special},
      {"gb18030", "gb18030", [](unsigned l) { return in(l, 0x81, 0xFE); }, gb, gb_special},
      {"Big5", "big5", [](unsigned l) { return in(l, 0x81, 0xFE); },
       [](unsigned l, unsigned b) -> std::optional<std::uint32_t> {
         if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return std::nullopt;
         return (l - 0x81) * 157 + b - (b < 0x7F ? 0x40 : 0x62);
       },
       [](unsigned, unsigned, std::optional<std::uint32_t> p) -> std::optional<std::string> {
         if (p == 1133u) return "\u00CA\u0304";
         if (p == 1135u) return "\u00CA\u030C";
         if (p == 1164u) return "\u00EA\u0304";
         if (p == 1166u) return "\u00EA\u030C";
         return std::nullopt;
       }},
      {"Shift_JIS", "jis0208", [](unsigned l) { return in(l, 0x81, 0x9F) || in(l, 0xE0, 0xFC); },
       [](unsigned l, unsigned b) -> std::optional<std::uint32_t> {
         if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFC)) return std::nullopt;
         return (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
       },
       [](unsigned, unsigned, std::optional<std::uint32_t> p) -> std::optional<std::string> {
         if (p && in(*p, 8836, 10715)) return utf8(0xE000 + *p - 8836);  // user-defined rows
         return std::nullopt;
       }},
      {"EUC-JP", "jis0208", [](unsigned l) { return l == 0x8E || l == 0x8F || in(l, 0xA1, 0xFE); },
       [](unsigned l, unsigned b) -> std::optional<std::uint32_t> {
         if (!in(l, 0xA1, 0xFE) || !in(b, 0xA1, 0xFE)) return std::nullopt;
         return (l - 0xA1) * 94 + b - 0xA1;
       },
       [](unsigned l, unsigned b, std::optional<std::uint32_t>) -> std::optional<std::string> {
         if (l == 0x8E && in(b, 0xA1, 0xDF)) return utf8(0xFF61 + b - 0xA1);  // half-width katakana
         if (l == 0x8F && in(b, 0xA1, 0xFE)) return kBad;  // a JIS X 0212 character cut by the end
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    Index index = read_index(c.index);
    int mapped = 0;
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
      if (!c.lead(lead)) continue;
      for (unsigned b = 0; b <= 0xFF; ++b) {
        auto p = c.pointer(lead, b);
        std::string want;
        if (auto s = c.special(lead, b, p)) {
          want = *s;
        } else if (p && index.contains(*p)) {
          want = utf8(index[*p]);
          ++mapped;
        } else {
          want = kBad + (b < 0x80 ? std::string(1, char(b)) : "");
        }
        ASSERT_EQ(decode(bytes({lead, b}), c.name), want) << c.name << " " << std::hex << lead << " " << b;
      }
    }
    EXPECT_GT(mapped, 5000) << c.name;
  }
}

// The remaining sequences of the standard: JIS X 0212 in EUC-JP, JIS X 0208 in
// ISO-2022-JP, and gb18030's four-byte ranges at each range's first and last pointer.
TEST(Charset, LongerSequencesAgreeWithTheirIndexes) {
  Index jis0212 = read_index("jis0212");
  Index jis0208 = read_index("jis0208");
  for (unsigned a = 0x21; a <= 0x7E; ++a)
    for (unsigned b = 0x21; b <= 0x7E; ++b) {
      std::uint32_t p = (a - 0x21) * 94 + b - 0x21;
      std::string want = jis0212.contains(p) ? utf8(jis0212[p]) : kBad;
      ASSERT_EQ(decode(bytes({0x8F, a + 0x80, b + 0x80}), "EUC-JP"), want) << std::hex << a << " " << b;
      want = jis0208.contains(p) ? utf8(jis0208[p]) : kBad;
      ASSERT_EQ(decode(bytes({0x1B, '$', 'B', a, b}), "ISO-2022-JP"), want) << std::hex << a << " " << b;
    }

  auto four = [](std::uint32_t p) {
    return bytes({0x81 + p / 12600, 0x30 + p / 1260 % 10, 0x81 + p / 10 % 126, 0x30 + p % 10});
  };
  Index ranges = read_index("gb18030-ranges");
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    auto next = std::next(it);
    std::uint32_t last = next == ranges.end() ? 1237575 : next->first - 1;
    if (it->first <= 39419 && last > 39419) last = 39419;  // the gap before the supplementary planes
    for (std::uint32_t p : {it->first, last}) {
      char32_t want = p == 7457 ? 0xE7C7 : it->second + (p - it->first);
      EXPECT_EQ(decode(four(p), "gb18030"), utf8(want)) << p;
    }
  }
  for (std::uint32_t p : {39420u, 188999u, 1237576u}) EXPECT_EQ(decode(four(p), "gb18030"), kBad) << p;
  EXPECT_EQ(decode(four(189000), "gb18030"), utf8(0x10000));
  EXPECT_EQ(decode(four(1237575), "gb18030"), utf8(0x10FFFF));
}

// Which bytes a malformed sequence costs and which are read again, the end of the
// input, and the stateful and two-unit decoders.
TEST(Charset, MalformedInputAndItsRecovery) {
  struct Case {
    std::string encoding;
    std::string in;
    std::string want;
  };
  const std::string B = kBad;
  for (const auto& c : std::vector<Case>{
           // An ASCII byte after a bad lead byte is read again.
           {"EUC-KR", "\xc7Hello", B + "Hello"},
           {"EUC-KR", "\xb0[link](x)", B + "[link](x)"},
           {"EUC-KR", "\xc7\xd1\xc7\xd1", "한한"},
           {"EUC-KR", "\xc7\xd1\xc7", "한" + B},
           {"EUC-KR", "a\xc7", "a" + B},
           {"EUC-KR", bytes({0x80, 0xFF, 'x'}), B + B + "x"},
           {"Shift_JIS", "\x82", B},
           {"Shift_JIS", "\x82 ", B + " "},
           {"Shift_JIS", "a\x7f" "b", "a\x7f" "b"},
           {"Shift_JIS", bytes({0x1A, 0x1C, 0x7F}), bytes({0x1A, 0x1C, 0x7F})},
           {"Shift_JIS", bytes({0xA0, 0xFD, 0xFE, 0xFF}), B + B + B + B},
           {"Shift_JIS", bytes({0x80, 0xA1, 0xDF}), "\u0080\uFF61\uFF9F"},
           {"EUC-JP", bytes({0x80, 0x9F, 0x8E, 0xE0, 'x'}), B + B + B + "x"},
           {"EUC-JP", bytes({0x8F, 0xA2, 'x'}), B + "x"},
           {"EUC-JP", bytes({0x8F, 0xA2, 0xA1, 'x'}), B + "x"},
           {"EUC-JP", bytes({0x8F, 'x'}), B + "x"},
           {"GBK", "\x80", "€"},
           {"gb18030", bytes({0x81, 0x30}), B},
           {"gb18030", bytes({0x81, 0x30, 0x81}), B},
           {"gb18030", bytes({0x81, 0x30, 0x81, 0x20}), B + "0" + B + " "},
           {"gb18030", bytes({0x81, 0x30, 0x20}), B + "0 "},
           {"gb18030", bytes({0x84, 0x31, 0xA4, 0x39}), "\uFFFF"},
           {"gb18030", bytes({0x84, 0x31, 0xA5, 0x30}), B},
           {"Big5", bytes({0x87, 0xA4}), "\u9F97"},
           {"Big5", bytes({0x88, 0x40}), "\u31C0"},
           {"Big5", bytes({0x88, 0x62, 0x88, 0x64}), "\u00CA\u0304\u00CA\u030C"},
           {"Big5", bytes({0x81, 0x40, 0x41}), B + "@A"},
           // ISO-2022-JP: escapes, the Roman and katakana sets, an escape cut by the end.
           {"ISO-2022-JP", "\x1b$B\x30\x21\x1b(Bok", "亜ok"},
           {"ISO-2022-JP", "\x1b(J\x5c\x7e", "\u00A5\u203E"},
           {"ISO-2022-JP", "\x1b(I\x21\x5f", "\uFF61\uFF9F"},
           {"ISO-2022-JP", "\x1b(B\x1b(Bx", B + "x"},
           {"ISO-2022-JP", "\x1b", B},
           {"ISO-2022-JP", "a\x1b", "a" + B},
           {"ISO-2022-JP", "\x1b$", B + "$"},
           {"ISO-2022-JP", "\x1b(", B + "("},
           {"ISO-2022-JP", "\x1bx", B + "x"},
           {"ISO-2022-JP", "\x1b(x", B + "(x"},
           {"ISO-2022-JP", "\x1b$B\x30", B},
           {"ISO-2022-JP", "\x1b$B\x30\x1b(Bx", B + "x"},
           {"ISO-2022-JP", "\x1b$B\x30\x0a", B},
           {"ISO-2022-JP", bytes({0x0E, 0x80}), B + B},
           {"UTF-16LE", bytes({'a', 0, 0x3D, 0xD8, 0x00, 0xDE}), "a😀"},
           {"UTF-16BE", bytes({0, 'a', 0xD8, 0x3D, 0xDE, 0x00}), "a😀"},
           {"UTF-16LE", bytes({0x3D, 0xD8, 'a', 0}), B + "a"},
           {"UTF-16LE", bytes({0x00, 0xDE, 'a', 0}), B + "a"},
           {"UTF-16LE", bytes({'a', 0, 'b'}), "a" + B},
           {"UTF-16LE", bytes({0x3D, 0xD8}), B},
           {"UTF-16LE", bytes({0x3D, 0xD8, 0x00}), B},
           {"x-user-defined", bytes({'a', 0x80, 0xFF}), "a\uF780\uF7FF"},
           {"replacement", "", ""},
           {"replacement", "abc", B},
       }) {
    EXPECT_EQ(decode(c.in, c.encoding), c.want) << c.encoding << " " << testing::PrintToString(c.in);
  }
}

// Long input is decoded in pieces; a sequence decodes the same wherever it stands,
// across every offset near the first 64 KiB.
TEST(Charset, LongInputDecodesLikeShortInput) {
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"EUC-KR", "\xc7\xd1\xc7Hello\xc7"},
      {"gb18030", bytes({0x81, 0x30, 0x81, 0x30, 0x95, 0x32, 0x82, 0x36, 0x81, 0x30, 0x81, 0x20, 0xB0, 0xA1})},
      {"Big5", bytes({0x88, 0x62, 0xA4, 0x40, 0x81, 0x40})},
      {"EUC-JP", bytes({0x8F, 0xB0, 0xA1, 0xB0, 0xA1, 0x8E, 0xA1, 0x8F, 0xA2, 'x'})},
      {"Shift_JIS", bytes({0x88, 0x9F, 0xF0, 0x40, 0x82, 0x20})},
      {"UTF-16LE", bytes({0x3D, 0xD8, 0x00, 0xDE, 0x3D, 0xD8, 'a', 0, 'b'})},
      {"UTF-16BE", bytes({0xD8, 0x3D, 0xDE, 0x00, 0, 'a'})},
      {"windows-1251", bytes({0xC0, 0x98, 'a'})},
      {"ISO-2022-JP", "\x1b$B\x30\x21\x1b(Bok\x1b$"},
  };
  for (const auto& [encoding, seq] : samples) {
    const std::string want = decode(seq, encoding);
    for (std::size_t pad = 65536 - 6; pad <= 65536 + 2; ++pad) {
      // UTF-16 needs whole units before the sample.
      std::string before =
          encoding.starts_with("UTF-16") ? std::string(pad & ~std::size_t{1}, '\0') : std::string(pad, 'a');
      std::string got = decode(before + seq, encoding);
      std::string head = decode(before, encoding);
      ASSERT_TRUE(got.starts_with(head)) << encoding << " " << pad;
      EXPECT_EQ(got.substr(head.size()), want) << encoding << " " << pad;
    }
  }
}

TEST(Charset, ExactDecodingRefusesWhatWouldBeReplaced) {
  EXPECT_EQ(decode_exact("\xc7\xd1\xb1\xdb ok", "EUC-KR"), "한글 ok");
  EXPECT_EQ(decode_exact("\xc7Hello", "EUC-KR"), std::nullopt);
  EXPECT_EQ(decode_exact("\xc7\xd1\xc7", "EUC-KR"), std::nullopt);
  EXPECT_EQ(decode_exact(bytes({0xA2, 0xE8}), "EUC-KR"), std::nullopt);  // no index entry
  EXPECT_EQ(decode_exact(bytes({0xAA}), "windows-1253"), std::nullopt);  // no index entry
  EXPECT_EQ(decode_exact(bytes({0x80}), "windows-1252"), "€");
  EXPECT_EQ(decode_exact("caf\xc3\xa9", "UTF-8"), "café");
  EXPECT_EQ(decode_exact("caf\xe9", "UTF-8"), std::nullopt);
  EXPECT_EQ(decode_exact("", "replacement"), "");
  EXPECT_EQ(decode_exact("x", "replacement"), std::nullopt);
}

}  // namespace
}  // namespace quor_web::charset
