#include "quor_remote/stop_words.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/handed.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/ps.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::stop_words {
namespace {

using check_util::one_of;

constexpr std::array<std::string_view, 17> kStops = {
    "kill",     "slay",         "spps",           "pkill",     "skill",    "fuser",  "docker", "killall",
    "taskkill", "stop-process", "docker-compose", "kill-port", "killport", "fkill",  "tskill", "pskill",
    "start-stop-daemon"};

// The stop names without "kill" in them. Every name that holds "kill" counts as well:
// the stops above, tmux's "kill-session", the ".Kill()" of a PowerShell process.
// wmic and the Terminate method of Win32_Process stop Windows processes.
constexpr std::array<std::string_view, 8> kOtherStops = {"slay",         "spps", "fuser",    "docker", "docker-compose",
                                                        "stop-process", "wmic", "terminate"};
// start-stop-daemon holds "stop" and "daemon" but no "kill": its name is looked for
// beside the others.
constexpr std::string_view kDaemonStop = "start-stop-daemon";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The character of a hexadecimal (x6b) or octal (153, 0153) escape at the start of
// `rest`, and the characters it takes; none taken when there is none.
std::pair<char, std::size_t> escaped(std::string_view rest) {
  auto digit = [](char c, int base) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return d < base ? d : -1;
  };
  int base = 8;
  std::size_t at = 0;
  std::size_t max = 3;
  if (!rest.empty() && rest[0] == 'x') {
    base = 16;
    at = 1;
    max = 2;
  } else if (!rest.empty() && rest[0] == '0') {
    max = 4;
  }
  int value = 0;
  std::size_t n = 0;
  for (; n < max && at + n < rest.size() && digit(rest[at + n], base) >= 0; ++n) value = value * base + digit(rest[at + n], base);
  if (n == 0 || value <= 0 || value >= 0x80) return {'\0', 0};
  return {static_cast<char>(value), at + n};
}

bool name_char(char c);
bool any_name_in(std::string_view word);

// The text as the shell hands its words over, as far as names go: quotes and
// escapes removed at every level of nesting, ANSI-C quoted texts decoded, ASCII
// letters lower-cased.
// `decode`: the escapes that printf and echo -e turn into characters are turned too,
// for a test that must see what any program may print; without it a backslash only
// keeps the character after it, as the shell does.
std::string flattened(std::string_view text, Shell shell, bool decode = true) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (shell == Shell::Sh) {
      // What the shell joins into one word: a line continuation, an empty
      // substitution (k$()ill, k``ill) and the $ of a locale text (k$"i"ll).
      if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      if (c == '$' && i + 1 < text.size() && text[i + 1] == '"') continue;
      if ((c == '$' && i + 1 < text.size() && text[i + 1] == '(') || c == '`') {
        auto j = i + (c == '$' ? 2 : 1);
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j < text.size() && text[j] == (c == '$' ? ')' : '`')) {
          i = j;
          continue;
        }
        // A substitution glued between letters may print nothing (k$(:)ill, k`true`ill):
        // the letters around it join, unless it names a stop itself.
        if (c == '$' && i > 0 && name_char(text[i - 1])) {
          auto close = handed::substitution_end(text, i + 1);
          auto body = text.substr(i + 2, close > i + 3 ? close - i - 3 : 0);
          if (close < text.size() && name_char(text[close]) && !any_name_in(body)) {
            i = close - 1;
            continue;
          }
        }
      }
      if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
        auto end = danger::ansi_c_end(text, i + 2);
        out += danger::ansi_c_text(text.substr(i + 2, end - (i + 2)));
        i = end;
        continue;
      }
      // Every backslash and quote goes, not only those of the outer level: a text
      // handed to an inner shell loses its own in turn (bash -c "k\\ill 5"). The
      // escapes that printf and echo -e turn into characters are turned too.
      if (c == '\\') {
        if (auto [ch, used] = escaped(text.substr(i + 1)); decode && used > 0) {
          out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
          i += used;
        }
        continue;
      }
      if (c == '\'' || c == '"') continue;
    } else if (shell == Shell::PowerShell) {
      if (c == '\'' || c == '"' || c == '`') continue;
      // The typographic quotes PowerShell also takes: U+2018 to U+201E.
      if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && text[i + 2] >= '\x98' &&
          text[i + 2] <= '\x9E') {
        i += 2;
        continue;
      }
    } else if (c == '"' || c == '^') {
      continue;
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Characters that end a word of any of the shells.
bool hard_separator(char c, Shell shell) {
  if (ascii_space(c)) return true;
  switch (c) {
    case ';': case '&': case '|': case '(': case ')': case '<': case '>': case '`':
      return true;
    case ',': case '{': case '}':
      return shell != Shell::Sh;  // sh keeps "${NAME}" in one piece
    default:
      return false;
  }
}

// Characters inside a word that separate the names in it: paths, package versions,
// assignments, option values, members, concatenations.
bool soft_separator(char c) {
  return std::string_view("=,:{}@/\\.$+[]!~*?#%'\"").find(c) != std::string_view::npos || ascii_space(c);
}

// Some name in the word is, or is part of, a stop program's name.
bool names_stop(std::string_view word) {
  std::size_t at = 0;
  while (at < word.size()) {
    while (at < word.size() && soft_separator(word[at])) ++at;
    auto end = at;
    while (end < word.size() && !soft_separator(word[end])) ++end;
    auto piece = word.substr(at, end - at);
    while (!piece.empty() && piece.front() == '-') piece.remove_prefix(1);
    if (piece.find("kill") != std::string_view::npos || one_of(piece, kOtherStops) || piece == kDaemonStop) return true;
    at = end;
  }
  return false;
}

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// The values the text gives its variables: NAME=VALUE words and the words of
// `for NAME in ...`. Values the shell makes at run time are not known here.
Values assigned(const std::vector<std::string_view>& words) {
  Values out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto w = words[i];
    if (w == "for" && i + 2 < words.size() && words[i + 2] == "in") {
      auto& list = out[std::string(words[i + 1])];
      for (std::size_t j = i + 3; j < words.size() && j < i + 3 + 64 && words[j] != "do"; ++j)
        list.emplace_back(words[j]);
      continue;
    }
    auto eq = w.find('=');
    if (eq == std::string_view::npos || eq == 0 || !name_start(w[0])) continue;
    auto name = w.substr(0, eq);
    if (name.back() == '+') name.remove_suffix(1);  // NAME+=VALUE
    if (!std::all_of(name.begin(), name.end(), name_char)) continue;
    out[std::string(name)].emplace_back(w.substr(eq + 1));
  }
  return out;
}

// More spellings of one word than this are not made: the word then counts as naming
// a stop, whatever it holds.
constexpr std::size_t kMaxSpellings = 16;
constexpr int kMaxRounds = 3;

// The spellings of a word with its variable references ($NAME, ${NAME}, ${NAME:-WORD}
// ...) replaced by the values the text gives them (a variable it does not set reads
// as empty); false when there would be too many.
bool spellings(std::string_view word, const Values& values, std::vector<std::string>& out) {
  std::vector<std::string> made{std::string()};
  auto append = [&made](std::string_view literal) {
    for (auto& m : made) m.append(literal);
  };
  std::size_t i = 0;
  while (i < word.size()) {
    auto dollar = word.find('$', i);
    append(word.substr(i, dollar == std::string_view::npos ? std::string_view::npos : dollar - i));
    if (dollar == std::string_view::npos) break;
    std::size_t at = dollar + 1;
    std::string_view name;
    std::vector<std::string_view> choices;
    if (at < word.size() && word[at] == '{') {
      auto close = word.find('}', at);
      auto inner = word.substr(at + 1, close == std::string_view::npos ? std::string_view::npos : close - at - 1);
      if (!inner.empty() && (inner[0] == '#' || inner[0] == '!')) inner.remove_prefix(1);
      std::size_t n = 0;
      while (n < inner.size() && name_char(inner[n])) ++n;
      name = inner.substr(0, n);
      auto rest = inner.substr(n);
      if (rest.starts_with(':')) rest.remove_prefix(1);
      if (!rest.empty() && std::string_view("-=+?").find(rest[0]) != std::string_view::npos)
        choices.push_back(rest.substr(1));
      i = close == std::string_view::npos ? word.size() : close + 1;
    } else {
      std::size_t n = at;
      while (n < word.size() && name_char(word[n])) ++n;
      name = word.substr(at, n - at);
      // "$@" and "$*" hold no words in a command the runner starts: k"$@"ill is kill.
      if (name.empty() && at < word.size() && (word[at] == '@' || word[at] == '*')) {
        i = at + 1;
        continue;
      }
      if (name.empty()) {
        append("$");
        i = at;
        continue;
      }
      i = n;
    }
    if (auto found = values.find(name); found != values.end())
      for (const auto& v : found->second) choices.emplace_back(v);
    if (choices.empty()) continue;  // unset: empty
    if (made.size() * choices.size() > kMaxSpellings) return false;
    std::vector<std::string> next;
    for (const auto& m : made)
      for (auto c : choices) next.push_back(m + std::string(c));
    made = std::move(next);
  }
  out = std::move(made);
  return true;
}

bool word_names_stop(std::string_view word, const Values& values) {
  if (word.find('$') == std::string_view::npos) return names_stop(word);
  std::vector<std::string> current{std::string(word)};
  for (int round = 0; round < kMaxRounds; ++round) {
    std::vector<std::string> next;
    bool again = false;
    for (const auto& w : current) {
      if (names_stop(w)) return true;
      if (w.find('$') == std::string::npos) continue;
      std::vector<std::string> made;
      if (!spellings(w, values, made)) return true;
      for (auto& m : made) {
        if (m == w) continue;
        again = true;
        next.push_back(std::move(m));
      }
      if (next.size() > kMaxSpellings) return true;
    }
    if (!again) return false;
    current = std::move(next);
  }
  return std::any_of(current.begin(), current.end(), [](const std::string& w) { return names_stop(w); });
}

}  // namespace

bool is_stop(std::string_view name) { return one_of(name, kStops); }

namespace {

constexpr std::array<std::string_view, 13> kGuarded = {"rm",       "dd",     "halt",     "mkfs",    "reboot",
                                                       "wipefs",   "telinit", "poweroff", "shutdown", "diskutil",
                                                       "killall5", "systemctl", "launchctl"};

// Each place in `low` (lower-cased) where a guarded name stands whole: not joined to a
// name character on either side (mkfs.ext4 counts as mkfs), nor behind a path's "/"
// when `cuts_only`... handed to `f` with its position.
template <class F>
void guarded_places(std::string_view low, F f) {
  for (auto name : kGuarded) {
    for (auto at = low.find(name); at != std::string_view::npos; at = low.find(name, at + 1)) {
      auto end = at + name.size();
      bool before = at == 0 || !(name_char(low[at - 1]) || low[at - 1] == '-' || low[at - 1] == '.');
      bool after = end == low.size() || !(name_char(low[end]) || low[end] == '-') || (name == "mkfs" && low[end] == '.');
      if (before && after) f(at);
    }
  }
}

}  // namespace

bool is_guarded(std::string_view name) { return one_of(name, kGuarded) || name.starts_with("mkfs."); }

std::size_t guarded_count(std::string_view text) {
  // Most texts hold none of the names' first letters next to a second one; only the
  // rest is lowered and looked at closely.
  constexpr std::string_view kFirst = "rdhmwtpsklRDHMWTPSKL";
  bool maybe = false;
  for (std::size_t i = 0; i + 1 < text.size() && !maybe; ++i)
    maybe = kFirst.find(text[i]) != std::string_view::npos && (i == 0 || !name_char(text[i - 1]));
  if (!maybe) return 0;
  std::size_t n = 0;
  guarded_places(unicode::ascii_lower(text), [&n](std::size_t) { ++n; });
  return n;
}

std::optional<std::size_t> cut_guarded(std::string_view word) {
  auto low = unicode::ascii_lower(word);
  std::optional<std::size_t> out;
  guarded_places(low, [&](std::size_t at) {
    if (at == 0 || std::string_view(" \t\n;&|()/\\").find(low[at - 1]) != std::string_view::npos) return;
    if (!out || at < *out) out = at;
  });
  return out;
}

namespace {

bool pattern_char(char c) { return c == '*' || c == '?' || c == '['; }

// The package a deno specifier names ("npm:kill-port@2" -> "kill-port@2").
std::string_view without_specifier(std::string_view word) {
  for (std::string_view scheme : {"npm:", "jsr:"})
    if (word.size() > scheme.size() && unicode::ascii_iequals(word.substr(0, scheme.size()), scheme))
      return word.substr(scheme.size());
  return word;
}

}  // namespace

std::vector<std::string> completions(std::string_view word) {
  auto name = danger::program_name(word);
  if (std::none_of(name.begin(), name.end(), pattern_char)) return {};
  // A pattern of nothing but wildcards (*, ?*) completes to any file of the folder: it
  // names no program in particular. One that keeps a letter of the name names those
  // it can complete to.
  bool letter = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '[') {
      auto close = name.find(']', i + 2);
      if (close != std::string::npos) i = close;
      continue;
    }
    letter = letter || (name[i] >= 'a' && name[i] <= 'z');
  }
  std::vector<std::string> out;
  if (!letter) return out;
  for (auto stop : kStops)
    if (::fnmatch(name.c_str(), std::string(stop).c_str(), 0) == 0) out.emplace_back(stop);
  return out;
}

std::string named(std::string_view word) {
  word = without_specifier(word);
  if (word.empty()) return {};
  // A path names its last part; an address with a host or scheme names no program.
  if (word.find_first_of("/\\") != std::string_view::npos) {
    auto colon = word.find(':');
    if (colon != std::string_view::npos && colon != 1) return {};
  }
  auto name = danger::program_name(word);
  if (auto at = name.find('@', 1); at != std::string::npos) name.resize(at);  // a package's version
  if (name == "fkill-cli") name = "fkill";
  if (is_stop(name)) return name;
  auto matches = completions(word);
  return matches.empty() ? std::string() : matches.front();
}

namespace {

// The text of a PowerShell command line given in base64 after -EncodedCommand (-e,
// -ec, -enc...), decoded.
std::vector<std::string> encoded_commands(std::string_view text) {
  std::vector<std::string> out;
  // A word of the text from `at`, quotes removed.
  auto word_at = [&text](std::size_t at, bool lower) {
    auto end = at;
    while (end < text.size() && !ascii_space(text[end])) ++end;
    std::string w;
    for (char c : text.substr(at, end - at))
      if (c != '\'' && c != '"') w += lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return std::pair{w, end};
  };
  for (std::size_t at = text.find('-'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('-', at + 1)) {
    if (text[at + 1] != 'e' && text[at + 1] != 'E') continue;
    // The option stands as a word of its own, possibly quoted.
    std::size_t start = at;
    while (start > 0 && (text[start - 1] == '\'' || text[start - 1] == '"')) --start;
    if (start > 0 && !ascii_space(text[start - 1])) continue;
    auto [option, end] = word_at(start, true);
    at = end;
    if (!(option == "-e" || option == "-ec" ||
          (option.size() >= 4 && std::string_view("-encodedcommand").starts_with(option))))
      continue;
    while (end < text.size() && ascii_space(text[end])) ++end;
    auto [value, after] = word_at(end, false);
    if (auto bytes = ps::base64_bytes(value))
      if (auto decoded = ps::utf16le_text(*bytes)) out.push_back(std::move(*decoded));
  }
  return out;
}

// A set of bytes looked up by table, so that a text is read once for all of them.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view chars) {
    for (char c : chars) has_[static_cast<unsigned char>(c)] = true;
  }
  bool has(char c) const { return has_[static_cast<unsigned char>(c)]; }
  bool any_in(std::string_view text) const {
    return std::any_of(text.begin(), text.end(), [this](char c) { return has(c); });
  }

 private:
  std::array<bool, 256> has_{};
};

// What the shell joins or makes a word of: quotes, escapes, substitutions, variables,
// braces and patterns.
constexpr ByteSet kJoins("'\"\\$`{*?[");
// What makes more words or other words of one: braces and patterns.
constexpr ByteSet kMade("*?[{");
// What a flattened word keeps that may still make a name: variables, braces, patterns.
constexpr ByteSet kSpelled("${*?[");

// The lowered letter of an ASCII letter; any other byte as it is.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// For each byte, the stop names it may begin, in either case: bit 8 for "kill", bit n
// for kOtherStops[n]. Most positions of a text begin none and are passed over on this
// one look; the others try only their own names.
constexpr unsigned kKillBit = 1u << 8;
constexpr unsigned kDaemonBit = 1u << 9;
static_assert(kOtherStops.size() <= 8);
constexpr auto kNameStarts = [] {
  std::array<std::uint16_t, 256> table{};
  auto mark = [&table](char lower, unsigned bit) {
    table[static_cast<unsigned char>(lower)] |= static_cast<std::uint16_t>(bit);
    table[static_cast<unsigned char>(lower - 'a' + 'A')] |= static_cast<std::uint16_t>(bit);
  };
  mark('k', kKillBit);
  mark('s', kDaemonBit);
  for (std::size_t n = 0; n < kOtherStops.size(); ++n) mark(kOtherStops[n][0], 1u << n);
  return table;
}();

// Some stop program's name stands in the word, whatever the case of its letters.
bool any_name_in(std::string_view word) {
  auto at = [&word](std::size_t i, std::string_view name) {
    if (i + name.size() > word.size()) return false;
    for (std::size_t k = 1; k < name.size(); ++k)
      if (lower_ascii(word[i + k]) != name[k]) return false;
    return true;
  };
  for (std::size_t i = 0; i < word.size(); ++i) {
    unsigned names = kNameStarts[static_cast<unsigned char>(word[i])];
    if (names == 0) continue;
    if ((names & kKillBit) != 0 && at(i, "kill")) return true;
    if ((names & kDaemonBit) != 0 && at(i, kDaemonStop)) return true;
    for (names &= kKillBit - 1; names != 0; names &= names - 1)
      if (at(i, kOtherStops[static_cast<std::size_t>(std::countr_zero(names))])) return true;
  }
  return false;
}

}  // namespace

namespace {

void expand_braces(const std::string& word, std::vector<std::string>& out);

// The words of a flattened text, cut at what ends a word in `shell`.
std::vector<std::string_view> sh_words(std::string_view flat, Shell shell = Shell::Sh) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < flat.size()) {
    while (at < flat.size() && hard_separator(flat[at], shell)) ++at;
    auto end = at;
    while (end < flat.size() && !hard_separator(flat[end], shell)) ++end;
    if (end > at) out.push_back(flat.substr(at, end - at));
    at = end;
  }
  return out;
}

// A word the shell completes or expands into one that names a stop: a pattern
// (/bin/k?ll) or braces ({kill,5}, k{i,}ll).
bool made_into_stop(std::string_view w) {
  std::vector<std::string> words;
  expand_braces(std::string(w), words);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& e) { return names_stop(e) || !completions(e).empty(); });
}

}  // namespace

bool held(std::string_view text, Shell shell) {
  // PowerShell started with its command line in base64, from any shell.
  for (const auto& decoded : encoded_commands(text))
    if (held(decoded, Shell::PowerShell)) return true;
  // A sh text without quotes, escapes, substitutions, variables, patterns or braces is
  // its own flattened text but for the case of its letters, and holds no word that
  // names a stop unless a name stands in it as written.
  if (shell == Shell::Sh && !kJoins.any_in(text) && !any_name_in(text))
    return false;
  auto flat = flattened(text, shell);
  // Without variables to put together, a name that is nowhere in the text is in no word,
  // and each word is judged as it stands.
  bool references = shell == Shell::Sh && flat.find('$') != std::string::npos;
  bool made = shell == Shell::Sh && kMade.any_in(flat);
  std::vector<std::string_view> words;
  if (made) {
    words = sh_words(flat);
    if (std::any_of(words.begin(), words.end(),
                    [](std::string_view w) { return kMade.any_in(w) && made_into_stop(w); }))
      return true;
  }
  if (!references && !any_name_in(flat)) return false;
  if (!made) words = sh_words(flat, shell);
  if (!references) return std::any_of(words.begin(), words.end(), [](std::string_view w) { return names_stop(w); });
  auto values = assigned(words);
  return std::any_of(words.begin(), words.end(),
                     [&values](std::string_view w) { return word_names_stop(w, values); });
}

namespace {

// ---- the census -----------------------------------------------------------------------

// More words than this from one brace expansion are not made.
constexpr std::size_t kMaxBraceWords = 16;

// The words the shell makes of one word by brace expansion ({kill,5} -> kill 5,
// k{i,}ll -> kill kll); the word itself when it holds none.
void expand_braces(const std::string& word, std::vector<std::string>& out) {
  for (std::size_t open = word.find('{'); open != std::string::npos; open = word.find('{', open + 1)) {
    if (open > 0 && word[open - 1] == '$') continue;  // ${NAME}
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string::npos;
    for (std::size_t i = open + 1; i < word.size() && close == std::string::npos; ++i) {
      if (word[i] == '{') ++depth;
      if (word[i] == '}' && depth-- == 0) close = i;
      if (word[i] == ',' && depth == 0) commas.push_back(i);
    }
    if (close == std::string::npos || commas.empty()) continue;
    commas.push_back(close);
    auto head = word.substr(0, open);
    auto tail = word.substr(close + 1);
    std::size_t from = open + 1;
    for (auto cut : commas) {
      if (out.size() >= kMaxBraceWords) return;
      expand_braces(head + word.substr(from, cut - from) + tail, out);
      from = cut + 1;
    }
    return;
  }
  out.push_back(word);
}

// Variables whose value a program runs as a command line or a file of commands.
bool runs_variable(std::string_view name) {
  for (std::string_view end : {"editor", "pager", "_command", "askpass"})
    if (name.ends_with(end)) return true;
  return one_of(name, std::array<std::string_view, 11>{"bash_env", "env", "lessopen", "lessclose", "shell", "browser",
                                                       "git_ssh", "git_external_diff", "npm_config_script_shell",
                                                       "makeflags", "gnumakeflags"});
}

// The stop a spelled word names: as a program word, as the value of an option or a
// setting (--exec=kill, scripts.k=kill, alias.x=!kill), or as the value of a
// variable that a program runs.
std::string word_name(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return named(w);
  auto key = w.substr(0, eq);
  if (key.back() == '+') key.remove_suffix(1);
  auto value = w.substr(eq + 1);
  while (value.starts_with('!')) value.remove_prefix(1);
  bool variable = !key.empty() && name_start(key[0]) && std::all_of(key.begin(), key.end(), name_char);
  if (variable) return runs_variable(key) ? named(value) : std::string();
  auto whole = named(w);
  return whole.empty() ? named(value) : whole;
}

// A character that may stand in a program's name, or join names into another one.
bool joins_name(char c) { return name_char(c) || c == '-' || c == '.'; }

// The stop names that stand in a word where a program may cut it and run the rest:
// behind "!", "=", ":", "%", a quote and any other character that is no part of a
// name (vim's "!kill 5", exec=kill, ext::sh -c kill%20...), and behind the letters of
// a short option that takes its value in the same word (git grep -Okill).
template <class Add>
void cut_names(std::string_view w, Add add) {
  if (!any_name_in(w)) return;
  bool cluster = w.size() > 2 && w[0] == '-' && w[1] != '-';
  for (auto stop : kStops) {
    for (auto at = w.find(stop); at != std::string_view::npos; at = w.find(stop, at + 1)) {
      auto end = at + stop.size();
      if (end < w.size() && joins_name(w[end])) continue;
      bool behind_cut = at == 0 || (!joins_name(w[at - 1]) && w[at - 1] != '/' && w[at - 1] != '\\');
      // The value of ${NAME:=kill} is the variable's, read where it is used.
      if (auto open = w.rfind("${", at); open != std::string_view::npos && w.find('}', open) > at) continue;
      bool behind_option = cluster && at >= 2 &&
                           std::all_of(w.begin() + 1, w.begin() + static_cast<std::ptrdiff_t>(at),
                                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
      if (behind_cut || behind_option) add(stop, at);
    }
  }
}

}  // namespace

std::optional<std::size_t> cut_stop(std::string_view word) {
  std::optional<std::size_t> out;
  cut_names(word, [&](std::string_view, std::size_t at) {
    if (at > 0 && (!out || at < *out)) out = at;
  });
  return out;
}

namespace {

// The distinct stop names of one word, in every spelling of its variables (a value
// may hold several words).
void word_names(const std::string& word, const Values& values, std::vector<std::string>& names) {
  auto add = [&names](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  std::vector<std::string> current{word};
  for (int round = 0; round < kMaxRounds && !current.empty(); ++round) {
    std::vector<std::string> next;
    for (const auto& w : current) {
      add(word_name(w));
      cut_names(w, [&add](std::string_view stop, std::size_t) { add(std::string(stop)); });
      if (w.find('$') == std::string::npos) continue;
      std::vector<std::string> made;
      if (!spellings(w, values, made) || next.size() + made.size() > kMaxSpellings) {
        // Too many spellings to follow: the word counts as naming a stop.
        add("kill");
        return;
      }
      for (const auto& m : made) {
        if (m == w) continue;
        auto pieces = sh_words(m);
        // A value of many words is not taken apart for every use of it.
        if (pieces.size() > kMaxSpellings * 4) {
          add("kill");
          return;
        }
        for (auto piece : pieces) next.emplace_back(piece);
      }
    }
    current = std::move(next);
  }
}

// Each word of a sh text as the shell cuts it, handed to `f`: quotes, escapes and
// substitutions stay inside the words they stand in.
template <class F>
void each_shell_word(std::string_view t, F f) {
  static constexpr ByteSet kSeparators(" \t\n\r\v\f;&|()<>");
  auto separator = [](char c) { return kSeparators.has(c); };
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  bool first = true;  // the next word begins a command
  auto emit = [&](std::string_view w) {
    if constexpr (std::is_invocable_v<F, std::string_view, bool>)
      f(w, first);
    else
      f(w);
    first = false;
  };
  while (i < t.size()) {
    char c = t[i];
    if (start == std::string_view::npos) {
      if (separator(c)) {
        first = first || (c != ' ' && c != '\t');
        ++i;
        continue;
      }
      start = i;
    }
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      auto end = t.find('\'', i + 1);
      i = end == std::string_view::npos ? t.size() : end + 1;
    } else if (c == '$' && i + 1 < t.size() && t[i + 1] == '\'') {
      i = std::min(danger::ansi_c_end(t, i + 2) + 1, t.size());
    } else if (c == '$' && i + 1 < t.size() && t[i + 1] == '(') {
      i = handed::substitution_end(t, i + 1);
    } else if (c == '"') {
      for (++i; i < t.size() && t[i] != '"';) {
        if (t[i] == '\\') i += 2;
        else if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '(') i = handed::substitution_end(t, i + 1);
        else ++i;
      }
      ++i;
    } else if (c == '`') {
      auto end = t.find('`', i + 1);
      i = end == std::string_view::npos ? t.size() : end + 1;
    } else if (separator(c)) {
      emit(t.substr(start, i - start));
      first = first || (c != ' ' && c != '\t');
      start = std::string_view::npos;
      ++i;
    } else {
      ++i;
    }
  }
  if (start != std::string_view::npos) emit(t.substr(start, std::min(i, t.size()) - start));
}

// Where the value of an assignment word (NAME=..., NAME+=...) begins; 0 for any other word.
std::size_t assignment_value(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0 || !name_start(w[0])) return 0;
  auto key = w.substr(0, w[eq - 1] == '+' ? eq - 1 : eq);
  return !key.empty() && std::all_of(key.begin(), key.end(), name_char) ? eq + 1 : 0;
}

}  // namespace

std::vector<std::string> brace_words(std::string_view word) {
  std::vector<std::string> out;
  expand_braces(std::string(word), out);
  return out;
}

std::string value_named(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  auto lower = unicode::ascii_lower(word);
  auto name = word_name(lower);
  return name == named(lower) ? std::string() : name;
}

Census census(std::string_view text) {
  if (text.find('$') == std::string_view::npos) return {};
  auto flat = flattened(text, Shell::Sh, false);
  Census out;
  // A value is the whole of its word, quoted spaces and all (K='sudo kill').
  each_shell_word(text, [&out](std::string_view w) {
    auto at = assignment_value(w);
    if (at == 0) return;
    auto key = unicode::ascii_lower(w.substr(0, at - 1));
    if (key.ends_with('+')) key.pop_back();
    out.values[key].push_back(flattened(w.substr(at), Shell::Sh, false));
  });
  // The words of `for NAME in ...`.
  for (auto& [name, list] : assigned(sh_words(flat)))
    if (!out.values.contains(name)) out.values.emplace(name, std::move(list));
  return out;
}

void count_names(std::string_view text, const Census& census, Tally& into) {
  // Without a name written out, only what the shell joins or makes can give one.
  if (!any_name_in(text) && !kJoins.any_in(text)) return;
  // The word after -s is a signal (timeout -s KILL 5 make) and names no program.
  bool signal_next = false;
  bool prefix = true;  // the words so far of this command are assignments
  auto signal_option = [](std::string_view w) { return w == "-s" || w == "--signal"; };
  each_shell_word(text, [&](std::string_view raw, bool first) {
    // The assignments after env and the declaring builtins are assignments still.
    if ((first || prefix) && one_of(raw, std::array<std::string_view, 6>{"env", "export", "local", "readonly",
                                                                          "declare", "typeset"})) {
      prefix = true;
      signal_next = false;
      return;
    }
    auto at = assignment_value(raw);
    prefix = (first || prefix) && at > 0;
    // An assignment keeps its value for later; it names a stop where a program runs
    // the variable (GIT_EDITOR='kill 5'). Among a program's words it is a word like
    // any other (ssh -o ProxyCommand=kill).
    if (prefix) {
      auto key = unicode::ascii_lower(raw.substr(0, at - 1));
      if (key.ends_with('+')) key.pop_back();
      if (!runs_variable(key)) {
        signal_next = false;
        return;
      }
      raw = raw.substr(at);
    }
    // A word of plain characters names a stop only by holding one's name.
    if (!kJoins.any_in(raw) && !any_name_in(raw)) {
      signal_next = signal_option(raw);
      return;
    }
    auto word = flattened(raw, Shell::Sh, false);
    for (auto w : sh_words(word)) {
      bool signal = signal_next;
      signal_next = signal_option(w);
      if (signal || (!kSpelled.any_in(w) && !any_name_in(w))) continue;
      std::vector<std::string> spelled;
      expand_braces(std::string(w), spelled);
      std::vector<std::string> names;
      for (const auto& s : spelled) word_names(s, census.values, names);
      for (const auto& n : names) ++into[n];
    }
  });
}

// ---- program code ------------------------------------------------------------------------

namespace {

bool code_name_char(char c) { return name_char(c) || c == '-'; }

// The position of the character that closes `open` at `at` (quotes hide brackets),
// or the end.
std::size_t closing(std::string_view code, std::size_t at, char open) {
  const char close = open == '(' ? ')' : open == '{' ? '}' : open == '[' ? ']' : open == '<' ? '>' : open;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = at + 1; i < code.size(); ++i) {
    char c = code[i];
    if (c == '\\') {
      ++i;
    } else if (close == open) {
      if (c == close) return i;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == open) {
      ++depth;
    } else if (c == close && depth-- == 0) {
      return i;
    }
  }
  return code.size();
}

// A string of the code: adjacent literals joined ('ki' 'll 5' is one string in
// Python and C), one level of the language's escapes removed.
struct Literal {
  std::size_t open = 0;   // its first quote (or the q of q{...})
  std::size_t close = 0;  // its last closing quote
  std::string text;
  bool command = false;   // the language runs it as a command line (`...`, qx{...}, %x[...])
};

std::vector<Literal> literals(std::string_view code, Lang lang) {
  std::vector<Literal> out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    std::size_t quote = code.size();
    Literal lit;
    lit.open = i;
    if (c == '\'' || c == '"') {
      quote = i;
    } else if (c == '`') {
      quote = i;
      lit.command = lang != Lang::Js;  // a template string in JavaScript
    } else if ((c == 'q' || c == '%') && (i == 0 || !code_name_char(code[i - 1]))) {
      // The quote-like forms of Perl and Ruby: q{...}, qq(...), qx(...), %x[...].
      auto j = i + 1;
      if (j < code.size() && std::string_view("qQwx").find(code[j]) != std::string_view::npos) {
        lit.command = code[j] == 'x';
        ++j;
      }
      if (j < code.size() && std::string_view("{([<").find(code[j]) != std::string_view::npos) quote = j;
    } else if (c == '/' && lang != Lang::Python && lang != Lang::Php && lang != Lang::Any) {
      // A regular expression (/kill -9/), where an operand may begin.
      auto k = i;
      while (k > 0 && ascii_space(code[k - 1])) --k;
      auto word = k;
      while (word > 0 && name_char(code[word - 1])) --word;
      if (k == 0 || std::string_view("(,=:[!&|?{};~").find(code[k - 1]) != std::string_view::npos ||
          one_of(code.substr(word, k - word), std::array<std::string_view, 12>{"if", "unless", "and", "or", "not", "return",
                                                                            "split", "grep", "map", "when", "while", "until"}))
        quote = i;
    }
    if (quote == code.size()) continue;
    auto close = closing(code, quote, code[quote]);
    std::string raw(code.substr(quote + 1, close - quote - 1));
    while (!lit.command && close + 1 < code.size()) {
      auto k = close + 1;
      while (k < code.size() && ascii_space(code[k])) ++k;
      if (k >= code.size() || (code[k] != '\'' && code[k] != '"')) break;
      auto next = closing(code, k, code[k]);
      raw.append(code.substr(k + 1, next - k - 1));
      close = next;
    }
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\' && k + 1 < raw.size() && std::string_view("\\'\"`").find(raw[k + 1]) != std::string_view::npos)
        ++k;
      lit.text += raw[k];
    }
    lit.close = std::min(close, code.size() - 1);
    i = lit.close;
    out.push_back(std::move(lit));
  }
  return out;
}

// The literal that covers `at`, if one does.
const Literal* literal_at(const std::vector<Literal>& lits, std::size_t at) {
  auto it = std::upper_bound(lits.begin(), lits.end(), at, [](std::size_t p, const Literal& l) { return p < l.open; });
  if (it == lits.begin()) return nullptr;
  --it;
  return at <= it->close ? &*it : nullptr;
}

// The name before the "(" at `paren`: "os.system", "subprocess.run", ".execsync"
// (lower-cased); empty when none stands there.
std::string call_name(std::string_view code, std::size_t paren) {
  auto end = paren;
  while (end > 0 && ascii_space(code[end - 1])) --end;
  auto start = end;
  while (start > 0 && (name_char(code[start - 1]) || code[start - 1] == '.' || code[start - 1] == ':' ||
                       code[start - 1] == '$'))
    --start;
  return unicode::ascii_lower(code.substr(start, end - start));
}

std::string_view last_part(std::string_view chain) {
  auto at = chain.find_last_of(".:");
  return at == std::string_view::npos ? chain : chain.substr(at + 1);
}

// Calls that start a command: the shell's (system, popen, exec, backquotes) and
// those of the languages' process libraries.
bool starts_commands(std::string_view chain, std::string_view code) {
  static constexpr std::array<std::string_view, 40> kRunners = {
      "system",      "popen",        "popen2",     "popen3",       "popen4",     "exec",       "execl",
      "execle",      "execlp",       "execv",      "execve",       "execvp",     "execvpe",    "execsync",
      "execfile",    "execfilesync", "spawn",      "spawnsync",    "spawnl",     "spawnle",    "spawnlp",
      "spawnv",      "spawnve",      "spawnvp",    "check_call",   "check_output", "getoutput", "getstatusoutput",
      "shell_exec",  "passthru",     "proc_open",  "execute",      "capture2",   "capture2e",  "capture3",
      "processbuilder", "command",   "startprocess", "run_command", "pipeline_r"};
  auto last = last_part(chain);
  if (one_of(last, kRunners)) return true;
  if (last == "call" || last == "run" || last == "popen")
    return chain.find("subprocess") != std::string_view::npos || code.find("subprocess") != std::string_view::npos;
  return chain.ends_with("command::new");
}

bool kill_name(std::string_view s) { return s == "kill" || s == "killpg"; }

// The words of a call's arguments, as written (quotes kept), cut at the commas outside
// brackets and quotes.
std::vector<std::string> raw_arguments(std::string_view code, std::size_t open, std::size_t end) {
  std::vector<std::string> out;
  std::string arg;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open + 1; i < end && i < code.size(); ++i) {
    char c = code[i];
    if (quote != 0) {
      if (c == '\\' && i + 1 < end) arg += code[i++];
      else if (c == quote) quote = 0;
      arg += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c == ',' && depth == 0) {
      out.push_back(std::move(arg));
      arg.clear();
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (!ascii_space(c)) arg += c;
  }
  if (!arg.empty() || !out.empty()) out.push_back(std::move(arg));
  return out;
}

std::string_view unquoted(std::string_view w) {
  if (w.size() >= 2 && (w.front() == '\'' || w.front() == '"') && w.back() == w.front()) return w.substr(1, w.size() - 2);
  return w;
}

bool digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An argument of a kill call that names the signal: signal.SIGKILL, 'SIGTERM', :KILL,
// "TERM", and a small number beside another argument.
bool signal_argument(std::string_view arg, bool beside_another) {
  auto bare = unquoted(arg);
  if (bare.starts_with(':')) bare.remove_prefix(1);
  if (digits(bare)) return beside_another && bare.size() <= 2;
  auto low = unicode::ascii_lower(bare);
  if (low.find("sig") != std::string::npos) return true;
  return one_of(low, std::array<std::string_view, 11>{"kill", "term", "hup", "int", "quit", "usr1", "usr2", "stop",
                                                      "cont", "abrt", "alrm"});
}

// The values the code gives `name` ("p = 1234"); none unless each is a number.
std::optional<std::vector<std::string>> number_values(std::string_view code, std::string_view name,
                                                      const std::vector<Literal>& lits) {
  std::vector<std::string> out;
  for (auto at = code.find(name); at != std::string_view::npos; at = code.find(name, at + 1)) {
    auto end = at + name.size();
    if ((at > 0 && name_char(code[at - 1])) || (end < code.size() && name_char(code[end])) ||
        literal_at(lits, at) != nullptr)
      continue;
    auto k = end;
    while (k < code.size() && ascii_space(code[k])) ++k;
    if (k >= code.size() || code[k] != '=' || (k + 1 < code.size() && code[k + 1] == '=')) continue;
    ++k;
    while (k < code.size() && ascii_space(code[k])) ++k;
    auto v = k;
    while (v < code.size() && code[v] >= '0' && code[v] <= '9') ++v;
    auto rest = v;
    while (rest < code.size() && (code[rest] == ' ' || code[rest] == '\t')) ++rest;
    if (v == k || (rest < code.size() && std::string_view(";\n\r,)}").find(code[rest]) == std::string_view::npos))
      return std::nullopt;
    out.emplace_back(code.substr(k, v - k));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The sh words for the processes an argument of a kill call names: a number, a
// variable the code sets to numbers, or the content of a file it reads
// (int(open("app.pid").read())); none when they cannot be read.
std::optional<std::string> kill_operand(std::string_view arg, std::string_view code, const std::vector<Literal>& lits) {
  auto bare = unquoted(arg);
  if (digits(bare)) return std::string(bare);
  if (!bare.empty() && name_start(bare[0]) && std::all_of(bare.begin(), bare.end(), name_char)) {
    auto values = number_values(code, bare, lits);
    if (!values) return std::nullopt;
    std::string out;
    for (const auto& v : *values) out += (out.empty() ? "" : " ") + v;
    return out;
  }
  auto low = unicode::ascii_lower(arg);
  bool reads = false;
  for (std::string_view call : {"open(", "readfilesync(", "readfile(", "file_get_contents(", "read_text(", "file.read(",
                                "io.read(", "slurp("})
    reads = reads || low.find(call) != std::string::npos;
  auto quote = arg.find_first_of("'\"");
  if (!reads || quote == std::string_view::npos) return std::nullopt;
  auto end = arg.find(arg[quote], quote + 1);
  if (end == std::string_view::npos || arg.find_first_of("'\"", end + 1) != std::string_view::npos) return std::nullopt;
  return "$(cat " + check_util::sh_quoted(arg.substr(quote + 1, end - quote - 1)) + ")";
}

}  // namespace

Code in_code(std::string_view code, Lang lang) {
  constexpr std::size_t kMaxStops = 64;
  Code out;
  auto lits = literals(code, lang);
  auto add = [&out](std::vector<std::string>& list, std::string text) {
    if (out.runs.size() + out.kills.size() < kMaxStops)
      list.push_back(std::move(text));
    else
      out.unknown = true;
  };
  // The brackets open around each literal, innermost last.
  std::vector<std::vector<std::size_t>> around(lits.size());
  {
    std::vector<std::size_t> open;
    std::size_t next = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (next < lits.size() && i == lits[next].open) {
        around[next] = open;
        i = lits[next++].close;
        continue;
      }
      char c = code[i];
      if (c == '(' || c == '[' || c == '{') open.push_back(i);
      if ((c == ')' || c == ']' || c == '}') && !open.empty()) open.pop_back();
    }
  }
  // A call that starts a command with what the code makes at run time.
  auto computed_call = [&](std::size_t paren) {
    auto k = paren + 1;
    while (k < code.size() && ascii_space(code[k])) ++k;
    if (k >= code.size()) return false;
    if (const auto* lit = literal_at(lits, k); lit != nullptr && lit->open == k) {
      auto after = lit->close + 1;
      while (after < code.size() && ascii_space(code[after])) ++after;
      bool interpolated = lit->text.find("${") != std::string::npos || lit->text.find("#{") != std::string::npos;
      return interpolated || after >= code.size() || (code[after] != ',' && code[after] != ')');
    }
    // A list of words: each a literal or a number.
    if (code[k] == '[') {
      auto end = closing(code, k, '[');
      for (const auto& item : raw_arguments(code, k, end))
        if (!digits(item) && (item.size() < 2 || (item.front() != '\'' && item.front() != '"') || item.back() != item.front()))
          return true;
      return false;
    }
    return true;
  };
  // Calls that start commands, and whether one takes a command made at run time.
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (const auto* lit = literal_at(lits, i)) {
      i = lit->close;
      continue;
    }
    if (code[i] == '(' && starts_commands(call_name(code, i), code) && computed_call(i)) out.computed = true;
    // awk's pipes to and from a command held in a variable: print | cmd, cmd | getline.
    if (lang == Lang::Awk && code[i] == '|' && (i + 1 >= code.size() || code[i + 1] != '|') &&
        (i == 0 || code[i - 1] != '|')) {
      auto k = i + 1;
      if (k < code.size() && code[k] == '&') ++k;
      while (k < code.size() && ascii_space(code[k])) ++k;
      if (k < code.size() && name_start(code[k]) && code.substr(k).find("getline") != 0) out.computed = true;
    }
  }
  bool data_names = false;  // a string that names a stop but runs nowhere
  bool data_guarded = false;  // a string that names a guarded program but runs nowhere
  Census none;
  for (std::size_t n = 0; n < lits.size(); ++n) {
    const auto& lit = lits[n];
    std::optional<std::size_t> call;  // the "(" of the call it is an argument of
    const auto& open = around[n];
    if (!open.empty() && code[open.back()] == '(') call = open.back();
    if (open.size() >= 2 && code[open.back()] == '[' && code[open[open.size() - 2]] == '(') call = open[open.size() - 2];
    auto chain = call ? call_name(code, *call) : std::string();
    // Perl's list operators without parentheses: system "kill 5"; exec "kill", "5".
    if (!call && lang == Lang::Perl) {
      auto k = lit.open;
      while (k > 0 && ascii_space(code[k - 1])) --k;
      auto start = k;
      while (start > 0 && name_char(code[start - 1])) --start;
      auto word = code.substr(start, k - start);
      if (word == "system" || word == "exec" || word == "qx") chain = std::string(word);
    }
    // Python's exec and eval, and the eval of the other languages, run a string as code.
    if (auto last = last_part(chain); (last == "exec" && lang == Lang::Python) || last == "eval") {
      auto inner = in_code(lit.text, lang);
      for (auto& t : inner.runs) add(out.runs, std::move(t));
      for (auto& t : inner.kills) add(out.kills, std::move(t));
      out.unknown = out.unknown || inner.unknown;
      out.computed = out.computed || inner.computed;
      continue;
    }
    // open(F, "|-", "kill 5"): the string after the mode runs.
    if (call && last_part(chain) == "open" && lang != Lang::Python) {
      auto before = code.substr(*call, lit.open - *call);
      if (before.find("|-") != std::string_view::npos || before.find("-|") != std::string_view::npos)
        chain = "system";
    }
    // A kill looked up by its name: getattr(os, "kill"), Process.send(:kill), os["kill"].
    if (kill_name(unicode::ascii_lower(lit.text))) {
      bool index = !open.empty() && code[open.back()] == '[' && open.back() > 0 &&
                   (name_char(code[open.back() - 1]) || code[open.back() - 1] == ')' || code[open.back() - 1] == ']');
      if (index || one_of(last_part(chain), std::array<std::string_view, 6>{"getattr", "send", "public_send", "__send__",
                                                                             "method", "get"}))
        out.unknown = true;
    }
    bool runs = lit.command || (!chain.empty() && starts_commands(chain, code));
    // The words of a list that starts a command (["bash", "-c", "kill 5"]) are read from
    // its first word.
    bool list = runs && !lit.command && !open.empty() && code[open.back()] == '[';
    if (list) {
      auto first = open.back() + 1;
      while (first < code.size() && ascii_space(code[first])) ++first;
      if (first != lit.open) continue;
    }
    std::string text = lit.text;
    // Perl's open of a pipe: open(F, "kill 5 |"), open(F, "-|", "kill 5").
    if (!runs && last_part(chain) == "open") {
      auto t = unicode::trim(text);
      if (t.starts_with('|') || t.ends_with('|')) {
        runs = true;
        text = std::string(unicode::trim(t.substr(t.starts_with('|') ? 1 : 0, t.size() - 1)));
      }
    }
    // awk's pipes: "kill 5" | getline, print | "kill 5".
    if (!runs && lang == Lang::Awk) {
      auto after = lit.close + 1;
      while (after < code.size() && ascii_space(code[after])) ++after;
      auto before = lit.open;
      while (before > 0 && ascii_space(code[before - 1])) --before;
      bool pipe_after = after < code.size() && code[after] == '|' && (after + 1 >= code.size() || code[after + 1] != '|');
      bool pipe_before = before > 0 && (code[before - 1] == '|' || (code[before - 1] == '&' && before > 1 &&
                                                                      code[before - 2] == '|')) &&
                         !(before > 1 && code[before - 2] == '|' && code[before - 1] == '|');
      runs = pipe_after || pipe_before;
    }
    auto next = lit.close + 1;
    while (next < code.size() && (ascii_space(code[next]) || code[next] == ',')) ++next;
    if (runs && !lit.command &&
        (list || !named(text).empty() || is_guarded(danger::program_name(text)) ||
         (next < code.size() && code[next] == '['))) {
      // The program and its words: the items of the list, or of the list after it
      // (spawn("kill", ["-9", pid])).
      std::size_t k = lit.close + 1;
      while (k < code.size()) {
        while (k < code.size() && (ascii_space(code[k]) || code[k] == ',' || code[k] == '[')) ++k;
        if (k >= code.size()) break;
        if (const auto* item = literal_at(lits, k); item != nullptr && item->open == k) {
          text += ' ';
          text += check_util::sh_quoted(item->text);
          k = item->close + 1;
          continue;
        }
        auto end = k;
        while (end < code.size() && (name_char(code[end]) || code[end] == '.')) ++end;
        if (end == k) break;
        // A number, or a value the code makes (a variable, a call): a word of its own.
        text += ' ';
        text.append(code.substr(k, end - k));
        k = end;
      }
    }
    Tally names;
    count_names(text, none, names);
    if (!runs) {
      data_names = data_names || !names.empty();
      data_guarded = data_guarded || guarded_count(text) > 0;
      continue;
    }
    // A command line that starts a guarded program runs too, for the rules that guard it.
    if (names.empty() && !lit.command && guarded_count(text) == 0) continue;
    // A command put together at run time ("kill " $1, "kill " + pid): the processes it
    // names cannot be read.
    if (!list) {
      auto after = lit.close + 1;
      while (after < code.size() && (code[after] == ' ' || code[after] == '\t')) ++after;
      if (after < code.size() && std::string_view(",)];}\n|").find(code[after]) == std::string_view::npos &&
          !names.empty())
        out.unknown = true;
    }
    add(out.runs, std::move(text));
  }
  // A command made at run time may be made of the strings that name a stop.
  if (out.computed && data_names) out.unknown = true;
  if (out.computed && data_guarded) out.guarded_unknown = true;
  if (lang == Lang::Awk) return out;
  // Calls of a kill function: os.kill(5, 9), process.kill(5), posix_kill(5, 9),
  // Process.kill 9, 5; kill 'TERM', $pid in Perl.
  bool language = lang == Lang::Python || lang == Lang::Js || lang == Lang::Ruby || lang == Lang::Php;
  std::size_t at = 0;
  while (at < code.size()) {
    if (const auto* lit = literal_at(lits, at)) {
      at = lit->close + 1;
      continue;
    }
    if (!name_char(code[at])) {
      ++at;
      continue;
    }
    auto end = at;
    while (end < code.size() && name_char(code[end])) ++end;
    auto token = unicode::ascii_lower(code.substr(at, end - at));
    bool method = at > 0 && (code[at - 1] == '.' || code[at - 1] == ':');
    auto start = at;
    at = end;
    if (start > 0 && (name_char(code[start - 1]) || code[start - 1] == '-' || code[start - 1] == '$')) continue;
    bool group = token.ends_with("killpg");
    if (token != "kill" && !token.ends_with("_kill") && !group) continue;
    std::vector<std::string> args;
    bool called = true;
    if (end < code.size() && code[end] == '(') {
      auto close = closing(code, end, '(');
      args = raw_arguments(code, end, close);
      at = std::max(at, close);
    } else if (end + 1 < code.size() && code[end] == ' ' &&
               ((method && std::string_view("'\":$-0123456789").find(code[end + 1]) != std::string_view::npos) ||
                (lang == Lang::Perl && std::string_view("=;)}").find(code[end + 1]) == std::string_view::npos))) {
      // Called without parentheses, to the end of the statement; Perl's "=>" is a comma.
      auto stop = code.find_first_of(";\n})", end);
      if (stop == std::string_view::npos) stop = code.size();
      std::string list = "(" + std::string(code.substr(end, stop - end)) + ")";
      for (auto arrow = list.find("=>"); arrow != std::string::npos; arrow = list.find("=>", arrow)) list.replace(arrow, 2, ",");
      args = raw_arguments(list, 0, list.size() - 1);
      at = stop;
    } else {
      called = false;
    }
    if (group) {
      // A process group: its members cannot be known in advance.
      if (called || language) out.unknown = true;
      continue;
    }
    if (!called) {
      // A kill function handed on rather than called here (f = os.kill); in Perl a
      // kill whose list cannot be read.
      if (language || (lang == Lang::Perl && !method)) out.unknown = true;
      continue;
    }
    if (args.size() >= 2) {
      // The signal: first in Ruby and Perl (Process.kill(:TERM, pid)), after the ids elsewhere.
      bool front = lang == Lang::Ruby || lang == Lang::Perl;
      for (std::size_t k = 0; k < args.size(); ++k) {
        auto at = front ? k : args.size() - 1 - k;
        if (!signal_argument(args[at], true)) continue;
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
    } else if (args.size() == 1 && signal_argument(args.front(), false)) {
      args.clear();
    }
    // No process named: the call stops the code's own child (child.kill(), p.kill('SIGTERM')).
    if (args.empty()) continue;
    std::string text = "kill";
    bool read = true;
    for (const auto& a : args) {
      auto w = kill_operand(a, code, lits);
      if (!w) {
        read = false;
        break;
      }
      text += ' ';
      text += *w;
    }
    if (read)
      add(out.kills, std::move(text));
    else
      out.unknown = true;
  }
  return out;
}

namespace {

// ---- programs that only read their arguments -----------------------------------------------

// The value of option `w` at `i` when it is one of `names` ("-e X", "--eval=X",
// "-eX"): the value, with `i` moved past it; none otherwise.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::size_t& i,
                                        std::initializer_list<std::string_view> shorts,
                                        std::initializer_list<std::string_view> longs) {
  const auto& w = args[i];
  for (auto l : longs) {
    if (w == l) return i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::string();
    if (w.size() > l.size() && w.starts_with(l) && w[l.size()] == '=') return w.substr(l.size() + 1);
  }
  for (auto s : shorts) {
    if (w == s) return i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::string();
    if (w.size() > s.size() && w.starts_with(s)) return w.substr(s.size());
  }
  return std::nullopt;
}

// One command of a sed script, read far enough to find what it runs: the e command
// runs its text (or the pattern space when it has none) and the e flag of s runs the
// pattern space after the substitution. Reading stops at anything it does not know.
void sed_script(std::string_view s, Unrun& u) {
  std::size_t i = 0;
  auto to_line_end = [&]() {
    while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
  };
  // Past a text that ends at `delim` (a regular expression or a replacement).
  auto past = [&](char delim) {
    while (i < s.size() && s[i] != delim) {
      if (s[i] == '\\') ++i;
      ++i;
    }
    ++i;
  };
  while (i < s.size()) {
    while (i < s.size() && std::string_view(" \t\n;{}!").find(s[i]) != std::string_view::npos) ++i;
    // Addresses: numbers, $, /re/, \cREc, with , ~ + between.
    while (i < s.size()) {
      char c = s[i];
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+' || c == ' ') {
        ++i;
      } else if (c == '/') {
        ++i;
        past('/');
        while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      } else if (c == '\\' && i + 1 < s.size()) {
        char d = s[i + 1];
        i += 2;
        past(d);
      } else {
        break;
      }
    }
    while (i < s.size() && (s[i] == '!' || s[i] == ' ')) ++i;
    if (i >= s.size()) return;
    char cmd = s[i++];
    switch (cmd) {
      case '{':
      case '}':
      case ';':
      case '\n':
        break;
      case '#':
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
      case 'w':
      case 'W':
        to_line_end();
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        while (i < s.size() && s[i] != ';' && s[i] != '\n') ++i;
        break;
      case 'e': {
        auto start = i;
        to_line_end();
        auto text = unicode::trim(s.substr(start, std::min(i, s.size()) - start));
        if (text.empty())
          u.unknown = true;  // the pattern space, which is the file's text
        else
          u.shell.emplace_back(text);
        break;
      }
      case 's':
      case 'y': {
        if (i >= s.size()) return;
        char d = s[i++];
        past(d);
        past(d);
        while (i < s.size() && std::string_view(";\n}").find(s[i]) == std::string_view::npos) {
          if (cmd == 's' && s[i] == 'e') u.unknown = true;
          if (s[i] == 'w') {
            to_line_end();
            break;
          }
          ++i;
        }
        break;
      }
      default:
        if (std::string_view("dDgGhHlLnNpPqQxz=F").find(cmd) == std::string_view::npos) return;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
  }
}

Unrun sed_reading(const std::vector<std::string>& a) {
  Unrun u;
  std::vector<std::string> scripts;
  bool given = false;    // -e or -f gave the script
  bool operand = false;  // the first operand was taken
  bool sandbox = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w.size() < 2 || w[0] != '-' || w == "--") {
      if (w == "--") continue;
      if (!given && !operand) scripts.push_back(w);
      operand = true;
      continue;
    }
    if (auto v = option_value(a, i, {"-e"}, {"--expression"})) {
      scripts.push_back(*v);
      given = true;
    } else if (option_value(a, i, {"-f"}, {"--file"})) {
      given = true;  // a script in a file, which the text does not show
    } else if (option_value(a, i, {"-l"}, {"--line-length"})) {
    } else if (w == "--sandbox") {
      sandbox = true;
    } else if (!w.starts_with("--") && w[1] != 'i') {
      // A cluster ending in e or f takes the script or its file: -ne 'p', -nf x.sed.
      auto e = w.find_first_of("ef", 1);
      if (e == std::string::npos) continue;
      std::string value = e + 1 < w.size() ? w.substr(e + 1) : (i + 1 < a.size() ? a[++i] : std::string());
      if (w[e] == 'e') scripts.push_back(value);
      given = true;
    }
  }
  if (!sandbox)
    for (const auto& s : scripts) sed_script(s, u);
  return u;
}

Unrun awk_reading(const std::vector<std::string>& a) {
  Unrun u;
  bool file = false;
  bool program = false;
  bool options = true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (!options || w.size() < 2 || w[0] != '-') {
      if (!program && !file && options) {
        u.code.push_back(w);
        program = true;
      } else if (auto eq = w.find('='); eq != std::string::npos && eq > 0) {
        u.values.push_back(w.substr(eq + 1));  // a variable set between the files
      }
      options = options && !program;
      continue;
    }
    if (w == "--") {
      options = false;
      continue;
    }
    if (auto v = option_value(a, i, {"-e"}, {"--source"})) {
      u.code.push_back(*v);
      program = true;
    } else if (option_value(a, i, {"-f", "-E"}, {"--file", "--exec"})) {
      file = true;
    } else if (auto v = option_value(a, i, {"-v"}, {"--assign"})) {
      auto eq = v->find('=');
      u.values.push_back(eq == std::string::npos ? *v : v->substr(eq + 1));
    } else {
      option_value(a, i, {"-F", "-i", "-l", "-W"}, {"--field-separator", "--include", "--load"});
    }
  }
  return u;
}

}  // namespace

std::optional<Unrun> reads_only(const danger::Cmd& cmd) {
  static constexpr std::array<std::string_view, 37> kPrograms = {
      "echo",     "printf",  "grep",    "egrep",   "fgrep",        "zgrep",      "rg",            "ag",
      "ack",      "man",     "info",    "help",    "apropos",      "whatis",     "tldr",          "which",
      "whereis",  "type",    "pgrep",   "pidof",   "ps",           "make",       "gmake",         "just",
      "set",      "export",  "local",   "declare", "typeset",      "readonly",   "unset",         "write-output",
      "write-host", "findstr", "get-help", "select-string", "get-command"};
  // Programs that read their arguments as files, patterns and filters of text.
  static constexpr std::array<std::string_view, 29> kTextReaders = {
      "cat",  "tac",  "head",   "tail",  "wc",   "sort",  "uniq",    "cut",    "tr",     "diff",
      "cmp",  "comm", "column", "nl",    "rev",  "paste", "fold",    "fmt",    "strings", "od",
      "xxd",  "hexdump", "base64", "jq", "yq",  "gojq",  "less",    "more",   "most"};
  const auto& n = cmd.name;
  const auto& a = cmd.args;
  // (The recipes make --eval and -E give are read by the sh reader as commands.)
  if (one_of(n, kPrograms)) return Unrun{};
  // command -v NAME and -V NAME only say where NAME is found.
  if (n == "command" && !a.empty() && a[0].size() >= 2 && a[0][0] == '-' && a[0][1] != '-' &&
      a[0].find_first_of("vV") != std::string::npos)
    return Unrun{};
  if (one_of(n, kTextReaders)) {
    Unrun u;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // less and more run what follows "!" among the commands given with "+".
      if ((n == "less" || n == "more" || n == "most") && a[i].starts_with('+')) {
        if (auto bang = a[i].find('!'); bang != std::string::npos) u.shell.push_back(a[i].substr(bang + 1));
      } else if (n == "sort") {
        if (auto v = option_value(a, i, {}, {"--compress-program"})) u.shell.push_back(*v);
      }
    }
    return u;
  }
  if (n == "sed" || n == "gsed") return sed_reading(a);
  if (n == "awk" || n == "gawk" || n == "mawk" || n == "nawk") return awk_reading(a);
  struct Subcommands {
    std::string_view program;
    std::vector<std::string_view> subs;
  };
  // Never destroyed: job threads may still read it while the process exits.
  static const auto& kSubcommands = *new std::vector<Subcommands>{
      // Messages, patterns and records.
      {"git", {"commit", "tag", "log", "grep", "show", "notes", "stash", "merge", "revert", "shortlog", "blame"}},
      // Packages to install or look up; the package's own scripts are read by name elsewhere.
      {"npm", {"install", "i", "add", "ci", "remove", "rm", "uninstall", "un", "update", "up", "info", "view", "show",
               "why", "search", "outdated", "ls", "list", "audit"}},
      {"pnpm", {"install", "i", "add", "remove", "rm", "uninstall", "update", "up", "info", "view", "why", "search",
                "outdated", "ls", "list", "audit"}},
      {"yarn", {"install", "add", "remove", "upgrade", "info", "why", "outdated", "list", "audit"}},
      {"bun", {"install", "i", "add", "remove", "rm", "update", "pm"}},
      {"pip", {"install", "uninstall", "show", "download", "list"}},
      {"pip3", {"install", "uninstall", "show", "download", "list"}},
      {"pipx", {"install", "uninstall", "list"}},
      {"uv", {"add", "remove", "pip"}},
      {"cargo", {"install", "uninstall", "add", "remove", "search"}},
      {"go", {"install", "get"}},
      {"gem", {"install", "uninstall"}},
      {"brew", {"install", "uninstall", "reinstall", "upgrade", "info", "search"}},
      {"apt", {"install", "remove", "purge", "show", "search", "policy"}},
      {"apt-get", {"install", "remove", "purge", "source"}},
      {"apt-cache", {"show", "search", "policy"}},
      {"dnf", {"install", "remove", "info", "search"}},
      {"yum", {"install", "remove", "info", "search"}},
  };
  // git grep -O<pager> opens the files found with the pager command, a shell text.
  if (n == "git" && std::find(a.begin(), a.end(), "grep") != a.end()) {
    Unrun u;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto v = option_value(a, i, {"-O"}, {"--open-files-in-pager"}); v && !v->empty()) u.shell.push_back(*v);
    if (!u.shell.empty()) return u;
  }
  for (const auto& [program, subs] : kSubcommands) {
    if (n != program) continue;
    // The subcommand is the first operand, or the second when the first may be the
    // value of an option before it ("npm --prefix web install x").
    bool after_option = false;
    std::size_t operands = 0;
    for (const auto& w : a) {
      if (!w.empty() && w.front() == '-') {
        after_option = true;
        continue;
      }
      if (std::find(subs.begin(), subs.end(), w) != subs.end()) return Unrun{};
      if (++operands == 2 || !after_option) return std::nullopt;
      after_option = false;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool leaves_unrun(const danger::Cmd& cmd) { return reads_only(cmd).has_value(); }

bool message_option(std::string_view word) {
  return word == "-m" || word == "--message" || word == "--title" || word == "--body" || word == "--description" ||
         word == "--subject" || word == "--comment" || word == "--notes";
}

std::optional<Script> interpreter_code(const danger::Cmd& cmd) {
  const auto& n = cmd.name;
  const auto& a = cmd.args;
  Script out;
  // The letters of an option cluster that take the code, and the long forms.
  std::string_view letters;
  std::vector<std::string_view> longs;
  std::string_view valued;  // letters that take a value of their own
  if (python_name(n) || n == "pypy" || n == "pypy3") {
    out.lang = Lang::Python;
    letters = "c";
    valued = "WXm";
  } else if (n == "node" || n == "nodejs" || n == "bun") {
    out.lang = Lang::Js;
    letters = "ep";
    longs = {"--eval", "--print"};
    valued = "rC";
  } else if (n == "deno") {
    out.lang = Lang::Js;
    auto sub = std::find_if(a.begin(), a.end(), [](const std::string& w) { return !w.starts_with('-'); });
    if (sub == a.end() || *sub != "eval") return std::nullopt;
    auto code = std::find_if(sub + 1, a.end(), [](const std::string& w) { return !w.starts_with('-'); });
    if (code == a.end()) return std::nullopt;
    out.code = *code;
    return out;
  } else if (n == "ruby") {
    out.lang = Lang::Ruby;
    letters = "e";
    valued = "rIC";
  } else if (n == "perl") {
    out.lang = Lang::Perl;
    letters = "eE";
    valued = "IMm";
  } else if (n == "php") {
    out.lang = Lang::Php;
    letters = "r";
    valued = "cdz";
  } else {
    return std::nullopt;
  }
  bool found = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "--" || w.size() < 2 || w[0] != '-') break;  // a script file and its arguments
    if (w.starts_with("--")) {
      for (auto l : longs) {
        if (w == l && i + 1 < a.size()) {
          out.code += (found ? "\n" : "") + a[++i];
          found = true;
        } else if (w.size() > l.size() && w.starts_with(l) && w[l.size()] == '=') {
          out.code += (found ? "\n" : "") + w.substr(l.size() + 1);
          found = true;
        }
      }
      continue;
    }
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (letters.find(w[j]) != std::string_view::npos) {
        // The code follows glued (-cprint(1)) or as the next word; -pe is two options.
        auto rest = std::string_view(w).substr(j + 1);
        bool glued = !rest.empty() && rest.find_first_not_of(letters) != std::string_view::npos;
        std::string code = glued ? std::string(rest) : (i + 1 < a.size() ? a[++i] : std::string());
        out.code += (found ? "\n" : "") + code;
        found = true;
        break;
      }
      if (valued.find(w[j]) != std::string_view::npos) {
        if (j + 1 == w.size()) ++i;
        // python -m runs a module, not code of the command line.
        if (out.lang == Lang::Python && w[j] == 'm') return found ? std::optional<Script>(out) : std::nullopt;
        break;
      }
    }
    // Python reads no option after its code.
    if (found && out.lang == Lang::Python) break;
  }
  if (!found) return std::nullopt;
  return out;
}

}  // namespace quor_remote::stop_words
