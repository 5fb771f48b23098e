#include "quor_remote/stop_words.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/ps.hpp"

namespace quor_remote::stop_words {
namespace {

using check_util::one_of;

constexpr std::array<std::string_view, 16> kStops = {
    "kill",     "slay",         "spps",           "pkill",     "skill",    "fuser",  "docker", "killall",
    "taskkill", "stop-process", "docker-compose", "kill-port", "killport", "fkill",  "tskill", "pskill"};

// The stop names without "kill" in them. Every name that holds "kill" counts as well:
// the stops above, tmux's "kill-session", the ".Kill()" of a PowerShell process.
// wmic and the Terminate method of Win32_Process stop Windows processes.
constexpr std::array<std::string_view, 8> kOtherStops = {"slay",         "spps", "fuser",    "docker", "docker-compose",
                                                        "stop-process", "wmic", "terminate"};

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

// The text as the shell hands its words over, as far as names go: quotes and
// escapes removed at every level of nesting, ANSI-C quoted texts decoded, ASCII
// letters lower-cased.
std::string flattened(std::string_view text, Shell shell) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (shell == Shell::Sh) {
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
        if (auto [ch, used] = escaped(text.substr(i + 1)); used > 0) {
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
    if (piece.find("kill") != std::string_view::npos || one_of(piece, kOtherStops)) return true;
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

std::string named(std::string_view word) {
  if (word.empty()) return {};
  // A path names its last part; an address with a host or scheme names no program.
  if (word.find_first_of("/\\") != std::string_view::npos) {
    auto colon = word.find(':');
    if (colon != std::string_view::npos && colon != 1) return {};
  }
  auto name = danger::program_name(word);
  if (auto at = name.find('@', 1); at != std::string::npos) name.resize(at);  // a package's version
  if (name == "fkill-cli") name = "fkill";
  return is_stop(name) ? name : std::string();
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

// Some stop program's name stands somewhere in the flattened text.
bool any_name(std::string_view flat) {
  return flat.find("kill") != std::string_view::npos ||
         std::any_of(kOtherStops.begin(), kOtherStops.end(),
                     [flat](std::string_view name) { return flat.find(name) != std::string_view::npos; });
}

}  // namespace

bool held(std::string_view text, Shell shell) {
  // PowerShell started with its command line in base64, from any shell.
  for (const auto& decoded : encoded_commands(text))
    if (held(decoded, Shell::PowerShell)) return true;
  auto flat = flattened(text, shell);
  // Without variables to put together, a name that is nowhere in the text is in no word,
  // and each word is judged as it stands.
  bool references = shell == Shell::Sh && flat.find('$') != std::string::npos;
  if (!references && !any_name(flat)) return false;
  std::vector<std::string_view> words;
  std::string_view view = flat;
  std::size_t at = 0;
  while (at < view.size()) {
    while (at < view.size() && hard_separator(view[at], shell)) ++at;
    auto end = at;
    while (end < view.size() && !hard_separator(view[end], shell)) ++end;
    if (end > at) {
      auto w = view.substr(at, end - at);
      if (!references && names_stop(w)) return true;
      if (references) words.push_back(w);
    }
    at = end;
  }
  if (!references) return false;
  auto values = assigned(words);
  return std::any_of(words.begin(), words.end(),
                     [&values](std::string_view w) { return word_names_stop(w, values); });
}

namespace {

bool code_name_char(char c) { return name_char(c) || c == '-'; }


// The position of the character that closes `open` at `at` (quotes hide brackets),
// or the end.
std::size_t closing(std::string_view code, std::size_t at, char open) {
  const char close = open == '(' ? ')' : open == '{' ? '}' : open == '[' ? ']' : open;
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

// The arguments of a call whose "(" stands at `open`, cut at the commas outside
// brackets and quotes, quotes removed.
std::vector<std::string> call_arguments(std::string_view code, std::size_t open) {
  auto end = closing(code, open, '(');
  std::vector<std::string> out;
  std::string arg;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open + 1; i < end; ++i) {
    char c = code[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        arg += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ',' && depth == 0) {
      out.push_back(std::move(arg));
      arg.clear();
    } else {
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (!ascii_space(c)) arg += c;
    }
  }
  if (!arg.empty() || !out.empty()) out.push_back(std::move(arg));
  return out;
}

bool small_number(std::string_view w) {
  return !w.empty() && w.size() <= 2 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::vector<std::string>> in_code(std::string_view code) {
  constexpr std::size_t kMaxStops = 64;
  std::vector<std::string> out;
  bool more = false;
  auto add = [&out, &more](std::string text) {
    if (out.size() < kMaxStops)
      out.push_back(std::move(text));
    else
      more = true;
  };
  // String literals (adjacent ones joined) and the quote-like forms of Perl and Ruby
  // (q{...}, qx(...), %x[...]): a command line a program hands to a shell.
  for (std::size_t i = 0; i < code.size() && !more; ++i) {
    char c = code[i];
    std::size_t open = code.size();
    if (c == '\'' || c == '"' || c == '`') {
      open = i;
    } else if ((c == 'q' || c == '%') && (i == 0 || !code_name_char(code[i - 1]))) {
      auto j = i + 1;
      if (j < code.size() && (code[j] == 'q' || code[j] == 'x' || code[j] == 'Q' || code[j] == 'w')) ++j;
      if (j < code.size() && std::string_view("{([<").find(code[j]) != std::string_view::npos) open = j;
    }
    if (open == code.size()) continue;
    std::string literal;
    auto close = closing(code, open, code[open]);
    literal.append(code.substr(open + 1, close - open - 1));
    // 'ki' 'll 5' is one string in Python and C.
    while (close + 1 < code.size()) {
      auto k = close + 1;
      while (k < code.size() && ascii_space(code[k])) ++k;
      if (k >= code.size() || (code[k] != '\'' && code[k] != '"')) break;
      auto next = closing(code, k, code[k]);
      literal.append(code.substr(k + 1, next - k - 1));
      close = next;
    }
    i = close;
    // One level of the language's escapes.
    std::string text;
    for (std::size_t k = 0; k < literal.size(); ++k) {
      if (literal[k] == '\\' && k + 1 < literal.size() &&
          std::string_view("\\'\"`").find(literal[k + 1]) != std::string_view::npos)
        ++k;
      text += literal[k];
    }
    if (!held(text, Shell::Sh)) continue;
    auto name = named(text);
    if (name.empty()) {
      add(std::move(text));
      continue;
    }
    // The name alone: the words after it are the items of a list (["kill", "-9", "5"]).
    std::size_t k = close + 1;
    while (k < code.size()) {
      while (k < code.size() && (ascii_space(code[k]) || code[k] == ',' || code[k] == '[')) ++k;
      if (k >= code.size()) break;
      char d = code[k];
      if (d == '\'' || d == '"') {
        auto item_end = closing(code, k, d);
        text += ' ';
        text += check_util::sh_quoted(code.substr(k + 1, item_end - k - 1));
        k = item_end + 1;
      } else if (d >= '0' && d <= '9') {
        auto item_end = k;
        while (item_end < code.size() && code[item_end] >= '0' && code[item_end] <= '9') ++item_end;
        text += ' ';
        text.append(code.substr(k, item_end - k));
        k = item_end;
      } else {
        break;
      }
    }
    add(std::move(text));
  }
  // Calls of a kill function: os.kill(5, 9), process.kill(5), posix_kill(5, 9).
  std::size_t at = 0;
  while (at < code.size() && !more) {
    while (at < code.size() && !code_name_char(code[at])) ++at;
    auto end = at;
    while (end < code.size() && code_name_char(code[end])) ++end;
    std::string token(code.substr(at, end - at));
    at = end;
    for (auto& t : token) t = (t >= 'A' && t <= 'Z') ? static_cast<char>(t - 'A' + 'a') : t;
    if (token != "kill" && !token.ends_with("_kill")) continue;
    std::vector<std::string> args;
    if (end < code.size() && code[end] == '(') {
      args = call_arguments(code, end);
    } else if (at > token.size() && code[at - token.size() - 1] == '.' && end < code.size() && code[end] == ' ') {
      // A method called without parentheses (Process.kill 9, 5), to the end of the statement.
      auto stop = code.find_first_of(";\n})", end);
      std::string list = "(" + std::string(code.substr(end, stop == std::string_view::npos ? std::string_view::npos : stop - end)) + ")";
      args = call_arguments(list, 0);
    } else {
      continue;
    }
    if (args.size() >= 2) {
      // One small number beside other arguments is the signal.
      auto signal = std::find_if(args.begin(), args.end(), [](const std::string& a) { return small_number(a); });
      if (signal != args.end()) args.erase(signal);
    }
    std::string text = "kill";
    for (const auto& a : args) {
      text += ' ';
      text += check_util::sh_quoted(a);
    }
    add(std::move(text));
  }
  // The stops past the bound are not known: the caller cannot list them.
  if (more) return std::nullopt;
  return out;
}

bool leaves_unrun(const danger::Cmd& cmd) {
  static constexpr std::array<std::string_view, 36> kPrograms = {
      "echo",     "printf",  "grep",    "egrep",   "fgrep",        "zgrep",      "rg",            "ag",
      "ack",      "man",     "info",    "help",    "apropos",      "whatis",     "tldr",          "which",
      "whereis",  "type",    "pgrep",   "pidof",   "ps",           "make",       "just",          "set",
      "export",   "local",   "declare", "typeset", "readonly",     "unset",      "write-output",  "write-host",
      "findstr",  "get-help", "select-string", "get-command"};
  if (one_of(cmd.name, kPrograms)) return true;
  struct Subcommands {
    std::string_view program;
    std::vector<std::string_view> subs;
  };
  // Never destroyed: job threads may still read it while the process exits.
  static const auto& kSubcommands = *new std::vector<Subcommands>{
      // Messages, patterns and records.
      {"git", {"commit", "tag", "log", "grep", "show", "notes", "stash", "merge", "revert", "shortlog", "blame"}},
      // Packages to install or look up, and the package's own scripts by name.
      {"npm", {"install", "i", "add", "ci", "remove", "rm", "uninstall", "un", "update", "up", "info", "view", "show",
               "why", "run", "run-script", "search", "outdated", "ls", "list", "audit"}},
      {"pnpm", {"install", "i", "add", "remove", "rm", "uninstall", "update", "up", "info", "view", "why", "run",
                "search", "outdated", "ls", "list", "audit"}},
      {"yarn", {"install", "add", "remove", "upgrade", "info", "why", "run", "outdated", "list", "audit"}},
      {"bun", {"install", "i", "add", "remove", "rm", "update", "run", "pm"}},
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
  for (const auto& [program, subs] : kSubcommands) {
    if (cmd.name != program) continue;
    // The subcommand is the first operand, or the second when the first may be the
    // value of an option before it ("npm --prefix web install x").
    bool after_option = false;
    std::size_t operands = 0;
    for (const auto& a : cmd.args) {
      if (!a.empty() && a.front() == '-') {
        after_option = true;
        continue;
      }
      if (std::find(subs.begin(), subs.end(), a) != subs.end()) return true;
      if (++operands == 2 || !after_option) return false;
      after_option = false;
    }
    return false;
  }
  return false;
}

bool message_option(std::string_view word) {
  return word == "-m" || word == "--message" || word == "--title" || word == "--body" || word == "--description" ||
         word == "--subject" || word == "--comment" || word == "--notes";
}

}  // namespace quor_remote::stop_words
