// Text masking: eleven rules applied in order, each over the output of the one before.
//
// Every byte the runner sends passes through here, so the rules do not each scan the
// whole text with their pattern. One combined pass finds the spots where a rule can
// possibly match (its trigger: "bearer", "://", a secret word, a vendor prefix, ...);
// each rule then runs its pattern only inside windows around its triggers. A window is
// built so that every match starting in it also ends in it, which makes the windowed
// scan give exactly the matches of a whole-text scan (`detail::mask_plain` does the
// whole-text scan and the tests and fuzz target hold the two to the same bytes). When a
// rule replaces something, the trigger positions are shifted past the edits and the
// neighbourhood of each edit is scanned again, instead of scanning the whole text anew.
//
// The patterns run on RE2 (linear time: command output is attacker-controlled). RE2's
// \s, \d and \b are ASCII-only, so white space, decimal digits and word characters are
// written out as classes taken from ICU, and a word boundary in front of a word is
// matched as "text start or one non-word character", consumed by the pattern: the
// search then starts one character early so that character may lie before the scan
// position (inside the previous match), as a look-behind would see it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "quor_mask/classes.hpp"
#include "quor_mask/detail.hpp"
#include "quor_mask/mask.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_mask {
namespace {

namespace uni = quor_remote::unicode;
using std::size_t;

constexpr size_t npos = std::string_view::npos;

enum Rule : int {
  kPem,
  kBearer,
  kUrl,
  kXmlElement,
  kNameValue,
  kKeyValue,
  kNetrc,
  kPgpass,
  kAwsKey,
  kToken,
  kBase64,
  kRuleCount
};

constexpr std::array<std::string_view, kRuleCount> kKind = {
    "private_key", "bearer", "url_password", "secret", "secret", "secret",
    "secret",      "secret", "aws_key",      "token",  "high_entropy"};
constexpr std::array<std::string_view, kRuleCount> kMarker = {
    "[MASKED:private_key]", "[MASKED:bearer]", "[MASKED:url_password]", "[MASKED:secret]",
    "[MASKED:secret]",      "[MASKED:secret]", "[MASKED:secret]",       "[MASKED:secret]",
    "[MASKED:aws_key]",     "[MASKED:token]",  "[MASKED:high_entropy]"};

// The compiled rules. Group 1 of every pattern is the rule's whole match; the rule's own
// groups follow from 2 on. `boundary` marks patterns that begin with the consumed
// word-boundary character.
struct Rules {
  std::array<std::unique_ptr<RE2>, kRuleCount> re;
  std::array<bool, kRuleCount> boundary{};
  std::array<int, kRuleCount> groups{};
  std::unique_ptr<RE2> temp_folder;
};

const Rules& rules() {
  static const Rules* built = [] {
    auto compile = [](const std::string& p) { return compile_pattern(p, "마스킹"); };
    auto* r = new Rules;
    const auto& c = classes();
    const std::string S = "[" + c.space + "]";
    const std::string NS = "[^" + c.space + "]";
    const std::string B = "(?:\\A|[^" + c.word + "])";
    const std::string NAME =
        "[A-Za-z0-9_.\\-]*(?:password|passwd|pwd|secret|token|api[_\\-]?key|access[_\\-]?key|"
        "private[_\\-]?key|credential)[A-Za-z0-9_.\\-]*";
    const std::string pattern[kRuleCount] = {
        "(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.)*?(?:-----END [A-Z ]*PRIVATE KEY-----|\\z))",
        "(?i)" + B + "((bearer" + S + "+)[A-Za-z0-9._~+/=\\-]{8,})",
        "((://[^" + c.space + "/:@\"'<>]+:)([^" + c.space + "/\"'<>]+)(@))",
        "(?i)((<" + NAME + ">)([^<" + c.space + "][^<]*)(</))",
        // The word boundary in front of "value" follows a lazy run, so it is spelled as
        // "nothing, or a run ending in a non-word character" tried shortest first.
        "(?i)" + B + "(((?:name|key)" + S + "*=" + S + "*[\"']" + NAME + "[\"'](?:[^>]*?[^>" + c.word +
            "])??value" + S + "*=" + S + "*)(?:\"([^\"]*)\"|'([^']*)'))",
        "(?i)(((?:" + NAME + ")[\"']?" + S + "*[:=]" + S + "*)(?:\"([^\"\\n]*)\"|'([^'\\n]*)'|([^" + c.space +
            ",;&\"'<>]+)))",
        "(?i)" + B + "((login" + S + "+" + NS + "+" + S + "+password" + S + "+)(" + NS + "+))",
        "(?m)(^([^" + c.space + ":#]+:(?:[" + c.digit + "]+|\\*):[^" + c.space + ":]+:[^" + c.space + ":]+:)(" +
            NS + "+)$)",
        B + "((?:AKIA|ASIA)[A-Z0-9]{16})(?:[^" + c.word + "]|\\z)",
        B + "(sk-[A-Za-z0-9_\\-]{16,}|ghp_[A-Za-z0-9]{20,}|glpat-[A-Za-z0-9_\\-]{16,}|xox[bp]-[A-Za-z0-9\\-]{10,})",
        "([A-Za-z0-9+/]{40,}={0,2})",
    };
    for (int i = 0; i < kRuleCount; ++i) {
      r->re[i] = compile(pattern[i]);
      r->groups[i] = 1 + r->re[i]->NumberOfCapturingGroups();
    }
    for (int i : {kBearer, kNameValue, kNetrc, kAwsKey, kToken}) r->boundary[i] = true;
    r->temp_folder = compile("^/*(?:private/)?var/folders/[0-9a-z_+]{2}/[0-9a-z_+]{20,40}/[0-9A-Z](?:/|$)");
    return r;
  }();
  return *built;
}

// ---------------------------------------------------------------------------------
// Value tests.

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool hex_digit(unsigned char c) { return ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Kept prefix length when the run is masked as high entropy; nothing when it stays.
std::optional<size_t> high_entropy(std::string_view run, std::string_view following) {
  size_t keep = 0;
  re2::StringPiece m;
  if (rules().temp_folder->Match(run, 0, run.size(), RE2::ANCHOR_START, &m, 1)) keep = m.size();
  auto cand = run.substr(keep);
  if (cand.size() < 40) return std::nullopt;
  auto core = cand;
  while (!core.empty() && core.back() == '=') core.remove_suffix(1);
  if (std::all_of(core.begin(), core.end(), [](char c) { return hex_digit(static_cast<unsigned char>(c)); })) {
    if (cand.size() == 40 && core.size() == 40) return std::nullopt;
    return keep;
  }
  // A file path followed by its extension.
  if (core.find('/') != npos && core.find('+') == npos && core.size() == cand.size() && following.size() >= 2 &&
      following[0] == '.' && ascii_alpha(static_cast<unsigned char>(following[1])))
    return std::nullopt;
  // A path of words.
  bool plain = true;
  size_t digits = 0, other = 0, total = 0, runs = 0;
  bool vowels_ok = true;
  for (size_t i = 0; i < cand.size();) {
    auto c = static_cast<unsigned char>(cand[i]);
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '/')) {
      plain = false;
      break;
    }
    if (c != '/') ++other;
    if (ascii_digit(c)) ++digits;
    if (ascii_lower(c)) {
      size_t j = i;
      bool vowel = false;
      while (j < cand.size() && ascii_lower(static_cast<unsigned char>(cand[j]))) {
        if (std::string_view("aeiouy").find(cand[j]) != npos) vowel = true;
        ++j;
      }
      ++runs;
      total += j - i;
      if (j - i >= 5 && !vowel) vowels_ok = false;
      other += j - i - 1;
      i = j;
      continue;
    }
    ++i;
  }
  if (plain && digits * 8 <= other && runs > 0 && total * 2 >= other && total >= 3 * runs && vowels_ok)
    return std::nullopt;
  bool up = false, low = false, dig = false;
  for (char ch : core) {
    auto c = static_cast<unsigned char>(ch);
    up |= ascii_upper(c);
    low |= ascii_lower(c);
    dig |= ascii_digit(c);
  }
  if (up && low && dig) return keep;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------
// Byte-level helpers over valid UTF-8.

const unsigned char* bytes(std::string_view t) { return reinterpret_cast<const unsigned char*>(t.data()); }

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The White_Space character at j, if any: its length, else 0.
size_t space_at(std::string_view t, size_t j) {
  auto c = bytes(t)[j];
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  auto st = uni::next(t, j);
  return uni::is_white_space(st.cp) ? st.len : 0;
}

size_t skip_space(std::string_view t, size_t j) {
  while (j < t.size()) {
    size_t l = space_at(t, j);
    if (!l) break;
    j += l;
  }
  return j;
}

size_t skip_non_space(std::string_view t, size_t j) {
  while (j < t.size()) {
    auto c = bytes(t)[j];
    if (c < 0x80) {
      if (ascii_space(c)) break;
      ++j;
      continue;
    }
    auto st = uni::next(t, j);
    if (uni::is_white_space(st.cp)) break;
    j += st.len;
  }
  return j;
}

// The characters of a secret name under case folding: ASCII letters, digits, '_', '.',
// '-', and the two non-ASCII letters that fold to ASCII ones (KELVIN SIGN to k, LONG S
// to s).
bool kelvin_at(const unsigned char* s, size_t n, size_t j) {
  return j + 2 < n && s[j] == 0xE2 && s[j + 1] == 0x84 && s[j + 2] == 0xAA;
}
bool long_s_at(const unsigned char* s, size_t n, size_t j) { return j + 1 < n && s[j] == 0xC5 && s[j + 1] == 0xBF; }

constexpr auto kNameByte = [] {
  std::array<bool, 256> a{};
  for (int c = 0; c < 256; ++c)
    a[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  return a;
}();

size_t name_len_at(std::string_view t, size_t j) {
  const auto* s = bytes(t);
  if (j >= t.size()) return 0;
  if (kNameByte[s[j]]) return 1;
  if (long_s_at(s, t.size(), j)) return 2;
  if (kelvin_at(s, t.size(), j)) return 3;
  return 0;
}

size_t name_back(std::string_view t, size_t j) {
  const auto* s = bytes(t);
  while (j > 0) {
    if (kNameByte[s[j - 1]]) {
      --j;
    } else if (j >= 2 && long_s_at(s, t.size(), j - 2)) {
      j -= 2;
    } else if (j >= 3 && kelvin_at(s, t.size(), j - 3)) {
      j -= 3;
    } else {
      break;
    }
  }
  return j;
}

size_t name_forward(std::string_view t, size_t j) {
  while (size_t l = name_len_at(t, j)) j += l;
  return j;
}

// Case-insensitive match of a lower-case ASCII word at i, with the folds of 'k' and 's'.
size_t fold_match(std::string_view t, size_t i, std::string_view word) {
  const auto* s = bytes(t);
  const size_t n = t.size();
  size_t j = i;
  for (char wc : word) {
    if (j >= n) return 0;
    auto c = s[j];
    if (wc >= 'a' && wc <= 'z') {
      if (ascii_alpha(c) && (c | 0x20) == static_cast<unsigned char>(wc)) {
        ++j;
      } else if (wc == 'k' && kelvin_at(s, n, j)) {
        j += 3;
      } else if (wc == 's' && long_s_at(s, n, j)) {
        j += 2;
      } else {
        return 0;
      }
    } else {
      if (c != static_cast<unsigned char>(wc)) return 0;
      ++j;
    }
  }
  return j - i;
}

// ---------------------------------------------------------------------------------
// Triggers: places where a rule may match, found in one pass for all rules that use
// them.

enum TrigKind : std::uint8_t { kSecretWord, kBearerWord, kScheme, kLoginWord, kAwsPrefix, kTokenPrefix };
constexpr unsigned bit(TrigKind k) { return 1u << k; }
constexpr unsigned kAllTriggers = 0x3F;

// The triggers a rule's windows are built from.
constexpr unsigned need(Rule r) {
  switch (r) {
    case kBearer:
      return bit(kBearerWord);
    case kUrl:
      return bit(kScheme);
    case kXmlElement:
    case kNameValue:
    case kKeyValue:
      return bit(kSecretWord);
    case kNetrc:
      return bit(kLoginWord);
    case kAwsKey:
      return bit(kAwsPrefix);
    case kToken:
      return bit(kTokenPrefix);
    default:
      return 0;
  }
}

struct Trig {
  size_t pos;
  std::uint8_t kind;
  std::uint8_t len;
};

// Triggers in rising order, packed to about two bytes each (a header byte with the kind
// and length, then the distance from the previous trigger as a base-128 number): a
// hostile text can hold a trigger every three bytes.
class TrigList {
 public:
  void push(size_t pos, std::uint8_t kind, std::uint8_t len) {
    bytes_.push_back(static_cast<std::uint8_t>(kind | (len << 3)));
    size_t d = pos - last_;
    while (d >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(d | 0x80));
      d >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(d));
    last_ = pos;
  }
  void swap(TrigList& o) {
    bytes_.swap(o.bytes_);
    std::swap(last_, o.last_);
  }

  class Reader {
   public:
    explicit Reader(const std::vector<std::uint8_t>& b) : p_(b.data()), e_(b.data() + b.size()) {}
    bool next(Trig& t) {
      if (p_ == e_) return false;
      std::uint8_t h = *p_++;
      size_t d = 0;
      for (int shift = 0;; shift += 7) {
        std::uint8_t b = *p_++;
        d |= static_cast<size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      pos_ += d;
      t = {pos_, static_cast<std::uint8_t>(h & 7), static_cast<std::uint8_t>(h >> 3)};
      return true;
    }

   private:
    const std::uint8_t* p_;
    const std::uint8_t* e_;
    size_t pos_ = 0;
  };
  Reader reader() const { return Reader(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  size_t last_ = 0;
};

// Longest trigger in bytes (a secret word with folded letters), for rescans near edits.
constexpr size_t kTrigReach = 16;

constexpr std::string_view kWords[] = {"password",  "passwd",     "pwd",        "secret",      "token",
                                       "apikey",    "api_key",    "api-key",    "accesskey",   "access_key",
                                       "access-key", "privatekey", "private_key", "private-key", "credential"};
constexpr std::string_view kAwsPrefixes[] = {"AKIA", "ASIA"};
constexpr std::string_view kTokenPrefixes[] = {"sk-", "ghp_", "glpat-", "xoxb-", "xoxp-"};

// Byte pairs that can open a trigger: bit 0 for its first and second byte, bit 1 for
// its second and third, over every folded spelling. A position is looked at only when
// both pairs fit, which skips nearly all ordinary text after two table reads.
const std::array<std::uint8_t, 65536>& pair_table() {
  static const auto table = [] {
    std::array<std::uint8_t, 65536> t{};
    // The byte spellings of a character under the patterns' case folding.
    auto spell = [](char c, bool fold) {
      std::vector<std::string> v;
      if (!fold || !ascii_alpha(static_cast<unsigned char>(c))) return std::vector<std::string>{std::string(1, c)};
      v.push_back(std::string(1, static_cast<char>(c | 0x20)));
      v.push_back(std::string(1, static_cast<char>(c & ~0x20)));
      if ((c | 0x20) == 'k') v.push_back("\xE2\x84\xAA");
      if ((c | 0x20) == 's') v.push_back("\xC5\xBF");
      return v;
    };
    auto add = [&](std::string_view word, bool fold) {
      for (const auto& a : spell(word[0], fold))
        for (const auto& b : spell(word[1], fold))
          for (const auto& c : spell(word[2], fold)) {
            std::string s = a + b + c;
            auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
            t[(u(0) << 8) | u(1)] |= 1;
            t[(u(1) << 8) | u(2)] |= 2;
          }
    };
    for (auto w : kWords) add(w, true);
    add("bearer", true);
    add("login", true);
    add("://", false);
    for (auto w : kAwsPrefixes) add(w, false);
    for (auto w : kTokenPrefixes) add(w, false);
    return t;
  }();
  return table;
}

void check_at(std::string_view t, size_t i, unsigned want, TrigList& out) {
  auto rest = t.substr(i);
  if (want & bit(kSecretWord)) {
    size_t best = 0;
    for (auto w : kWords) best = std::max(best, fold_match(t, i, w));
    if (best) out.push(i, kSecretWord, static_cast<std::uint8_t>(best));
  }
  if ((want & bit(kBearerWord)) && fold_match(t, i, "bearer")) out.push(i, kBearerWord, 6);
  if ((want & bit(kScheme)) && starts(rest, "://")) out.push(i, kScheme, 3);
  if ((want & bit(kLoginWord)) && fold_match(t, i, "login")) out.push(i, kLoginWord, 5);
  if (want & bit(kAwsPrefix)) {
    for (auto p : kAwsPrefixes)
      if (starts(rest, p)) out.push(i, kAwsPrefix, static_cast<std::uint8_t>(p.size()));
  }
  if (want & bit(kTokenPrefix)) {
    for (auto p : kTokenPrefixes)
      if (starts(rest, p)) out.push(i, kTokenPrefix, static_cast<std::uint8_t>(p.size()));
  }
}

// Appends the triggers that start in [a, b).
void scan_triggers(std::string_view t, size_t a, size_t b, unsigned want, TrigList& out) {
  const auto& pairs = pair_table();
  const auto* s = bytes(t);
  const size_t n = t.size();
  b = std::min(b, n);
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned>(s[i]) : 0u; };
  // Whole-pair reads while two bytes of look-ahead remain, then the careful tail.
  size_t fast_end = n >= 2 ? std::min(b, n - 2) : 0;
  size_t i = a;
  for (; i < fast_end; ++i) {
    if ((pairs[(static_cast<unsigned>(s[i]) << 8) | s[i + 1]] & 1) &&
        (pairs[(static_cast<unsigned>(s[i + 1]) << 8) | s[i + 2]] & 2))
      check_at(t, i, want, out);
  }
  for (; i < b; ++i) {
    if ((pairs[(at(i) << 8) | at(i + 1)] & 1) && (pairs[(at(i + 1) << 8) | at(i + 2)] & 2)) check_at(t, i, want, out);
  }
}

struct Edit {
  size_t b, e;
  std::string_view mark;
  // How much longer the text gets by this edit.
  std::ptrdiff_t growth() const {
    return static_cast<std::ptrdiff_t>(mark.size()) - static_cast<std::ptrdiff_t>(e - b);
  }
};

// Moves triggers past a rule's edits: triggers touching an edit are dropped and the
// neighbourhood of each edit in the new text is scanned again.
void remap(TrigList& trigs, const std::vector<Edit>& edits, std::string_view now, unsigned keep) {
  std::vector<std::pair<size_t, size_t>> regions;
  std::ptrdiff_t delta = 0;
  for (const auto& e : edits) {
    size_t nb = static_cast<size_t>(static_cast<std::ptrdiff_t>(e.b) + delta);
    size_t ne = nb + e.mark.size();
    delta += e.growth();
    size_t ra = nb >= kTrigReach ? nb - kTrigReach : 0;
    if (!regions.empty() && ra <= regions.back().second) {
      regions.back().second = std::max(regions.back().second, ne);
    } else {
      regions.push_back({ra, ne});
    }
  }
  TrigList out;
  size_t ri = 0;
  bool scanned = false;  // whether region ri has been scanned into `out`
  auto scan_region = [&] {
    if (!scanned) scan_triggers(now, regions[ri].first, regions[ri].second, keep, out);
    scanned = true;
  };
  delta = 0;
  size_t ei = 0;
  auto r = trigs.reader();
  for (Trig x; r.next(x);) {
    if (!(keep & (1u << x.kind))) continue;
    while (ei < edits.size() && edits[ei].e <= x.pos) {
      delta += edits[ei].growth();
      ++ei;
    }
    if (ei < edits.size() && edits[ei].b < x.pos + x.len) continue;
    size_t np = static_cast<size_t>(static_cast<std::ptrdiff_t>(x.pos) + delta);
    while (ri < regions.size() && regions[ri].second <= np) {
      scan_region();
      ++ri;
      scanned = false;
    }
    if (ri < regions.size() && regions[ri].first <= np) {
      scan_region();  // the region's triggers are found anew, this one among them
      continue;
    }
    out.push(np, x.kind, x.len);
  }
  for (; ri < regions.size(); ++ri, scanned = false) scan_region();
  trigs.swap(out);
}

// ---------------------------------------------------------------------------------
// Windows.

struct Window {
  size_t b, e;
};

// Collects windows in order; a window that starts inside (or right at the end of) the
// open one joins it. Every match that starts in a window must end in it.
class Windows {
 public:
  explicit Windows(size_t n) : n_(n) {}
  // The lowest start a new window can be given: matches never begin before it.
  size_t floor() const { return end_; }
  void add(size_t b, size_t e) {
    e = std::min(std::max(e, b + 1), n_);
    if (open_ && b <= end_) {
      start_ = std::min(start_, b);
      end_ = std::max(end_, e);
      return;
    }
    if (open_) list_.push_back({start_, end_});
    open_ = true;
    start_ = b;
    end_ = e;
  }
  std::vector<Window> take() {
    if (open_) list_.push_back({start_, end_});
    open_ = false;
    return std::move(list_);
  }

 private:
  size_t n_;
  bool open_ = false;
  size_t start_ = 0, end_ = 0;
  std::vector<Window> list_;
};

// The next position at or after j of a byte or a short text, remembered so that rising
// queries cost one pass over the text in all.
class Next {
 public:
  Next(std::string_view t, std::string_view what) : t_(t), what_(what) {}
  size_t at(size_t j) {
    if (j >= t_.size()) return npos;
    if (j >= from_ && j <= found_) return found_;
    from_ = j;
    const void* p = what_.size() == 1 ? std::memchr(t_.data() + j, what_[0], t_.size() - j)
                                      : memmem(t_.data() + j, t_.size() - j, what_.data(), what_.size());
    found_ = p ? static_cast<size_t>(static_cast<const char*>(p) - t_.data()) : npos;
    return found_;
  }

 private:
  std::string_view t_;
  std::string_view what_;
  size_t from_ = npos, found_ = 0;
};

bool quote(unsigned char c) { return c == '"' || c == '\''; }

size_t find(std::string_view t, std::string_view what, size_t from) {
  if (from >= t.size()) return npos;
  const void* p = memmem(t.data() + from, t.size() - from, what.data(), what.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - t.data()) : npos;
}

// A valid private-key boundary line ("-----<word> " then upper-case letters and spaces
// ending in "PRIVATE KEY", then "-----") at i: its end, else npos.
size_t pem_boundary(std::string_view t, size_t i, std::string_view opening) {
  if (!starts(t.substr(i), opening)) return npos;
  size_t j = i + opening.size();
  size_t k = j;
  while (k < t.size() && (ascii_upper(static_cast<unsigned char>(t[k])) || t[k] == ' ')) ++k;
  if (k - j < 11 || t.substr(k - 11, 11) != "PRIVATE KEY" || !starts(t.substr(k), "-----")) return npos;
  return k + 5;
}

std::vector<Window> pem_windows(std::string_view t) {
  Windows w(t.size());
  size_t end_from = npos, end_at = npos;  // last answer of the end-marker search
  for (size_t k = find(t, "-----BEGIN ", 0); k != npos; k = find(t, "-----BEGIN ", k + 1)) {
    size_t body = pem_boundary(t, k, "-----BEGIN ");
    if (body == npos) continue;
    // The search from an earlier body still answers for this one when no end marker
    // lies between them.
    if (end_from == npos || body < end_from || (end_at != npos && body > end_at)) {
      end_from = body;
      end_at = npos;
      for (size_t e = find(t, "-----END ", body); e != npos; e = find(t, "-----END ", e + 1)) {
        if (pem_boundary(t, e, "-----END ") != npos) {
          end_at = e;
          break;
        }
      }
    }
    w.add(k, end_at == npos ? t.size() : pem_boundary(t, end_at, "-----END "));
  }
  return w.take();
}

// Windows of the rules that use the combined triggers.
std::vector<Window> trigger_windows(Rule rule, std::string_view t, const TrigList& trigs) {
  const auto* s = bytes(t);
  const size_t n = t.size();
  Windows w(n);
  Next newline(t, "\n"), lt(t, "<"), gt(t, ">"), dq(t, "\""), sq(t, "'");
  auto line_end = [&](size_t j) {
    size_t e = newline.at(j);
    return e == npos ? n : e;
  };
  size_t run_b = npos, run_e = 0;  // the last secret-name run looked at
  size_t tok_e = 0;                // end of the last vendor-token run looked at
  const unsigned want = need(rule);
  auto reader = trigs.reader();
  for (Trig x; reader.next(x);) {
    if (!(want & (1u << x.kind))) continue;
    const size_t k = x.pos;
    switch (rule) {
      case kBearer: {
        size_t j = k + 6;
        if (j >= n || !space_at(t, j)) break;
        j = skip_space(t, j);
        for (;;) {
          size_t l = name_len_at(t, j);
          if (!l && j < n && (s[j] == '~' || s[j] == '+' || s[j] == '/' || s[j] == '=')) l = 1;
          if (!l) break;
          j += l;
        }
        w.add(k, j);
        break;
      }
      case kUrl:
        w.add(k, line_end(k));
        break;
      case kXmlElement:
      case kNameValue:
      case kKeyValue: {
        // Every secret word of one name run gives the same window: decide it once.
        if (run_b != npos && k < run_e) break;
        run_b = name_back(t, k);
        run_e = name_forward(t, k);
        const size_t r0 = run_b, r1 = run_e;
        if (rule == kXmlElement) {
          if (r0 == 0 || s[r0 - 1] != '<' || r1 + 1 >= n || s[r1] != '>' || s[r1 + 1] == '<' ||
              ascii_space(s[r1 + 1]))
            break;
          size_t q = lt.at(r1 + 1);
          w.add(r0 - 1, q == npos ? n : q + 2);
        } else if (rule == kNameValue) {
          if (r0 == 0 || !quote(s[r0 - 1]) || r1 >= n || !quote(s[r1])) break;
          size_t j = r0 - 1;
          while (j > 0 && (ascii_space(s[j - 1]) || s[j - 1] >= 0x80)) --j;
          if (j == 0 || s[j - 1] != '=') break;
          size_t fl = w.floor();
          size_t back = fl;
          for (size_t j2 = k; j2 > fl; --j2) {
            if (s[j2 - 1] == '>') {
              back = j2;
              break;
            }
          }
          size_t g = gt.at(r1 + 1);
          size_t reach = n;
          if (g != npos) {
            size_t a = dq.at(g + 1), b = sq.at(g + 1);
            if (a != npos && b != npos) reach = std::max(a, b) + 1;
          }
          w.add(std::min(back, r0), reach);
        } else {
          size_t j = r1;
          if (j < n && quote(s[j])) ++j;
          j = skip_space(t, j);
          if (j >= n || (s[j] != ':' && s[j] != '=')) break;
          j = skip_space(t, j + 1);
          w.add(r0, line_end(j));
        }
        break;
      }
      case kNetrc: {
        size_t j = k + 5;
        if (j >= n || !space_at(t, j)) break;
        for (int i = 0; i < 3; ++i) j = skip_non_space(t, skip_space(t, j));
        w.add(k, j);
        break;
      }
      case kAwsKey: {
        bool ok = k + 20 <= n;
        for (size_t j = k + 4; ok && j < k + 20; ++j) ok = ascii_upper(s[j]) || ascii_digit(s[j]);
        if (ok) w.add(k, k + 24);
        break;
      }
      case kToken: {
        if (k >= tok_e) {
          tok_e = k;
          while (tok_e < n && (ascii_alpha(s[tok_e]) || ascii_digit(s[tok_e]) || s[tok_e] == '_' || s[tok_e] == '-'))
            ++tok_e;
        }
        w.add(k, tok_e);
        break;
      }
      default:
        break;
    }
  }
  return w.take();
}

// Lines that may be host:port:database:user:password lines.
std::vector<Window> pgpass_windows(std::string_view t) {
  const auto* s = bytes(t);
  const size_t n = t.size();
  Windows w(n);
  for (size_t line = 0; line < n;) {
    const void* p = std::memchr(s + line, '\n', n - line);
    size_t e = p ? static_cast<size_t>(static_cast<const unsigned char*>(p) - s) : n;
    size_t j = line;
    while (j < e && !(ascii_space(s[j]) || s[j] == ':' || s[j] == '#')) ++j;
    if (j > line && j + 1 < e && s[j] == ':' && (ascii_digit(s[j + 1]) || s[j + 1] == '*' || s[j + 1] >= 0x80))
      w.add(line, e);
    line = e + 1;
  }
  return w.take();
}

constexpr auto kBase64Byte = [] {
  std::array<bool, 256> a{};
  for (int c = 0; c < 256; ++c)
    a[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  return a;
}();

// Runs of 40 or more base64 characters. Every such run covers one of the positions
// 39, 79, 119, ... so only those are looked at until one falls inside a run.
std::vector<Window> base64_windows(std::string_view t) {
  const auto* s = bytes(t);
  const size_t n = t.size();
  std::vector<Window> w;  // one per run: they never overlap, and two may touch
  size_t low = 0;
  for (size_t i = 39; i < n;) {
    if (!kBase64Byte[s[i]]) {
      i += 40;
      continue;
    }
    size_t b = i;
    while (b > low && kBase64Byte[s[b - 1]]) --b;
    size_t e = i + 1;
    while (e < n && kBase64Byte[s[e]]) ++e;
    if (e - b >= 40) {
      size_t f = e;
      while (f < n && f - e < 2 && s[f] == '=') ++f;
      w.push_back({b, f});
    }
    low = e;
    i = e + 40;
  }
  return w;
}

// ---------------------------------------------------------------------------------
// Running a rule.

// The text being masked: the caller's text until a rule changes something, then a
// buffer of our own that later rules edit in place.
struct Work {
  std::string_view input;
  std::string own;
  bool owned = false;
  std::string_view view() const { return owned ? std::string_view(own) : input; }
};

void apply_edits(Work& w, const std::vector<Edit>& edits) {
  if (edits.empty()) return;
  const size_t m = edits.size();
  std::vector<std::ptrdiff_t> shift(m + 1, 0);  // shift of the stretch after edit j-1
  for (size_t j = 0; j < m; ++j) shift[j + 1] = shift[j] + edits[j].growth();
  const std::ptrdiff_t delta = shift[m];
  if (!w.owned) {
    const std::ptrdiff_t high = *std::max_element(shift.begin(), shift.end());
    auto in = w.input;
    std::string out;
    // Room for later rules to grow the text in place.
    out.reserve(in.size() + static_cast<size_t>(high) + in.size() / 32 + 256);
    size_t prev = 0;
    for (const auto& e : edits) {
      out.append(in.substr(prev, e.b - prev));
      out.append(e.mark);
      prev = e.e;
    }
    out.append(in.substr(prev));
    w.own = std::move(out);
    w.owned = true;
    return;
  }
  // In place, one move per stretch between edits: stretches that move left go first,
  // left to right, then those that move right, right to left; neither order lets a
  // move overwrite a stretch not yet moved. Markers go into the gaps last.
  const size_t n = w.own.size();
  const size_t final_size = static_cast<size_t>(static_cast<std::ptrdiff_t>(n) + delta);
  const size_t room = std::max(n, final_size);
  if (w.own.capacity() < room) w.own.reserve(room + room / 32);
  w.own.resize_and_overwrite(room, [&](char* p, size_t) {
    auto move = [&](size_t j) {
      size_t b = j == 0 ? 0 : edits[j - 1].e;
      size_t e = j == m ? n : edits[j].b;
      if (e > b) std::memmove(p + static_cast<std::ptrdiff_t>(b) + shift[j], p + b, e - b);
    };
    for (size_t j = 0; j <= m; ++j)
      if (shift[j] < 0) move(j);
    for (size_t j = m + 1; j-- > 0;)
      if (shift[j] > 0) move(j);
    for (size_t j = 0; j < m; ++j)
      std::memcpy(p + static_cast<std::ptrdiff_t>(edits[j].b) + shift[j], edits[j].mark.data(), edits[j].mark.size());
    return final_size;
  });
}

// Whether the text is well-formed UTF-8; plain ASCII goes eight bytes at a time.
bool valid_utf8(std::string_view t) {
  const auto* s = bytes(t);
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && s[i] < 0x80) ++i;
    if (i >= n) break;
    auto st = uni::next(t, i);
    if (st.cp == uni::kReplacement && t.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += st.len;
  }
  return true;
}

size_t step_back(std::string_view t, size_t p) {
  if (p == 0) return 0;
  --p;
  while (p > 0 && (bytes(t)[p] & 0xC0) == 0x80) --p;
  return p;
}

// Whether a template ("${..}", "#{..}", "{{..}}") opens at v and closes before the end
// of its line. Matches of one pass come in rising order, so the line ends and closing
// braces are each found once per pass, not once per match: one long line full of
// key/value pairs would otherwise be scanned to its end for every pair.
class TemplateAhead {
 public:
  explicit TemplateAhead(std::string_view t) : t_(t), newline_(t, "\n"), brace_(t, "}"), braces_(t, "}}") {}
  bool at(size_t v) {
    auto rest = t_.substr(v);
    const bool one = starts(rest, "${") || starts(rest, "#{");
    if (!one && !starts(rest, "{{")) return false;
    size_t e = newline_.at(v);
    if (e == npos) e = t_.size();
    if (one) return brace_.at(v + 2) < e;
    size_t close = braces_.at(v + 2);
    return close != npos && close + 2 <= e;
  }

 private:
  std::string_view t_;
  Next newline_, brace_, braces_;
};

// Runs one rule over the windows and returns its edits; counts go into `m`. With
// `exact`, each window is known to be exactly one match and the pattern is not run.
std::vector<Edit> run_rule(Rule rule, std::string_view t, const std::vector<Window>& wins, bool exact, Masked& m) {
  const auto& R = rules();
  const RE2& re = *R.re[rule];
  const int ng = R.groups[rule];
  std::array<re2::StringPiece, 8> g;
  std::vector<Edit> edits;
  auto off = [&](const re2::StringPiece& sp) { return static_cast<size_t>(sp.data() - t.data()); };
  auto span = [&](const re2::StringPiece& sp) { return std::pair{off(sp), off(sp) + sp.size()}; };
  const std::string_view mark = kMarker[rule];
  size_t count = 0;
  size_t pos = 0;
  TemplateAhead template_ahead(t);
  for (const auto& w : wins) {
    size_t p = std::max(pos, w.b);
    while (p < w.e) {
      if (exact) {
        g[1] = re2::StringPiece(t.data() + w.b, w.e - w.b);
      } else {
        size_t from = R.boundary[rule] ? step_back(t, p) : p;
        if (!re.Match(t, from, w.e, RE2::UNANCHORED, g.data(), ng)) break;
      }
      auto [mb, me] = span(g[1]);
      std::optional<std::pair<size_t, size_t>> cut;  // what to replace by the marker
      switch (rule) {
        case kPem:
        case kAwsKey:
        case kToken:
          cut = std::pair{mb, me};
          break;
        case kBearer:
          cut = std::pair{span(g[2]).second, me};
          break;
        case kUrl:
        case kXmlElement:
        case kNetrc:
        case kPgpass:
          if (!detail::is_placeholder(g[3])) cut = span(g[3]);
          break;
        case kNameValue: {
          const auto& v = g[3].data() ? g[3] : g[4];
          if (!detail::is_placeholder(v)) cut = span(v);
          break;
        }
        case kKeyValue: {
          if (template_ahead.at(span(g[2]).second)) break;
          const auto& v = g[3].data() ? g[3] : g[4].data() ? g[4] : g[5];
          if (detail::is_placeholder(v)) break;
          if (!g[3].data() && !g[4].data() && detail::is_code_like(v)) break;
          cut = span(v);
          break;
        }
        case kBase64:
          if (auto keep = high_entropy(g[1], t.substr(me))) cut = std::pair{mb + *keep, me};
          break;
        default:
          break;
      }
      if (cut) {
        edits.push_back({cut->first, cut->second, mark});
        ++count;
      }
      p = pos = me;
    }
  }
  if (count) {
    m.count += count;
    if (std::find(m.kinds.begin(), m.kinds.end(), kKind[rule]) == m.kinds.end()) m.kinds.emplace_back(kKind[rule]);
  }
  return edits;
}

Masked mask_with(std::string_view text, bool windowed) {
  Work w;
  if (valid_utf8(text)) {
    w.input = text;
  } else {
    w.own = uni::lossy(text);
    w.owned = true;
  }
  Masked m;
  auto whole = [](std::string_view t) { return std::vector<Window>{{0, t.size()}}; };
  TrigList trigs;
  for (int r = 0; r < kRuleCount; ++r) {
    const auto rule = static_cast<Rule>(r);
    const auto t = w.view();
    if (windowed && rule == kBearer) scan_triggers(t, 0, t.size(), kAllTriggers, trigs);
    std::vector<Window> wins;
    if (!windowed) {
      wins = whole(t);
    } else if (rule == kPem) {
      wins = pem_windows(t);
    } else if (rule == kPgpass) {
      wins = pgpass_windows(t);
    } else if (rule == kBase64) {
      wins = base64_windows(t);
    } else {
      wins = trigger_windows(rule, t, trigs);
    }
    // A base64 window is the run itself, with its padding: the match.
    auto edits = run_rule(rule, t, wins, windowed && rule == kBase64, m);
    if (edits.empty()) continue;
    apply_edits(w, edits);
    if (windowed && rule >= kBearer && rule < kBase64) {
      unsigned keep = 0;
      for (int later = r + 1; later < kRuleCount; ++later) keep |= need(static_cast<Rule>(later));
      remap(trigs, edits, w.view(), keep);
    }
  }
  m.text = w.owned ? std::move(w.own) : std::string(w.input);
  return m;
}

}  // namespace

Masked mask(std::string_view text) { return mask_with(text, true); }

namespace detail {

Masked mask_plain(std::string_view text) { return mask_with(text, false); }

bool is_placeholder(std::string_view value) {
  auto v = uni::trim(value);
  const size_t n = v.size();
  if (n == 0) return true;
  if (n == 4 && uni::ascii_iequals(v, "null")) return true;
  if (v == "?") return true;
  if (n >= 7 && starts(v, "[MASKED")) return true;
  if (n >= 3 && (starts(v, "${") || starts(v, "#{")) && ends(v, "}")) return true;
  if (n >= 4 && starts(v, "{{") && ends(v, "}}")) return true;
  if (n >= 3 && starts(v, "$(") && ends(v, ")")) return true;
  if (n >= 4 && starts(v, "%(") && ends(v, ")s")) return true;
  if (n >= 2 && v[0] == ':' && ascii_alpha(static_cast<unsigned char>(v[1]))) {
    return std::all_of(v.begin() + 2, v.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return ascii_alpha(c) || ascii_digit(c) || c == '_';
    });
  }
  return false;
}

bool is_code_like(std::string_view value) {
  auto v = uni::trim(value);
  for (std::string_view p : {"process.env.", "os.environ", "System.getenv", "System.getProperty", "ENV.fetch", "ENV["})
    if (starts(v, p)) return true;
  size_t open = v.find_first_of("[(");
  if (open == npos || open == 0) return false;
  auto head = v.substr(0, open);
  for (size_t a = 0;;) {
    size_t dot = head.find('.', a);
    auto seg = head.substr(a, dot == npos ? npos : dot - a);
    if (seg.empty()) return false;
    auto c0 = static_cast<unsigned char>(seg[0]);
    if (!(ascii_alpha(c0) || c0 == '_')) return false;
    for (char ch : seg.substr(1)) {
      auto c = static_cast<unsigned char>(ch);
      if (!(ascii_alpha(c) || ascii_digit(c) || c == '$' || c == '_')) return false;
    }
    if (dot == npos) return true;
    a = dot + 1;
  }
}

}  // namespace detail
}  // namespace quor_mask
