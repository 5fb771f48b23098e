// Programs that only read their arguments (printers, searchers, text filters, package
// managers installing a package), and what they run of them after all.
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/wrappers.hpp"

namespace quor_remote::stop_words {

namespace {

using check_util::one_of;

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
        auto replacement = i;
        past(d);
        while (i < s.size() && std::string_view(";\n}").find(s[i]) == std::string_view::npos) {
          // The pattern space runs: the replacement is the command, or a part of it.
          if (cmd == 's' && s[i] == 'e') {
            u.unknown = true;
            if (replacement < s.size() && i > replacement + 1)
              u.replaced.emplace_back(s.substr(replacement, i - replacement - 1));
          }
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

// GNU sed's and gawk's long options, which they take abbreviated (--expr is --expression).
const std::vector<std::string_view> kSedLongs = {
    "--expression", "--file", "--line-length", "--sandbox", "--in-place", "--null-data", "--zero-terminated",
    "--quiet", "--silent", "--regexp-extended", "--separate", "--unbuffered", "--posix", "--debug",
    "--follow-symlinks", "--binary", "--help", "--version"};
const std::vector<std::string_view> kAwkLongs = {
    "--source", "--file", "--exec", "--assign", "--field-separator", "--include", "--load", "--characters-as-bytes",
    "--traditional", "--copyright", "--dump-variables", "--debug", "--gen-pot", "--help", "--lint", "--bignum",
    "--use-lc-numeric", "--no-optimize", "--optimize", "--profile", "--pretty-print", "--posix", "--re-interval",
    "--sandbox", "--lint-old", "--version", "--non-decimal-data", "--csv"};

// The arguments with every abbreviated long option written in full.
std::vector<std::string> full_longs(const std::vector<std::string>& a, const std::vector<std::string_view>& longs) {
  std::vector<std::string> out = a;
  for (auto& w : out) {
    if (w == "--") break;
    if (w.starts_with("--")) w = wrappers::full_long_option(w, longs);
  }
  return out;
}

Unrun sed_reading(const std::vector<std::string>& written) {
  const auto a = full_longs(written, kSedLongs);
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

Unrun awk_reading(const std::vector<std::string>& written) {
  const auto a = full_longs(written, kAwkLongs);
  Unrun u;
  std::vector<std::string> operands;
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
      } else {
        operands.push_back(w);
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
  // A program that reads ARGV may run its operands (system(ARGV[1])).
  if (std::any_of(u.code.begin(), u.code.end(), [](const std::string& c) { return c.find("ARGV") != std::string::npos; }))
    u.values.insert(u.values.end(), operands.begin(), operands.end());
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
      if (auto v = option_value(a, i, {"-O"}, {"--open-files-in-pager"}); v && !v->empty()) {
        u.shell.push_back(*v);
      } else if (a[i].starts_with("--open-") && a[i].find('=') != std::string::npos &&
                 std::string_view("--open-files-in-pager").starts_with(a[i].substr(0, a[i].find('=')))) {
        // git takes a long option abbreviated as far as it stays unambiguous.
        u.shell.push_back(a[i].substr(a[i].find('=') + 1));
      }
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

}  // namespace quor_remote::stop_words
