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
#include "quor_remote/stop_words_detail.hpp"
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

using detail::name_char;
using detail::name_start;
using unicode::ascii_space;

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

namespace {

// A path inside the folder names a file of the folder, which runs what it holds,
// not the stop program its last part is named like (skills install src/skill); the
// stop programs stand in a folder of programs (node_modules/.bin/kill-port, bin/kill)
// or outside the folder (/usr/bin/pkill, ~/bin/kill).
bool folder_file(std::string_view word) {
  auto cut = word.find_last_of("/\\");
  // A scoped package (@scope/fkill-cli) is no path.
  if (cut == std::string_view::npos || word.starts_with('@') || outside_path_word(word)) return false;
  auto parent = word.substr(0, cut);
  // A folder the shell makes ($DIR/kill, */kill) may be any folder.
  if (parent.find_first_of("$`*?[{") != std::string_view::npos) return false;
  if (auto up = parent.find_last_of("/\\"); up != std::string_view::npos) parent.remove_prefix(up + 1);
  auto lower = unicode::ascii_lower(parent);
  return lower != "bin" && lower != ".bin" && lower != "sbin";
}

}  // namespace

std::string named(std::string_view word) {
  word = without_specifier(word);
  if (word.empty()) return {};
  // A path names its last part; an address with a host or scheme names no program.
  if (word.find_first_of("/\\") != std::string_view::npos) {
    auto colon = word.find(':');
    if (colon != std::string_view::npos && colon != 1) return {};
    if (folder_file(word)) return {};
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
      // docker is also the name of an image transport (docker://), a registry path or
      // a package scope (@docker/cli): before ":", "/" or "\\" it names no program run.
      if (stop.starts_with("docker") && end < w.size() && (w[end] == ':' || w[end] == '/' || w[end] == '\\')) continue;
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

}  // namespace quor_remote::stop_words
