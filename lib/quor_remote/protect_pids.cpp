// kill and where its PIDs come from: its operands, the variables and substitutions
// that hold them, the PID sources (cat, pgrep, pidof, lsof and the filters between)
// and what xargs and parallel feed it; and the patterns of pkill and killall.
#include "quor_remote/protect_detail.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/wrappers.hpp"

namespace quor_remote::protect::detail {

namespace {

// ---- options --------------------------------------------------------------------------

struct LongOption {
  std::string_view name;
  bool value;
};

// How one program reads its options (getopt with GNU long options: words are
// permuted, "--" ends the options, a long option may be cut to any prefix that names
// only it, a value follows "=" or stands in the next word).
struct OptionTable {
  std::string_view flags;            // short letters without a value
  std::string_view valued;           // short letters that take a value (glued or next word)
  std::span<const LongOption> longs;
  bool signals = false;              // "-9", "-KILL", "-sigterm" name a signal
  bool counts = false;               // "-5" is a line count (head, tail)
};

struct Option {
  char letter = 0;        // short form, or 0
  std::string_view name;  // long form (its full name), or empty
  std::string value;
  bool is(char l, std::string_view n) const { return (l != 0 && letter == l) || (!n.empty() && name == n); }
};

struct Options {
  std::vector<Option> given;
  Words operands;
  bool bad = false;  // an option the program does not know, an ambiguous prefix or a missing value
  bool any(char l, std::string_view n) const {
    return std::any_of(given.begin(), given.end(), [&](const Option& o) { return o.is(l, n); });
  }
};

constexpr std::array<std::string_view, 38> kSignalNames = {
    "hup",  "int",  "quit", "ill",    "trap", "abrt", "iot",  "bus",  "fpe",  "kill", "usr1", "segv", "usr2",
    "pipe", "alrm", "term", "stkflt", "chld", "cld",  "cont", "stop", "tstp", "ttin", "ttou", "urg",  "xcpu",
    "xfsz", "vtalrm", "prof", "winch", "poll", "io",  "pwr",  "sys",  "emt",  "info", "lost", "exit"};

// "-9", "-KILL", "-SIGKILL", "-rtmin+2": a signal given in place of an option.
bool signal_word(std::string_view w) {
  if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
  auto rest = unicode::ascii_lower(w.substr(1));
  if (digits_only(rest)) return true;
  if (rest.starts_with("sig")) rest.erase(0, 3);
  if (rest.starts_with("rtmin") || rest.starts_with("rtmax")) return true;
  return check_util::one_of(rest, kSignalNames);
}

const LongOption* find_long(std::span<const LongOption> longs, std::string_view name) {
  const LongOption* found = nullptr;
  bool several = false;
  for (const auto& o : longs) {
    if (o.name == name) return &o;
    if (!name.empty() && o.name.starts_with(name)) {
      several = found != nullptr;
      found = &o;
      if (several) return nullptr;
    }
  }
  return found;
}

Options read_options(const Words& args, const OptionTable& t) {
  Options out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& w = args[i];
    if (!options || w.size() < 2 || w[0] != '-') {
      out.operands.push_back(w);
      continue;
    }
    if (w == "--") {
      options = false;
      continue;
    }
    if (w.starts_with("--")) {
      auto eq = w.find('=');
      std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const auto* o = find_long(t.longs, name);
      if (o == nullptr) {
        out.bad = true;
        continue;
      }
      Option opt{0, o->name, {}};
      if (o->value) {
        if (eq != std::string::npos)
          opt.value = w.substr(eq + 1);
        else if (i + 1 < args.size())
          opt.value = args[++i];
        else
          out.bad = true;
      } else if (eq != std::string::npos) {
        out.bad = true;
      }
      out.given.push_back(std::move(opt));
      continue;
    }
    if (t.signals && signal_word(w)) continue;
    if (t.counts && digits_only(std::string_view(w).substr(1))) {
      out.given.push_back(Option{'n', {}, w.substr(1)});
      continue;
    }
    for (std::size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (t.valued.find(c) != std::string_view::npos) {
        Option opt{c, {}, {}};
        if (j + 1 < w.size())
          opt.value = w.substr(j + 1);
        else if (i + 1 < args.size())
          opt.value = args[++i];
        else
          out.bad = true;
        out.given.push_back(std::move(opt));
        break;
      }
      if (t.flags.find(c) == std::string_view::npos) out.bad = true;
      out.given.push_back(Option{c, {}, {}});
    }
  }
  return out;
}

// ---- pkill, pgrep, killall, pidof -------------------------------------------------------

constexpr LongOption kProcpsLongs[] = {
    {"cgroup", true},       {"count", false},       {"delimiter", true},   {"echo", false},
    {"env", true},          {"euid", true},         {"exact", false},      {"full", false},
    {"group", true},        {"help", false},        {"ignore-ancestors", false},
    {"ignore-case", false}, {"inverse", false},     {"lightweight", false}, {"list-full", false},
    {"list-name", false},   {"logpidfile", false},  {"newest", false},     {"ns", true},
    {"nslist", true},       {"older", true},        {"oldest", false},     {"parent", true},
    {"pgroup", true},       {"pidfile", true},      {"queue", true},       {"require-handler", false},
    {"runstates", true},    {"session", true},      {"signal", true},      {"terminal", true},
    {"uid", true},          {"version", false},
};

constexpr LongOption kKillallLongs[] = {
    {"context", true},  {"exact", false},   {"ignore-case", false}, {"interactive", false}, {"list", false},
    {"ns", true},       {"older-than", true}, {"pidfile", true},    {"process-group", false}, {"quiet", false},
    {"regexp", false},  {"signal", true},   {"user", true},         {"verbose", false},     {"version", false},
    {"wait", false},    {"younger-than", true},
};

const OptionTable& finder_table(Finder f) {
  static const OptionTable procps{"ceflanovwxLAhVHi", "dgGPstuUFrOq", kProcpsLongs, true};
  static const OptionTable killall{"eIgilqrvVw", "suyonZUGPtF", kKillallLongs, true};
  static const OptionTable pidof{"scnxqzw", "oSd", {}, false};
  switch (f) {
    case Finder::Killall:
      return killall;
    case Finder::Pidof:
      return pidof;
    default:
      return procps;
  }
}

struct FinderRead {
  std::vector<Target::Pattern> patterns;
  Words pidfiles;         // -F/--pidfile: the ids the file holds
  bool unknown = false;   // the processes cannot be known from the text
  bool dynamic = false;   // a pattern the shell completes
  bool rewrites = false;  // prints more than the plain process ids
};

// The patterns of a pkill, pgrep, killall or pidof command with every flag that
// changes which processes match.
FinderRead read_finder(const Words& args, Finder f) {
  auto o = read_options(args, finder_table(f));
  FinderRead r;
  r.unknown = o.bad;
  Target::Pattern flags;
  bool regex = f == Finder::Pkill || f == Finder::Pgrep;
  if (regex) {
    flags.full = o.any('f', "full");
    flags.exact = o.any('x', "exact");
    flags.ignore_case = o.any('i', "ignore-case");
    flags.inverse = o.any('v', "inverse");
    r.rewrites = o.any('c', "count") || o.any('l', "list-name") || o.any('a', "list-full") || o.any('d', "delimiter");
  } else if (f == Finder::Killall) {
    flags.ignore_case = o.any('I', "ignore-case");
    regex = o.any('r', "regexp");
    // The whole process group of each match goes, whoever started the others.
    if (o.any('g', "process-group")) r.unknown = true;
  } else {
    r.rewrites = o.any('S', "") || o.any('d', "");
  }
  for (const auto& given : o.given)
    if (given.is('F', "pidfile") && f != Finder::Pidof) {
      r.pidfiles.push_back(given.value);
      r.dynamic = r.dynamic || dynamic_word(given.value);
    }
  for (const auto& w : o.operands) {
    r.dynamic = r.dynamic || w.find('$') != std::string::npos;
    Target::Pattern p = flags;
    p.pattern = w;
    if (!regex) {
      // A path names the program file, whatever its processes are called.
      if (w.find('/') != std::string::npos) {
        r.unknown = true;
        continue;
      }
      p.literal = true;
      p.exact = true;
      if (p.pattern.size() > kCommLength) p.pattern.resize(kCommLength);
    }
    r.patterns.push_back(std::move(p));
  }
  return r;
}

// `quiet`: named where it may be no command at all, so that without any pattern it
// stops nothing.
// Signal 0, which only asks whether the processes are there (kill -0 PID, pkill -0
// node): nothing is stopped.
bool signal_zero(const Words& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--" || !dash_word(a)) return false;
    if (a == "-0" || a == "-s0" || a == "--signal=0") return true;
    if (is_one_of(a, {"-s", "-n", "--signal"})) return i + 1 < args.size() && args[i + 1] == "0";
  }
  return false;
}

}  // namespace

namespace {

// Asked for its help, its version or its signal names, the program stops nothing
// (pkill --version, killall --help, killall -l).
bool only_informs(const Words& args, Finder f) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "--version" || a == "-V" || a == "--usage" || (f == Finder::Pkill && a == "-h") ||
        (f == Finder::Killall && (a == "-l" || a == "--list")))
      return true;
  }
  return false;
}

}  // namespace

void by_pattern(const Cmd& cmd, Finder f, Builder& b, bool quiet) {
  if (signal_zero(cmd.args) || only_informs(cmd.args, f)) return;
  auto r = read_finder(cmd.args, f);
  bool none = r.patterns.empty() && r.pidfiles.empty() && !(quiet && cmd.args.empty());
  for (auto& p : r.patterns) b.add(std::move(p));
  for (auto& file : r.pidfiles) b.add(Target::PidFile{std::move(file)});
  if (none || cmd.via_xargs || r.dynamic || r.unknown) b.mark(Unknown::Processes);
}

namespace {

// ---- filters of a PID list --------------------------------------------------------------

constexpr LongOption kGrepLongs[] = {
    {"after-context", true}, {"basic-regexp", false}, {"before-context", true}, {"color", true},
    {"colour", true},       {"context", true},       {"extended-regexp", false}, {"file", true},
    {"fixed-strings", false}, {"ignore-case", false}, {"invert-match", false}, {"line-number", false},
    {"line-regexp", false},  {"max-count", true},     {"no-filename", false},   {"no-ignore-case", false},
    {"no-messages", false},  {"perl-regexp", false},  {"quiet", false},         {"regexp", true},
    {"silent", false},       {"text", false},         {"with-filename", false}, {"word-regexp", false},
};
constexpr LongOption kHeadLongs[] = {{"lines", true}, {"quiet", false}, {"silent", false}, {"verbose", false}};
constexpr LongOption kSortLongs[] = {
    {"field-separator", true}, {"general-numeric-sort", false}, {"human-numeric-sort", false},
    {"ignore-leading-blanks", false}, {"key", true}, {"numeric-sort", false}, {"output", true},
    {"reverse", false}, {"stable", false}, {"unique", false}, {"version-sort", false},
};
constexpr LongOption kUniqLongs[] = {{"check-chars", true}, {"ignore-case", false}, {"repeated", false},
                                     {"skip-chars", true},  {"skip-fields", true},  {"unique", false}};

// Both sets of tr name only white space: lines become words, the ids stay as they are.
bool spaces_only(std::string_view set) {
  std::string rest(set);
  for (std::string_view piece : {"[:space:]", "[:blank:]", "\\n", "\\t", "\\r", "\\v", "\\f"}) {
    for (auto at = rest.find(piece); at != std::string::npos; at = rest.find(piece)) rest.erase(at, piece.size());
  }
  return !set.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// A filter between a PID source and kill passes the ids on unchanged (it may drop
// some), reading only its standard input. Any other use can make up new ids.
bool keeps_ids(const Cmd& cmd) {
  const auto& n = cmd.name;
  if (is_one_of(n, {"grep", "egrep", "fgrep"})) {
    static const OptionTable t{"vixwyEFGPsqhHnaUT", "efmABC", kGrepLongs};
    auto o = read_options(cmd.args, t);
    bool given = o.any('e', "regexp") || o.any('f', "file");
    return !o.bad && o.operands.size() <= (given ? 0U : 1U);
  }
  if (n == "head" || n == "tail") {
    static const OptionTable t{"qv", "n", kHeadLongs, false, true};
    auto o = read_options(cmd.args, t);
    return !o.bad && o.operands.empty();
  }
  if (n == "sort") {
    static const OptionTable t{"bdfgiMhnRrsuVmcC", "ktSTo", kSortLongs};
    auto o = read_options(cmd.args, t);
    return !o.bad && o.operands.empty();
  }
  if (n == "uniq") {
    static const OptionTable t{"diuD", "fsw", kUniqLongs};
    auto o = read_options(cmd.args, t);
    return !o.bad && o.operands.empty();
  }
  if (n == "tr") {
    static const OptionTable t{"s", "", {}};
    auto o = read_options(cmd.args, t);
    return !o.bad && o.operands.size() == 2 && spaces_only(o.operands[0]) && spaces_only(o.operands[1]);
  }
  return is_one_of(n, {"cd", "for", "true", "xargs", "sleep"});
}

// ---- lsof as a PID source ------------------------------------------------------------

// Every character is an ASCII letter or digit or one of `extra`.
bool alnum_or(std::string_view w, std::string_view extra) {
  return std::all_of(w.begin(), w.end(), [extra](char c) {
    return ascii_letter(c) || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
  });
}

// An internet address of lsof that names at least one port:
// [46][protocol][@host]:port[,port...], a port being a number, a range or a service
// name. Without the port part it selects every file of a protocol, family or host.
bool port_spec(std::string_view s) {
  if (!s.empty() && (s.front() == '4' || s.front() == '6')) s.remove_prefix(1);
  while (!s.empty() && ascii_letter(s.front())) s.remove_prefix(1);
  if (s.starts_with('@')) {
    s.remove_prefix(1);
    std::string_view host;
    if (s.starts_with('[')) {
      auto close = s.find(']');
      if (close == std::string_view::npos) return false;
      host = s.substr(1, close - 1);
      s.remove_prefix(close + 1);
      if (host.empty() || !alnum_or(host, ":.%")) return false;
    } else {
      auto colon = s.find(':');
      host = s.substr(0, colon);
      s.remove_prefix(host.size());
      if (host.empty() || !alnum_or(host, ".-_")) return false;
    }
  }
  if (!s.starts_with(':')) return false;
  s.remove_prefix(1);
  for (const auto& port : split_commas(s)) {
    if (port.empty() || port.front() == '-' || port.back() == '-' || !alnum_or(port, "-_"))
      return false;
  }
  return true;
}

// A protocol state filter of -s ("TCP:LISTEN", "UDP:^Idle"): it only narrows what the
// internet selections list.
bool state_spec(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  return alnum_or(s.substr(0, colon), "") && alnum_or(s.substr(colon + 1), "_,^");
}

// lsof prints the processes that match any one of its selections, so its output names
// only the processes that hold the ports asked when every selection is such a port.
// Anything else it may select (a bare -i, a PID, a command, a user, a folder, a file,
// UNIX sockets, NFS files, link counts) or an option not known here makes the source
// unknown; only the letters below are known to select nothing.
void lsof_source(const Words& args, Builder& b) {
  constexpr std::string_view kPlainFlags = "ablnPtORVQw";
  Words specs;
  Words states;
  bool terse = false;
  bool other = false;
  for (std::size_t i = 0; i < args.size() && !other; ++i) {
    std::string_view w = args[i];
    if (w == "--") {
      other = i + 1 < args.size();  // file names follow
      break;
    }
    if (!short_option(w)) {
      other = true;  // a file name, a "+" option or a long option
      break;
    }
    auto letters = w.substr(1);
    auto at = letters.find_first_not_of(kPlainFlags);
    auto flags = letters.substr(0, at);
    if (flags.find('t') != std::string_view::npos) terse = true;
    if (at == std::string_view::npos) continue;
    auto rest = letters.substr(at + 1);
    if (letters[at] == 'i') {
      if (rest.empty() && i + 1 < args.size() && !dash_word(args[i + 1]) && !args[i + 1].starts_with('+'))
        rest = args[++i];
      if (port_spec(rest)) {
        specs.emplace_back(rest);
      } else {
        other = true;
      }
    } else if (letters[at] == 's') {
      // Without a value -s only adds the size column.
      if (rest.empty() && i + 1 < args.size() && state_spec(args[i + 1])) rest = args[++i];
      other = !rest.empty() && !state_spec(rest);
      if (!rest.empty()) states.emplace_back(rest);
    } else {
      other = true;
    }
  }
  if (!specs.empty() && terse && !other)
    for (auto& s : specs) b.add(Target::Port{std::move(s), states});
  else
    b.mark(Unknown::Processes);
}

// What an xargs or parallel in front of kill does with the PIDs it is handed.
struct Feeder {
  Words arg_files;                     // read in place of the standard input
  std::optional<std::string> replace;  // the words holding this text get the PIDs; none: appended
  bool braces = false;                 // parallel: every "{...}" word is a replacement string
  bool unknown = false;                // an option this reading does not follow
};

const std::vector<std::string_view>& xargs_longs() {
  // Never destroyed: job threads may still read it while the process exits.
  static const auto& longs = *new std::vector<std::string_view>{
      "--null",      "--arg-file",    "--delimiter", "--eof",  "--replace",          "--max-lines",
      "--max-args",  "--max-procs",   "--max-chars", "--interactive", "--no-run-if-empty", "--exit",
      "--open-tty",  "--process-slot-var", "--show-limits", "--verbose", "--help",     "--version"};
  return longs;
}

// A delimiter other than white space cuts the ids into other numbers.
void read_delimiter(std::string_view value, Feeder& f) { f.unknown = f.unknown || !spaces_only(value); }

Feeder xargs_feeder(const Words& words) {
  Feeder f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    auto next = [&]() -> std::string {
      if (i + 1 < words.size()) return words[++i];
      f.unknown = true;
      return {};
    };
    if (w.starts_with("--")) {
      auto full = wrappers::full_long_option(w, xargs_longs());
      auto eq = full.find('=');
      std::string_view name = std::string_view(full).substr(0, eq);
      std::optional<std::string> value;
      if (eq != std::string::npos) value = full.substr(eq + 1);
      if (name == "--arg-file") {
        f.arg_files.push_back(value ? *value : next());
      } else if (name == "--replace") {
        f.replace = value.value_or("{}");
      } else if (name == "--delimiter") {
        read_delimiter(value ? *value : next(), f);
      } else if (is_one_of(name, {"--max-args", "--max-procs", "--max-chars", "--process-slot-var"})) {
        if (!value) next();
      } else if (!is_one_of(name, {"--null", "--eof", "--max-lines", "--interactive", "--no-run-if-empty", "--exit",
                                   "--open-tty", "--verbose", "--show-limits", "--help", "--version"})) {
        f.unknown = true;
      }
      continue;
    }
    for (std::size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      std::string rest = w.substr(j + 1);
      if (c == 'i' || c == 'e' || c == 'l') {
        // A value only when glued.
        if (c == 'i') f.replace = rest.empty() ? std::string("{}") : rest;
        break;
      }
      if (std::string_view("adEILnPs").find(c) != std::string_view::npos) {
        std::string value = rest.empty() ? next() : rest;
        if (c == 'a') f.arg_files.push_back(std::move(value));
        if (c == 'I') f.replace = std::move(value);
        if (c == 'd') read_delimiter(value, f);
        break;
      }
      if (std::string_view("0oprtx").find(c) == std::string_view::npos) f.unknown = true;
    }
  }
  return f;
}

// parallel's options that change neither the ids handed to the command nor where
// they are read from: how many run at once, output, logs, time limits, retries.
bool keeps_parallel_ids(std::string_view name) {
  return is_one_of(
      name,
      {
          "null", "keep-order", "no-keep-order", "group", "ungroup", "line-buffer", "latest-line", "tag", "tag-string",
          "ctag", "ctag-string", "color", "color-failed", "verbose", "v", "dry-run", "progress", "eta", "bar", "silent",
          "will-cite", "no-run-if-empty", "halt-on-error", "joblog", "results", "jobs", "max-procs", "delay", "timeout",
          "term-seq", "retries", "memfree", "memsuspend", "load", "nice", "tmpdir", "compress", "output-as-files",
          "shuf", "interactive", "open-tty", "tty", "quote", "exit", "m", "X", "xargs", "max-args", "max-replace-args",
          "max-chars", "max-lines", "L", "link", "eof", "E", "skip-first-line", "trim", "gnu", "fg", "bg", "noswap",
          "process-slot-var", "total-jobs", "resume", "ctrl-c", "no-ctrl-c", "help", "version", "show-limits"
      });
}

Feeder parallel_feeder(const Words& words) {
  Feeder f;
  f.braces = true;
  f.replace = "{}";
  Words all{"parallel"};
  all.insert(all.end(), words.begin(), words.end());
  auto read = wrappers::parallel_options(all, 0);
  f.unknown = read.unknown || read.next != all.size();
  for (const auto& [name, value] : read.options) {
    if (name == "arg-file") {
      f.arg_files.push_back(value.value_or(""));
    } else if (name == "I") {
      f.replace = value.value_or("");
    } else if (name == "replace") {
      f.replace = value && !value->empty() ? *value : std::string("{}");
    } else if (name == "delimiter") {
      read_delimiter(value.value_or(""), f);
    } else if (!keeps_parallel_ids(name)) {
      // Other sources (a database, remote hosts, the standard input piped whole),
      // other separators and replacement strings, code run on each id.
      f.unknown = true;
    }
  }
  return f;
}

Feeder read_feeder(std::string_view program, const Words& words) {
  return program == "parallel" ? parallel_feeder(words) : xargs_feeder(words);
}

// ---- PID sources and kill ------------------------------------------------------------

// One command of a PID source. `files_change`: something that runs before the
// source may write files, so a PID file read now says nothing of what it will hold.
void source_command(const Cmd& cmd, bool files_change, const Launches& started, Builder& b) {
  const auto& args = cmd.args;
  const auto& n = cmd.name;
  auto launch = started.of(cmd);
  if (!launch || launch->elevated) b.plan.elevated = true;
  if (n == "cat") {
    if (files_change) {
      b.mark(Unknown::Processes);
      return;
    }
    for (const auto& w : args) {
      if (dash_word(w)) continue;
      // A process substitution's pipe holds whatever its commands print.
      if (w.find(danger::kProcessPlaceholder) != std::string::npos)
        b.mark(Unknown::Processes);
      else
        b.add(Target::PidFile{w});
    }
  } else if (n == "lsof") {
    lsof_source(args, b);
  } else if (n == "pgrep" || n == "pidof") {
    auto r = read_finder(args, n == "pgrep" ? Finder::Pgrep : Finder::Pidof);
    if (r.patterns.empty() || r.unknown || r.dynamic || r.rewrites) b.mark(Unknown::Processes);
    for (auto& p : r.patterns) b.add(std::move(p));
  } else if (!keeps_ids(cmd)) {
    b.mark(Unknown::Processes);
  }
}

// A list of commands whose output gives the PIDs: it must give at least one target.
void pid_source(const std::vector<Cmd>& cmds, bool files_change, const Launches& started, Builder& b) {
  if (!b.charge(cmds.size() + 1)) return;
  // The shell's own background jobs (kill $(jobs -p)), as %1 and $! name them.
  if (!cmds.empty() && std::all_of(cmds.begin(), cmds.end(), [](const Cmd& c) { return c.name == "jobs"; })) return;
  auto before = b.plan.targets.size();
  for (const auto& c : cmds) source_command(c, files_change, started, b);
  if (b.plan.targets.size() == before) b.mark(Unknown::Processes);
}

// A PID source read in pipeline p may see files that the text writes first.
bool files_change(const Context& ctx, std::size_t p) {
  if (ctx.reordered || ctx.pipes.background[p]) return ctx.writes_anywhere;
  return ctx.writes_upto[p];
}

// The text after "NAME=", "local NAME=", "export NAME=" or "for NAME in " at the start
// of the stage; none when the stage does not assign the variable.
std::optional<std::string_view> assigned_value(std::string_view stage, std::string_view name) {
  // `text` begins with `head`, then the name, then `tail`.
  auto after = [name](std::string_view text, std::string_view head,
                      std::string_view tail) -> std::optional<std::string_view> {
    if (!text.starts_with(head)) return std::nullopt;
    text.remove_prefix(head.size());
    if (!text.starts_with(name)) return std::nullopt;
    text.remove_prefix(name.size());
    if (!text.starts_with(tail)) return std::nullopt;
    return text.substr(tail.size());
  };
  auto s = skip_space(stage);
  if (s.starts_with("export ")) s = skip_space(s.substr(7));
  if (auto v = after(s, "", "=")) return v;
  if (auto v = after(s, "local ", "=")) return v;
  return after(s, "for ", " in ");
}

// The value is one command substitution and nothing else: `$(…)`, "$(…)" or `…`.
bool one_substitution(std::string_view value) {
  auto v = unicode::trim(value);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.starts_with("$(")) {
    auto chars = unicode::decode(v);
    auto [inner, next] = danger::inner_text(chars, 2);
    return next == chars.size() && !chars.empty() && chars.back() == U')';
  }
  return v.size() >= 2 && v.front() == '`' && v.back() == '`' && v.find('`', 1) == v.size() - 1;
}

// The commands of the substitutions of a stage ($(...) and `...`, however deep), not
// those the stage runs beside them (f() { kill $(pgrep x); }, case x in x) ...).
std::vector<Cmd> substitution_cmds(std::string_view stage) {
  std::vector<Cmd> out;
  auto chars = unicode::decode(stage);
  bool quoted = false;  // single quotes hide substitutions
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (quoted) {
      quoted = c != U'\'';
      continue;
    }
    if (c == U'\\') {
      ++i;
    } else if (c == U'\'') {
      quoted = true;
    } else if (c == U'$' && i + 1 < chars.size() && chars[i + 1] == U'(' &&
               !(i + 2 < chars.size() && chars[i + 2] == U'(')) {
      auto [body, next] = danger::inner_text(chars, i + 2);
      for (auto& cmd : read_sh(unicode::encode(body))) out.push_back(std::move(cmd));
      i = next - 1;
    } else if (c == U'`') {
      auto end = i + 1;
      while (end < chars.size() && chars[end] != U'`') end += chars[end] == U'\\' ? 2 : 1;
      end = std::min(end, chars.size());
      for (auto& cmd : read_sh(unicode::encode(chars.substr(i + 1, end - i - 1)))) out.push_back(std::move(cmd));
      i = end;
    }
  }
  return out;
}

// "$NAME" or "${NAME}" as a whole word: the name; else empty.
std::string plain_reference(std::string_view w) {
  if (!w.starts_with('$')) return {};
  auto rest = w.substr(1);
  if (rest.starts_with('{')) {
    if (!rest.ends_with('}')) return {};
    rest = rest.substr(1, rest.size() - 2);
  }
  auto name = ident_prefix(rest);
  if (name.empty() || name.size() != rest.size() || (name[0] >= '0' && name[0] <= '9')) return {};
  return name;
}

// `while read [-r] NAME; do ... done < FILE` around the pipeline `inside`, with nothing
// else giving NAME a value: the words of FILE's lines, one by one.
std::optional<std::string> read_loop_file(const Context& ctx, std::string_view name, std::size_t inside) {
  const auto& pipes = ctx.pipes.list;
  std::optional<std::size_t> loop;
  for (std::size_t p = 0; p <= inside && p < pipes.size(); ++p) {
    for (const auto& stage : pipes[p]) {
      auto words = plain_words(skip_space(stage));
      if (words.size() < 3 || words.front() != "while") {
        if (sets_variable(stage, name)) return std::nullopt;
        continue;
      }
      std::size_t k = 1;
      while (k < words.size() && words[k].find('=') != std::string::npos && words[k] != "read") ++k;  // IFS=
      if (k >= words.size() || words[k] != "read") return std::nullopt;
      ++k;
      while (k < words.size() && words[k] == "-r") ++k;
      if (k + 1 != words.size() || words[k] != name) return std::nullopt;
      loop = p;
    }
  }
  if (!loop) return std::nullopt;
  for (std::size_t p = inside; p < pipes.size(); ++p)
    for (const auto& stage : pipes[p])
      if (skip_space(stage).starts_with("done")) {
        auto file = input_file(stage);
        if (!file || file->empty()) return std::nullopt;
        return file;
      }
  return std::nullopt;
}

void variable_operand(std::string_view word, const Spot& at, const Context& ctx, Builder& b) {
  auto name = plain_reference(word);
  // A default, a cut or appended text can turn the ids into any other number.
  if (name.empty() || ctx.hidden_setters) {
    b.mark(Unknown::Processes);
    return;
  }
  const auto& pipes = ctx.pipes.list;
  for (std::size_t back = 0; back <= at.pipeline; ++back) {
    std::size_t p = at.pipeline - back;
    const auto& stages = pipes[p];
    for (std::size_t s = 0; s < stages.size(); ++s) {
      if (!b.charge(1)) return;
      auto value = assigned_value(stages[s], name);
      if (!value) continue;
      bool own_job = is_one_of(strip_quotes(unicode::trim(*value)), {"$!", "${!}"});
      if (!own_job && !one_substitution(*value)) {
        b.mark(Unknown::Processes);
        return;
      }
      // Nothing after the assignment may set the variable again before kill reads it.
      std::size_t last = ctx.reordered ? pipes.size() : at.pipeline + 1;
      for (std::size_t q = p; q < last; ++q) {
        for (std::size_t t = q == p ? s + 1 : 0; t < pipes[q].size(); ++t) {
          if (!b.charge(pipes[q][t].size() / 64 + 1)) return;
          if (sets_variable(pipes[q][t], name)) {
            b.mark(Unknown::Processes);
            return;
          }
        }
      }
      // The job the text started last (node app.js & P=$!).
      if (own_job) return;
      if (!b.charge(bytes_of(stages, s, stages.size()))) return;
      pid_source(sh_commands(Words(stages.begin() + static_cast<std::ptrdiff_t>(s), stages.end())),
                 files_change(ctx, p), ctx.started, b);
      return;
    }
  }
  if (auto file = read_loop_file(ctx, name, at.pipeline)) {
    b.add(Target::PidFile{*file});
    return;
  }
  b.mark(Unknown::Processes);
}

}  // namespace

// `named`: the kill was found among another program's words, which runs the kill
// program rather than the shell's: a word is then a process name (util-linux).
void kill_operand(const std::string& w, const Spot& at, const Context& ctx, Builder& b, bool named) {
  if (!w.empty() && digits_only(w)) {
    if (auto pid = sh_pid(w))
      b.add(Target::Pid{*pid});
    else
      b.mark(Unknown::Processes);
    return;
  }
  if (w.starts_with("%") || w == "$!" || w == "${!}") return;
  if (w.size() >= 2 && w.front() == '-' && digits_only(std::string_view(w).substr(1))) {
    // A process group, whose members cannot be known in advance; in a text only
    // handed over, its leader at least is known.
    if (!ctx.mention)
      b.mark(Unknown::Processes);
    else if (auto leader = sh_pid(std::string_view(w).substr(1)))
      b.add(Target::Pid{*leader});
    return;
  }
  if (w.find(danger::kPlaceholder) != std::string::npos) {
    // Text beside the substitution changes the ids it prints.
    if (w != danger::kPlaceholder) {
      b.mark(Unknown::Processes);
      return;
    }
    if (!b.charge(at.stage_cmds.size())) return;
    // The commands of the stage's substitutions; when those stand in a script the
    // stage hands to a shell (sh -c 'kill $(...)', trap 'kill $(...)' EXIT), the
    // commands read before the kill, where the reader puts a substitution's.
    const auto& stage = ctx.pipes.list[at.pipeline][at.stage];
    if (!b.charge(stage.size() / 16 + 1)) return;
    auto inner = substitution_cmds(stage);
    if (auto self = std::find(inner.begin(), inner.end(), at.stage_cmds[at.cmd]); self != inner.end())
      inner.erase(self);
    if (inner.empty()) inner.assign(at.stage_cmds.begin(), at.stage_cmds.begin() + static_cast<std::ptrdiff_t>(at.cmd));
    pid_source(inner, files_change(ctx, at.pipeline), ctx.started, b);
    return;
  }
  if (w.starts_with("$")) {
    variable_operand(w, at, ctx, b);
    return;
  }
  // The words of a message in a text handed over; a name otherwise.
  if (ctx.mention) return;
  if (named) {
    if (w.empty() || w.find('/') != std::string::npos) return;  // names no running program
    Target::Pattern p{w, false, true, false, false, true};
    if (p.pattern.size() > kCommLength) p.pattern.resize(kCommLength);
    b.add(std::move(p));
    return;
  }
  b.mark(Unknown::Processes);
}

namespace {

// `appended`: more words (the PIDs xargs hands over) follow the last one, so a last
// "-9" is a signal too.
Words kill_operands(const Words& args, bool appended) {
  Words out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& w = args[i];
    if (w == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (is_one_of(w, {"-s", "-n", "--signal"})) {
      ++i;
      options = false;
      continue;
    }
    if (options && dash_word(w)) {
      std::string_view rest = std::string_view(w).substr(1);
      if (!digits_only(rest) || i + 1 < args.size() || appended) {
        options = false;
        continue;
      }
    }
    out.push_back(w);
  }
  return out;
}

// The text reads a file or a here-document as standard input somewhere ("<", "<<",
// "<<<" outside quotes).
bool reads_input(std::string_view text) {
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '<' && (i + 1 >= text.size() || text[i + 1] != '(')) {
      return true;
    }
  }
  return false;
}

// The PIDs of a kill that xargs or parallel starts: its operands and what the feeder
// reads (a file, or the earlier stages of the pipeline).
void fed_kill(const Cmd& cmd, const Spot& at, const Context& ctx, Builder& b) {
  auto launch = ctx.started.of(cmd);
  // Input redirected into the feeder replaces the pipe: a file it reads ids from, as
  // with -a (xargs kill < app.pid), or what cannot be read from the text.
  const auto& stage = ctx.pipes.list[at.pipeline][at.stage];
  const bool redirected = reads_input(stage);
  auto input = redirected ? input_file(stage) : std::nullopt;
  if (!launch || launch->feeders.size() != 1 || (redirected && (!input || input->empty()))) {
    b.mark(Unknown::Processes);
    return;
  }
  const auto& [program, options] = launch->feeders.front();
  auto feed = read_feeder(program, options);
  if (input && feed.arg_files.empty()) feed.arg_files.push_back(*input);
  if (feed.unknown) {
    b.mark(Unknown::Processes);
    return;
  }
  // parallel takes its ids from the words after ":::" and from the files after
  // "::::" when there are any, and then reads no pipe.
  auto sources = program == "parallel" ? std::find_if(cmd.args.begin(), cmd.args.end(), wrappers::parallel_separator)
                                       : cmd.args.end();
  Words own(cmd.args.begin(), sources);
  Words values;
  for (auto it = sources, separator = sources; it != cmd.args.end(); ++it) {
    if (wrappers::parallel_separator(*it))
      separator = it;
    else
      (separator->starts_with("::::") ? feed.arg_files : values).push_back(*it);
  }
  // parallel appends the PIDs only when no word holds a replacement string.
  if (feed.braces &&
      std::none_of(own.begin(), own.end(), [](const std::string& w) { return w.find('{') != std::string::npos; }))
    feed.replace.reset();
  // A kill whose words hold no replacement string is handed no input.
  if (feed.replace && std::none_of(own.begin(), own.end(), [&feed](const std::string& w) {
        return w.find(*feed.replace) != std::string::npos;
      }) && sources == cmd.args.end() && !feed.braces) {
    for (const auto& w : kill_operands(own, false)) kill_operand(w, at, ctx, b);
    return;
  }
  for (const auto& w : kill_operands(own, !feed.replace)) {
    if (feed.replace && w == *feed.replace) continue;
    // Text beside the replacement string changes the ids.
    if ((feed.replace && w.find(*feed.replace) != std::string::npos) ||
        (feed.braces && w.find('{') != std::string::npos)) {
      b.mark(Unknown::Processes);
      continue;
    }
    kill_operand(w, at, ctx, b);
  }
  for (const auto& w : values) kill_operand(w, at, ctx, b);
  // "-" may name the standard input as well as a file of that name.
  bool from_pipe = (feed.arg_files.empty() && sources == cmd.args.end()) ||
                   std::find(feed.arg_files.begin(), feed.arg_files.end(), "-") != feed.arg_files.end();
  for (const auto& file : feed.arg_files) {
    if (launch->elevated) b.plan.elevated = true;
    // A process substitution's pipe holds whatever its commands print.
    if (files_change(ctx, at.pipeline) || file.find(danger::kProcessPlaceholder) != std::string::npos)
      b.mark(Unknown::Processes);
    else
      b.add(Target::PidFile{file});
  }
  if (!from_pipe) return;
  const auto& stages = ctx.pipes.list[at.pipeline];
  if (at.stage == 0 && at.cmd > 0) {
    // The pipe is inside the stage, in a subshell or a shell's script:
    // ( pgrep node | xargs kill ), sh -c 'lsof -ti:3000 | xargs kill'.
    pid_source(std::vector<Cmd>(at.stage_cmds.begin(), at.stage_cmds.begin() + static_cast<std::ptrdiff_t>(at.cmd)),
               files_change(ctx, at.pipeline), ctx.started, b);
    return;
  }
  if (!b.charge(bytes_of(stages, 0, at.stage))) return;
  pid_source(sh_commands(Words(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(at.stage))),
             files_change(ctx, at.pipeline), ctx.started, b);
}

}  // namespace

void kill(const Cmd& cmd, const Spot& at, const Context& ctx, Builder& b, bool named) {
  if (signal_zero(cmd.args)) return;
  // A kill in a shell script that xargs or parallel starts (xargs -I % sh -c 'kill %')
  // is fed as well: the replacement string stands in the script's text.
  auto launch = ctx.started.of(cmd);
  if (cmd.via_xargs || (launch && !launch->feeders.empty())) {
    fed_kill(cmd, at, ctx, b);
    return;
  }
  for (const auto& w : kill_operands(cmd.args, false)) {
    // How the kill is started cannot be told, so "%" may be a replacement string.
    if (!launch && w.starts_with('%'))
      b.mark(Unknown::Processes);
    else
      kill_operand(w, at, ctx, b, named);
  }
}

}  // namespace quor_remote::protect::detail
