#include "quor_remote/protect.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "quor_remote/check_util.hpp"
#include "quor_remote/danger.hpp"
#include "quor_remote/handed.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/must_ask.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/wrappers.hpp"

namespace quor_remote::protect {
namespace {

using check_util::lowered_args;
using danger::Cmd;
using Words = std::vector<std::string>;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

bool dash_word(std::string_view w) { return !w.empty() && w.front() == '-'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ident_char(char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// A dash word of two or more characters that does not begin with "--".
bool short_option(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

std::optional<std::uint32_t> decimal(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A process id of the sh analysis: ASCII digits only, above 0, within 32 bits.
std::optional<std::uint32_t> sh_pid(std::string_view w) {
  auto n = decimal(w);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// A process id of the Windows analysis: one leading "+" is also accepted.
std::optional<std::uint32_t> win_pid(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  return sh_pid(w);
}

Words split_commas(std::string_view w) {
  Words out;
  std::size_t at = 0;
  while (true) {
    auto comma = w.find(',', at);
    out.emplace_back(w.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

constexpr std::string_view kEllipsis = "\u2026";

// Following PID sources back through a text can cost the square of its length (every
// kill of a long text may search and read the stages before it). Past these bounds a
// command is not listed any further and counts as naming unknown processes.
constexpr std::size_t kWorkBudget = std::size_t{1} << 18;
constexpr std::size_t kMaxTargets = std::size_t{1} << 16;

struct Builder {
  Plan plan;
  std::size_t work = 0;
  bool spent = false;

  // Takes the target's kind and builds the Target in place.
  template <class K>
  void add(K&& kind) {
    if (spent) return;
    if (plan.targets.size() >= kMaxTargets) {
      give_up();
      return;
    }
    plan.targets.emplace_back(std::forward<K>(kind));
  }
  void mark(Unknown u) {
    if (!spent) plan.unknown = u;
  }
  // Counts `units` of work; false once the budget is spent.
  bool charge(std::size_t units) {
    if (spent) return false;
    work += units;
    if (work > kWorkBudget) give_up();
    return !spent;
  }
  void give_up() {
    plan.unknown = Unknown::Processes;
    spent = true;
  }
};

std::size_t bytes_of(const Words& texts, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += texts[i].size() + 1;
  return n;
}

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

bool digits_only(std::string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

// ---- containers, volumes and compose ------------------------------------------------

// Where the commands of a text stand when a compose command runs: the folder after
// the text's cd commands and the COMPOSE_* variables set before it.
struct ComposeSetting {
  std::optional<std::string> dir;
  bool dir_unknown = false;
  std::vector<std::string> env;  // "NAME=value", in the order set
  bool env_unknown = false;
};

// The word is a file of the shell's own choosing ($, substitutions, backquotes).
bool dynamic_word(std::string_view w) {
  return w.find('$') != std::string_view::npos || w.find('`') != std::string_view::npos ||
         w.find(kEllipsis) != std::string_view::npos;
}

void change_dir(ComposeSetting& at, const Words& args, bool windows) {
  std::optional<std::string> to;
  for (const auto& w : args) {
    if (w.empty() || (dash_word(w) && w != "-") || (windows && w.starts_with('/'))) continue;
    to = w;
    break;
  }
  if (!to) to = windows ? std::optional<std::string>() : std::optional<std::string>("~");
  if (!to) return;  // cmd's cd alone only prints the folder
  if (*to == "-" || dynamic_word(*to)) {
    at.dir_unknown = true;
    return;
  }
  bool absolute = to->starts_with('/') || to->starts_with('~') || to->starts_with('\\') ||
                  (to->size() >= 2 && (*to)[1] == ':');
  if (absolute || !at.dir)
    at.dir = *to;
  else
    at.dir = *at.dir + "/" + *to;
}

// "NAME=value" of a COMPOSE_* variable; false when the word sets none.
bool compose_assignment(std::string_view word, ComposeSetting& at) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos) return false;
  auto name = word.substr(0, eq);
  if (!name.starts_with("COMPOSE_") || ident_prefix(name) != name) return false;
  if (dynamic_word(word.substr(eq + 1)))
    at.env_unknown = true;
  else
    at.env.emplace_back(word);
  return true;
}

void compose(const Words& args, std::size_t from, const ComposeSetting& at, Builder& b) {
  Target::Compose c;
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (!dash_word(w)) {
      auto sub = unicode::ascii_lower(w);
      if (!is_one_of(sub, {"rm", "up", "down", "stop", "kill", "pause", "create", "restart", "exec", "run", "cp",
                           "attach"}))
        return;
      if (at.dir_unknown || at.env_unknown) {
        b.mark(Unknown::Containers);
        return;
      }
      c.env = at.env;
      c.dir = at.dir;
      b.add(std::move(c));
      return;
    }
    auto eq = w.find('=');
    std::string_view name = w.substr(0, eq);
    bool takes_value = is_one_of(name, {"-f", "--file", "-p", "--project-name", "--project-directory", "--ansi",
                                        "--profile", "--env-file", "--progress", "--parallel"});
    if (!takes_value) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(w.substr(eq + 1));
    } else {
      if (i + 1 >= args.size()) return;  // an option without its value: no subcommand follows
      value = args[++i];
    }
    if (name == "-f" || name == "--file")
      c.files.push_back(std::move(value));
    else if (name == "-p" || name == "--project-name")
      c.project = std::move(value);
    else if (name == "--project-directory")
      c.project_dir = std::move(value);
    else if (name == "--env-file")
      c.env_files.push_back(std::move(value));
  }
}

bool dynamic_name(std::string_view w, bool volumes) {
  return w.find('$') != std::string_view::npos || w.find(kEllipsis) != std::string_view::npos ||
         (!volumes && w.find('*') != std::string_view::npos);
}

void add_object(const std::string& w, bool volumes, Builder& b) {
  if (dynamic_name(w, volumes))
    b.mark(Unknown::Containers);
  else if (volumes)
    b.add(Target::Volume{w});
  else
    b.add(Target::Container{w});
}

// Container (volumes false) or volume targets from the words after a subcommand.
void named_objects(const Cmd& cmd, std::size_t from, bool volumes, Builder& b) {
  if (cmd.via_xargs) {
    b.mark(Unknown::Containers);
    return;
  }
  const auto& args = cmd.args;
  for (std::size_t i = from; i < args.size(); ++i) {
    const auto& w = args[i];
    if (is_one_of(w, {"-t", "-s", "--time", "--signal", "--timeout"})) {
      ++i;
      continue;
    }
    if (dash_word(w)) continue;
    add_object(w, volumes, b);
  }
}

// The container that exec, attach or rename work in: the first word that is no
// option (options in `valued` take the next word).
void entered_container(const Cmd& cmd, std::size_t from, std::initializer_list<std::string_view> valued,
                       Builder& b) {
  if (cmd.via_xargs) {
    b.mark(Unknown::Containers);
    return;
  }
  const auto& args = cmd.args;
  for (std::size_t i = from; i < args.size(); ++i) {
    const auto& w = args[i];
    if (is_one_of(w, valued)) {
      ++i;
      continue;
    }
    if (dash_word(w)) continue;
    add_object(w, false, b);
    return;
  }
}

// docker cp: every "CONTAINER:PATH" operand (a one-letter name is a drive).
void copied_containers(const Cmd& cmd, std::size_t from, Builder& b) {
  if (cmd.via_xargs) {
    b.mark(Unknown::Containers);
    return;
  }
  for (std::size_t i = from; i < cmd.args.size(); ++i) {
    const auto& w = cmd.args[i];
    if (dash_word(w)) continue;
    auto colon = w.find(':');
    if (colon == std::string::npos || colon < 2) continue;
    auto name = w.substr(0, colon);
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) continue;
    add_object(name, false, b);
  }
}

// docker update: every option takes a value unless it carries one after "=".
void updated_containers(const Cmd& cmd, std::size_t from, Builder& b) {
  if (cmd.via_xargs) {
    b.mark(Unknown::Containers);
    return;
  }
  for (std::size_t i = from; i < cmd.args.size(); ++i) {
    const auto& w = cmd.args[i];
    if (dash_word(w)) {
      if (w.find('=') == std::string::npos) ++i;
      continue;
    }
    add_object(w, false, b);
  }
}

// What a subcommand of containers does to the containers it names.
bool container_action(const Cmd& cmd, std::string_view what, std::size_t from, Builder& b) {
  if (what == "exec") {
    entered_container(cmd, from, {"-e", "--env", "--env-file", "-u", "--user", "-w", "--workdir", "--detach-keys"}, b);
  } else if (what == "attach") {
    entered_container(cmd, from, {"--detach-keys"}, b);
  } else if (what == "rename") {
    entered_container(cmd, from, {}, b);
  } else if (what == "cp") {
    copied_containers(cmd, from, b);
  } else if (what == "update") {
    updated_containers(cmd, from, b);
  } else {
    return false;
  }
  return true;
}

void docker(const Cmd& cmd, const ComposeSetting& at, Builder& b) {
  if (cmd.name == "docker-compose") {
    compose(cmd.args, 0, at, b);
    return;
  }
  const auto& args = cmd.args;
  std::size_t i = 0;
  while (i < args.size()) {
    if (is_one_of(args[i], {"-H", "-c", "-l", "--host", "--config", "--context", "--log-level"})) {
      i += 2;
      continue;
    }
    if (dash_word(args[i])) {
      ++i;
      continue;
    }
    break;
  }
  if (i >= args.size() || args[i].empty()) return;
  auto sub = unicode::ascii_lower(args[i]);
  auto next = [&]() { return i + 1 < args.size() ? unicode::ascii_lower(args[i + 1]) : std::string(); };
  if (is_one_of(sub, {"rm", "stop", "kill", "pause", "restart"})) {
    named_objects(cmd, i + 1, false, b);
  } else if (container_action(cmd, sub, i + 1, b)) {
    // entered, copied into or changed
  } else if (sub == "container") {
    auto what = next();
    if (is_one_of(what, {"rm", "stop", "kill", "pause", "remove", "restart"}))
      named_objects(cmd, i + 2, false, b);
    else if (what == "prune")
      b.mark(Unknown::Prune);
    else
      container_action(cmd, what, i + 2, b);
  } else if (sub == "volume") {
    auto what = next();
    if (what == "prune")
      b.mark(Unknown::Prune);
    else if (what == "rm" || what == "remove")
      named_objects(cmd, i + 2, true, b);
  } else if (sub == "system") {
    if (next() == "prune") b.mark(Unknown::Prune);
  } else if (sub == "compose") {
    compose(args, i + 1, at, b);
  }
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

enum class Finder : std::uint8_t { Pkill, Pgrep, Killall, Pidof };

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

// The longest process name the kernel keeps; longer names are matched on their start.
constexpr std::size_t kCommLength = 15;

struct FinderRead {
  std::vector<Target::Pattern> patterns;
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

void by_pattern(const Cmd& cmd, Finder f, Builder& b, bool quiet) {
  if (signal_zero(cmd.args)) return;
  auto r = read_finder(cmd.args, f);
  bool none = r.patterns.empty() && !(quiet && cmd.args.empty());
  for (auto& p : r.patterns) b.add(std::move(p));
  if (none || cmd.via_xargs || r.dynamic || r.unknown) b.mark(Unknown::Processes);
}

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

// ---- how each command is started ----------------------------------------------------

// The sh reader passes over sudo, doas, su, runuser, pkexec, xargs and parallel to
// reach the program they start, and so forgets them. To learn which commands run
// through them, and with which options, the text is read once more with those program
// words marked, so that the reader keeps them as programs of their own.
constexpr std::string_view kMark = "\uE000";
constexpr std::array<std::string_view, 7> kLaunchers = {"sudo", "doas", "su", "runuser", "pkexec", "xargs", "parallel"};

bool name_char(char c) { return ident_char(c) || c == '.' || c == '-'; }

// `text` begins with `lower` whatever the case of its ASCII letters.
bool starts_without_case(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A launcher's name stands at `at` as a whole word, or the end of a path, possibly
// with a Windows program ending: its length, else 0.
std::size_t launcher_at(std::string_view text, std::size_t at) {
  if (at > 0 && name_char(text[at - 1])) return 0;
  auto ends = [](std::string_view rest) { return rest.empty() || !name_char(rest.front()); };
  for (auto name : kLaunchers) {
    if (!starts_without_case(text.substr(at), name)) continue;
    auto rest = text.substr(at + name.size());
    if (ends(rest)) return name.size();
    for (std::string_view ending : {".exe", ".com", ".bat", ".cmd"})
      if (starts_without_case(rest, ending) && ends(rest.substr(4))) return name.size();
  }
  return 0;
}

// How a command of the text is started.
struct Launch {
  bool elevated = false;  // through sudo, doas, su, runuser or pkexec
  std::vector<std::pair<std::string, Words>> feeders;  // each xargs or parallel, outermost first, with its options
  friend bool operator==(const Launch&, const Launch&) = default;
};

struct Launches {
  std::vector<std::pair<Cmd, Launch>> known;  // every command that runs through a launcher
  bool obscured = false;  // a launcher spelled in a way the marking does not reach

  // How `cmd` is started; none when that cannot be told.
  std::optional<Launch> of(const Cmd& cmd) const {
    if (obscured) return std::nullopt;
    std::optional<Launch> found;
    for (const auto& [c, launch] : known) {
      if (c.name != cmd.name || c.args != cmd.args) continue;
      if (found && *found != launch) return std::nullopt;
      found = launch;
    }
    return found.value_or(Launch{});
  }
};

std::string unmarked(std::string_view w) {
  std::string out(w);
  for (auto at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at)) out.erase(at, kMark.size());
  return out;
}

void add_launched(const Cmd& cmd, Launch launch, Launches& out, std::size_t depth) {
  std::optional<std::string_view> launcher;
  for (auto name : kLaunchers)
    if (cmd.name.size() == name.size() + kMark.size() && cmd.name.starts_with(name) && cmd.name.ends_with(kMark))
      launcher = name;
  if (!launcher) {
    Cmd plain;
    plain.name = unmarked(cmd.name);
    for (const auto& a : cmd.args) plain.args.push_back(unmarked(a));
    out.known.emplace_back(std::move(plain), std::move(launch));
    return;
  }
  if (depth >= danger::kMaxDepth) {
    out.obscured = true;
    return;
  }
  Words words{std::string(*launcher)};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  auto skip = wrappers::skip(*launcher, words, 0);
  if (!skip) return;
  if (*launcher == "xargs" || *launcher == "parallel") {
    // parallel with no command of its own runs its input lines and feeds them nothing.
    if (!skip->script || skip->fed) {
      Words options;
      for (std::size_t i = 1; i < skip->next && i < words.size(); ++i) options.push_back(unmarked(words[i]));
      launch.feeders.emplace_back(std::string(*launcher), std::move(options));
    }
  } else {
    launch.elevated = true;
  }
  danger::Parsed started;
  if (skip->script)
    danger::parse(*skip->script, 0, started);  // su -c, parallel: a shell runs it
  else
    danger::push_command(Words(words.begin() + static_cast<std::ptrdiff_t>(std::min(skip->next, words.size())),
                               words.end()),
                         0, started);
  for (const auto& c : started.cmds) add_launched(c, launch, out, depth + 1);
}

Launches launches(std::string_view text) {
  Launches out;
  if (text.find(kMark) != std::string_view::npos) {
    out.obscured = true;
    return out;
  }
  // The text as far as quotes and escapes go: a launcher name found here that is not
  // written plainly in the text cannot be marked.
  std::string bare;
  std::vector<std::size_t> from;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if (c != '"' && c != '\'' && c != '\\') {
      bare += c;
      from.push_back(i);
    }
  }
  std::vector<std::size_t> marks;  // text positions after a launcher name
  for (std::size_t j = 0; j < bare.size(); ++j) {
    auto len = launcher_at(bare, j);
    if (len == 0) continue;
    if (from[j + len - 1] - from[j] != len - 1) {
      out.obscured = true;
      return out;
    }
    marks.push_back(from[j + len - 1] + 1);
    j += len - 1;
  }
  if (marks.empty()) return out;
  std::string marked;
  std::size_t at = 0;
  for (auto m : marks) {
    marked.append(text.substr(at, m - at));
    marked.append(kMark);
    at = m;
  }
  marked.append(text.substr(at));
  danger::Parsed reading;
  danger::parse(marked, 0, reading);
  for (const auto& c : reading.cmds) add_launched(c, Launch{}, out, 0);
  return out;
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

// ---- processes, sh ------------------------------------------------------------------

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

// Pipelines and their stages, cut at the operators outside quotes, parentheses and
// backquotes; `background[p]` says that pipeline p ended with a lone "&".
struct Pipelines {
  std::vector<Words> list;
  std::vector<bool> background;
};

Pipelines split_pipelines(std::string_view text) {
  std::u32string chars = unicode::decode(text);
  Pipelines out;
  Words pipeline;
  std::u32string stage;
  auto end_stage = [&]() {
    auto encoded = unicode::encode(stage);
    if (!unicode::trim(encoded).empty()) pipeline.push_back(std::move(encoded));
    stage.clear();
  };
  auto end_pipeline = [&](bool background) {
    end_stage();
    if (!pipeline.empty()) {
      out.list.push_back(std::move(pipeline));
      out.background.push_back(background);
    }
    pipeline.clear();
  };
  char32_t quote = 0;
  std::size_t depth = 0;
  bool backquote = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == U'\\') {
      stage += c;
      if (i + 1 < chars.size()) stage += chars[++i];
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      stage += c;
      continue;
    }
    if (c == U'\'' || c == U'"') {
      quote = c;
      stage += c;
      continue;
    }
    if (c == U'(') ++depth;
    if (c == U')' && depth > 0) --depth;
    if (c == U'`') backquote = !backquote;
    if (depth > 0 || backquote) {
      stage += c;
      continue;
    }
    char32_t after = i + 1 < chars.size() ? chars[i + 1] : 0;
    if (c == U'\n' || c == U';') {
      end_pipeline(false);
    } else if (c == U'&') {
      if (after == U'&') {
        end_pipeline(false);
        ++i;
      } else if ((i > 0 && (chars[i - 1] == U'<' || chars[i - 1] == U'>')) || after == U'>') {
        stage += c;
      } else {
        end_pipeline(true);
      }
    } else if (c == U'|') {
      if (after == U'|') {
        end_pipeline(false);
        ++i;
      } else {
        if (after == U'&') ++i;
        end_stage();
      }
    } else {
      stage += c;
    }
  }
  end_pipeline(false);
  return out;
}

// The plan follows eval texts and aliases itself, where they are run, so the commands
// the reader takes out of them at the place they are written are left out here.
std::vector<Cmd> read_sh(std::string_view text) {
  danger::Parsed p;
  danger::parse(text, 0, p);
  std::erase_if(p.cmds, [](const Cmd& c) { return c.handed; });
  return std::move(p.cmds);
}

// Commands that never write a file (output redirections are looked at on their own).
bool leaves_files(std::string_view name) {
  return is_one_of(name, {"kill", "cat",  "rm",   "test", "[",     "[[",     "ls",    "echo",  "printf",  "sleep",
                          "wait", "true", "false", ":",   "grep",  "egrep",  "fgrep", "head",  "tail",    "wc",
                          "cut",  "tr",   "uniq",  "stat", "cd",   "pushd",  "popd",  "pgrep", "pidof",   "lsof",
                          "ps",   "pkill", "killall", "for", "exit", "set",  "shift", "break", "continue", "return",
                          "local", "export"});
}

bool quiet_target(std::string_view t) {
  return is_one_of(t, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty"}) || t.starts_with("/dev/fd/");
}

// The stages may write a file: an output redirection or a command that can.
bool may_write(const Words& stages) {
  for (const auto& s : stages) {
    danger::Parsed p;
    danger::parse(s, 0, p);
    if (std::any_of(p.targets.begin(), p.targets.end(), [](const std::string& t) { return !quiet_target(t); }))
      return true;
    if (std::any_of(p.cmds.begin(), p.cmds.end(), [](const Cmd& c) { return !leaves_files(c.name); })) return true;
  }
  return false;
}

// Loops, functions and brace groups run parts of a text again or later than they
// stand: any part may then run before any other.
bool reordered(std::string_view text) {
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1))
    if (at == 0 || text[at - 1] != '$') return true;
  if (text.find("()") != std::string_view::npos) return true;
  auto words = plain_words(text);
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return is_one_of(w, {"do", "done", "while", "until", "function", "select"});
  });
}

// What a text assigns to a variable (its name and stages compared without case):
// the values of "NAME=", "export NAME=" and the like and the words of "for NAME in";
// `runtime` when something else may set it while the text runs (read, printf -v).
struct Assigned {
  Words values;
  bool set = false;
  bool runtime = false;
};

// What the whole text tells every kill about the order of its parts.
struct Context {
  Pipelines pipes;
  bool reordered = false;
  std::vector<bool> writes_upto;  // writes_upto[p]: pipelines 0 to p may write a file
  bool writes_anywhere = false;
  bool hidden_setters = false;  // eval, source or "." may set any variable
  std::map<std::string, std::string> aliases;  // the last definition of each name
  ComposeSetting compose;
  std::size_t nest = 0;  // eval, alias and variable command words followed so far
  Launches started;
  // The text was handed over as a word of another program, which may or may not
  // give it to a shell: a stop in it counts only with what it plainly names.
  bool mention = false;
  std::map<std::string, Assigned> assigned;  // looked up so far, by lowered name
  // Files the text writes with text it gives (echo 'kill 5' > stop.sh), with that text.
  std::vector<std::pair<std::string, std::string>> written;
  // For the pipeline `readers_of`, by stage: whether a later stage runs what it reads
  // as shell text, and whether one is a program that may run it.
  std::size_t readers_of = SIZE_MAX;
  std::vector<std::pair<bool, bool>> later_readers;
};

// A PID source read in pipeline p may see files that the text writes first.
bool files_change(const Context& ctx, std::size_t p) {
  if (ctx.reordered || ctx.pipes.background[p]) return ctx.writes_anywhere;
  return ctx.writes_upto[p];
}

// Where a kill command stands among the pipelines.
struct Spot {
  std::size_t pipeline;
  std::size_t stage;
  const std::vector<Cmd>& stage_cmds;
  std::size_t cmd;  // position of the kill command in stage_cmds
};

std::string_view skip_space(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    auto step = unicode::next(s, at);
    if (!unicode::is_white_space(step.cp)) break;
    at += step.len;
  }
  return s.substr(at);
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

std::vector<Cmd> read_sh(std::string_view text);

// Every mention of the variable in the text only reads it as "$NAME" or "${NAME}".
bool only_read(std::string_view text, std::string_view name) {
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    auto end = at + name.size();
    if ((at > 0 && ident_char(text[at - 1])) || (end < text.size() && ident_char(text[end]))) continue;
    bool plain = at > 0 && text[at - 1] == '$';
    bool braced = at > 1 && text[at - 1] == '{' && text[at - 2] == '$' && end < text.size() && text[end] == '}';
    if (!plain && !braced) return false;
  }
  return true;
}

// The stage may give the variable a value: "NAME=", "NAME+=", "NAME[" or a command
// that sets the variables it names (read, printf -v, declare, ...).
bool sets_variable(std::string_view stage, std::string_view name) {
  if (only_read(stage, name)) return false;
  for (auto at = stage.find(name); at != std::string_view::npos; at = stage.find(name, at + 1)) {
    auto end = at + name.size();
    if ((at > 0 && ident_char(stage[at - 1])) || (end < stage.size() && ident_char(stage[end]))) continue;
    auto rest = stage.substr(end);
    if (rest.starts_with('=') || rest.starts_with("+=") || rest.starts_with('[')) return true;
  }
  for (const auto& c : read_sh(stage))
    if (is_one_of(c.name, {"read", "mapfile", "readarray", "printf", "declare", "typeset", "local", "export",
                           "readonly", "let", "getopts", "unset"}))
      return true;
  return false;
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
  b.mark(Unknown::Processes);
}

// `named`: the kill was found among another program's words, which runs the kill
// program rather than the shell's: a word is then a process name (util-linux).
void kill_operand(const std::string& w, const Spot& at, const Context& ctx, Builder& b, bool named = false) {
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
  // Input redirected into the feeder replaces the pipe.
  if (!launch || launch->feeders.size() != 1 || reads_input(ctx.pipes.list[at.pipeline][at.stage])) {
    b.mark(Unknown::Processes);
    return;
  }
  const auto& [program, options] = launch->feeders.front();
  auto feed = read_feeder(program, options);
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

void gather_dirs(const std::vector<Cmd>& cmds, std::initializer_list<std::string_view> names, Builder& b) {
  for (const auto& c : cmds) {
    if (!is_one_of(c.name, names)) continue;
    auto first = std::find_if(c.args.begin(), c.args.end(), [](const std::string& w) { return !dash_word(w); });
    if (first != c.args.end()) b.plan.dirs.push_back(*first);
  }
}

bool port_tool_name(std::string_view n) { return is_one_of(n, {"kill-port", "killport", "fkill"}); }

bool stop_name(std::string_view n) { return stop_words::is_stop(n); }

// The program that a package runner (npx, npm exec, pnpm dlx, bunx...) runs for a
// package word: "fkill-cli@8" -> "fkill".
std::string package_program(std::string_view w) {
  auto name = w.substr(0, w.find('@', 1));  // a scope's "@" leads the word
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto program = unicode::ascii_lower(name);
  return program == "fkill-cli" ? std::string("fkill") : program;
}

// The word `sub` after `program` makes it run a package: npm exec, pnpm dlx, bun x...
bool runs_package(std::string_view program, std::string_view sub) {
  if (program == "npm") return sub == "exec" || sub == "x";
  if (program == "pnpm" || program == "yarn") return sub == "exec" || sub == "dlx";
  return program == "bun" && sub == "x";
}

// Where the words of a package runner begin (npx, pnpx, bunx, or the exec, dlx or x
// of npm, pnpm, yarn and bun); none when the command runs no package.
std::optional<std::size_t> package_words(const Cmd& cmd) {
  if (is_one_of(cmd.name, {"npx", "pnpx", "bunx"})) return 0;
  auto sub = std::find_if(cmd.args.begin(), cmd.args.end(),
                          [&](const std::string& w) { return runs_package(cmd.name, w); });
  if (sub == cmd.args.end()) return std::nullopt;
  return static_cast<std::size_t>(sub - cmd.args.begin()) + 1;
}

// What a package runner runs: a shell script (-c) or the words of a command, its
// program first.
struct PackageRun {
  std::optional<std::string> script;
  Words words;
};

// Options of the package runners that take no value, and those that take the next
// word. Any other option may take the next word too, or not.
bool runner_flag(std::string_view w) {
  return is_one_of(w, {"-y", "--yes", "--no", "--no-install", "-q", "--quiet", "-s", "--silent", "--verbose",
                       "--bun", "--ws", "--workspaces", "--include-workspace-root", "-r", "--recursive",
                       "--parallel", "--no-bail", "--prefer-offline", "--prefer-online", "--offline"});
}

bool runner_valued(std::string_view w) {
  return is_one_of(w, {"-p", "--package", "--workspace", "--filter", "-F", "-C", "--dir", "--resume-from",
                       "--registry", "--cache", "--prefix", "--userconfig", "--loglevel"});
}

// A word a shell reads as more than one plain word.
bool shell_syntax(std::string_view w) { return w.find_first_of(" \t\n;&|<>()$`") != std::string_view::npos; }

// The words from `i` on as the command that a package runner starts: the package's
// program, then its arguments.
Words package_command(const Words& a, std::size_t i) {
  Words out{package_program(a[i])};
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end());
  return out;
}

// A package runner runs any program it finds (npx kill 1234, pnpm exec sudo kill
// ...): what follows its options is the command it runs, read as a wrapper's words
// are; a program word that is a whole command line is run by a shell. After an
// option the runner may give a value, a program that leaves its words unrun may be
// that value, and the command then begins at the next word.
std::optional<PackageRun> package_run(const Cmd& cmd) {
  auto from = package_words(cmd);
  if (!from) return std::nullopt;
  const auto& a = cmd.args;
  bool sure = true;  // the next operand is the program, no option's value
  for (std::size_t i = *from; i < a.size(); ++i) {
    const auto& w = a[i];
    if (is_one_of(w, {"-c", "--call", "--shell-mode"}) && i + 1 < a.size()) {
      // pnpm's shell mode runs all the words after it as one line; -c of npx and npm one word.
      if (cmd.name != "pnpm") return PackageRun{a[i + 1], {}};
      std::string line;
      for (std::size_t j = i + 1; j < a.size(); ++j) line += (j > i + 1 ? " " : "") + a[j];
      return PackageRun{line, {}};
    }
    if (w.starts_with("--call=")) return PackageRun{w.substr(7), {}};
    if (dash_word(w)) {
      bool valued = runner_valued(w);
      sure = w == "--" || valued || w.find('=') != std::string::npos || runner_flag(w);
      if (valued) ++i;
      continue;
    }
    auto words = package_command(a, i);
    danger::Cmd started;
    started.name = words.front();
    started.args.assign(words.begin() + 1, words.end());
    if (!sure && stop_words::leaves_unrun(started)) {
      sure = true;
      continue;
    }
    if (shell_syntax(w)) {
      std::string line = w;
      for (std::size_t j = i + 1; j < a.size(); ++j) line += " " + a[j];
      return PackageRun{line, {}};
    }
    return PackageRun{std::nullopt, std::move(words)};
  }
  return std::nullopt;
}

// A tmux command that kills (kill-server, kill-session, killp...); shell text that
// tmux runs or types is followed as shell text.
bool tmux_kills(const Cmd& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(),
                     [](const std::string& w) { return w.starts_with("kill") && !shell_syntax(w); });
}

// The command may stop something that needs confirming: it is a stop, or it names
// one among words that it may run.
bool may_stop(const Cmd& cmd) {
  if (stop_name(cmd.name)) return true;
  if (cmd.name == "tmux" && tmux_kills(cmd)) return true;
  if (stop_words::leaves_unrun(cmd)) return false;
  return std::any_of(cmd.args.begin(), cmd.args.end(),
                     [](const std::string& w) { return stop_words::held(w, Shell::Sh); });
}

// Ports of a list ("3000,8080"), each for any protocol; false when a piece is no port.
bool add_ports(std::string_view list, Builder& b) {
  bool all = true;
  for (const auto& piece : split_commas(list)) {
    auto n = decimal(piece);
    if (!n || *n == 0 || *n > std::numeric_limits<std::uint16_t>::max())
      all = false;
    else
      b.add(Target::Port{":" + piece});
  }
  return all;
}

// Asked only for its help or version.
bool help_only(const Words& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& w) { return is_one_of(w, {"-h", "--help", "--version"}); });
}

// kill-port and killport stop whatever holds the ports they are given.
void port_killer(const Cmd& cmd, Builder& b, bool quiet) {
  if (help_only(cmd.args)) return;
  bool any = false;
  bool bad = cmd.via_xargs;
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string_view w = a[i];
    if (w == "-p" || w == "--port") {
      if (i + 1 >= a.size()) break;
      w = a[++i];
    } else if (w.starts_with("--port=")) {
      w.remove_prefix(7);
    } else if (is_one_of(w, {"-m", "--method", "--mode", "-s", "--signal"})) {
      ++i;
      continue;
    } else if (dash_word(w)) {
      continue;
    }
    any = true;
    bad = !add_ports(w, b) || bad;
  }
  if ((!any && !quiet) || bad) b.mark(Unknown::Processes);
}

// fkill: process ids, ":PORT" and process names; alone it lets the user pick any.
void fkill(const Cmd& cmd, Builder& b, bool quiet) {
  if (help_only(cmd.args)) return;
  bool any = false;
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "-t" || w == "--force-after-timeout") {
      ++i;
      continue;
    }
    if (dash_word(w)) continue;
    any = true;
    if (!w.empty() && digits_only(w)) {
      if (auto pid = sh_pid(w))
        b.add(Target::Pid{*pid});
      else
        b.mark(Unknown::Processes);
    } else if (w.starts_with(':')) {
      if (!add_ports(std::string_view(w).substr(1), b)) b.mark(Unknown::Processes);
    } else if (w.empty() || dynamic_word(w) || w.find('/') != std::string::npos) {
      b.mark(Unknown::Processes);
    } else {
      // Matched by name whatever its case; a superset of what fkill stops.
      Target::Pattern p{w, false, true, true, false, true};
      if (p.pattern.size() > kCommLength) p.pattern.resize(kCommLength);
      b.add(std::move(p));
    }
  }
  if ((!any && !quiet) || cmd.via_xargs) b.mark(Unknown::Processes);
}

// kill-port, killport and fkill; false for any other command. `quiet`: named where
// it may be no command at all, so that without any port or name it stops nothing.
bool port_tool(const Cmd& cmd, Builder& b, bool quiet = false) {
  if (cmd.name == "fkill")
    fkill(cmd, b, quiet);
  else if (port_tool_name(cmd.name))
    port_killer(cmd, b, quiet);
  else
    return false;
  return true;
}

// The program word is made by the shell: a variable, a substitution.
bool computed_name(std::string_view n) {
  return n.find('$') != std::string_view::npos || n.find('`') != std::string_view::npos ||
         n.find(kEllipsis) != std::string_view::npos;
}

// How deep eval texts, aliases, variable command words and texts that other programs
// are handed are followed.
constexpr std::size_t kMaxNest = 4;

void plan_sh_into(std::string_view text, Builder& b, std::size_t nest, bool mention);
Plan plan_windows(std::string_view text, Shell shell, std::size_t depth = 0);
void dispatch(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b, bool named = false);

// The processes cannot be known in advance, unless the text is only handed over.
void unknown(const Context& ctx, Builder& b) {
  if (!ctx.mention) b.mark(Unknown::Processes);
}

// Runs `words` in place of `cmd`, in its place in the text. `named`: the words were
// found among the arguments of another program.
void run_words(Words words, const Cmd& cmd, const Spot& at, Context& ctx, Builder& b, bool named = false) {
  if (ctx.nest >= kMaxNest) {
    unknown(ctx, b);
    return;
  }
  // The words may start with wrappers (sudo, nohup, xargs) that the reader passes over.
  danger::Parsed as;
  danger::push_command(std::move(words), 0, as);
  ++ctx.nest;
  for (auto& c : as.cmds) {
    c.via_xargs = c.via_xargs || cmd.via_xargs;
    dispatch(c, at, ctx, b, named);
  }
  --ctx.nest;
}

// The commands that find runs: with the files it finds they stop what cannot be known
// in advance; without them they run as written.
void find_execs(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!is_one_of(a[i], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    Words words;
    for (++i; i < a.size() && a[i] != ";" && a[i] != "+"; ++i) words.push_back(a[i]);
    if (std::none_of(words.begin(), words.end(), [](const std::string& w) { return w.find("{}") != std::string::npos; })) {
      run_words(std::move(words), cmd, at, ctx, b);
      continue;
    }
    danger::Parsed run;
    danger::push_command(std::move(words), 0, run);
    for (const auto& c : run.cmds)
      if (may_stop(c))
        b.mark(c.name == "docker" || c.name == "docker-compose" ? Unknown::Containers : Unknown::Processes);
  }
}

// Runs `value` (the words of an alias or a variable) in place of the command word.
void run_as(std::string_view value, const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  auto words = plain_words(value);
  if (words.empty()) return;
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  run_words(std::move(words), cmd, at, ctx, b);
}

// The value of an assignment: up to the first white space outside quotes, quotes
// removed ("'sudo kill' x" -> "sudo kill"). The shell splits it again where it is used.
std::string assigned_word(std::string_view text) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && quote != '\'' && i + 1 < text.size() &&
        (quote == 0 || std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)) {
      out += text[++i];
    } else if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

const Assigned& assignments(const std::string& name, Context& ctx, Builder& b) {
  if (auto known = ctx.assigned.find(name); known != ctx.assigned.end()) return known->second;
  Assigned out;
  for (const auto& stages : ctx.pipes.list) {
    for (const auto& stage : stages) {
      if (!b.charge(stage.size() / 16 + 1)) {
        out.runtime = true;
        return ctx.assigned[name] = out;
      }
      auto s = unicode::ascii_lower(skip_space(stage));
      for (std::string_view head : {"export ", "local ", "readonly ", "declare ", "typeset "})
        if (s.starts_with(head)) s = std::string(skip_space(std::string_view(s).substr(head.size())));
      // ${NAME:=WORD} and ${NAME=WORD} give the variable a value where they stand.
      for (const std::string op : {":=", "="}) {
        auto key = "${" + name + op;
        if (auto at = s.find(key); at != std::string::npos) {
          auto value = std::string_view(s).substr(at + key.size());
          out.values.push_back(assigned_word(value.substr(0, value.find('}'))));
          out.set = true;
          break;
        }
      }
      if (s.starts_with(name + "=")) {
        out.values.push_back(assigned_word(std::string_view(s).substr(name.size() + 1)));
        out.set = true;
      } else if (s.starts_with("for " + name + " in ")) {
        for (auto& w : plain_words(std::string_view(s).substr(name.size() + 8))) out.values.push_back(std::move(w));
        out.set = true;
      } else if (sets_variable(s, name)) {
        out.runtime = true;
      }
    }
  }
  return ctx.assigned[name] = std::move(out);
}

// More spellings of one word or text than this are not followed.
constexpr std::size_t kMaxSpellings = 16;

// The spellings of `text` with every "$NAME" and "${NAME}" that the text assigns
// replaced by each value it assigns. `whole`: a command word, in which every reference
// must be such a one (none otherwise); elsewhere the other references stay as they
// are. None when there would be too many spellings.
std::optional<Words> spell_variables(std::string_view text, Context& ctx, Builder& b, bool whole) {
  Words made{std::string()};
  std::size_t i = 0;
  while (i < text.size()) {
    auto dollar = text.find('$', i);
    auto literal = text.substr(i, dollar == std::string_view::npos ? std::string_view::npos : dollar - i);
    for (auto& m : made) m.append(literal);
    if (dollar == std::string_view::npos) break;
    std::size_t end = dollar + 1;
    std::string name;
    if (end < text.size() && text[end] == '{') {
      auto close = text.find('}', end);
      if (close != std::string_view::npos) {
        name = ident_prefix(text.substr(end + 1, close - end - 1));
        if (name.size() != close - end - 1) name.clear();
        end = close + 1;
      }
    } else {
      name = ident_prefix(text.substr(end));
      end += name.size();
    }
    const Assigned* found = nullptr;
    // eval or source may give a command word any value; other texts are only followed
    // further with the values that can be known.
    if (!name.empty() && !(name[0] >= '0' && name[0] <= '9') && !(whole && ctx.hidden_setters)) {
      found = &assignments(unicode::ascii_lower(name), ctx, b);
      if (found->runtime || !found->set) found = nullptr;
    }
    if (found == nullptr) {
      if (whole) return std::nullopt;
      for (auto& m : made) m.append(text.substr(dollar, name.empty() ? 1 : end - dollar));
      i = name.empty() ? dollar + 1 : end;
      continue;
    }
    if (made.size() * found->values.size() > kMaxSpellings) return std::nullopt;
    Words next;
    for (const auto& m : made)
      for (const auto& v : found->values) next.push_back(m + v);
    made = std::move(next);
    i = end;
  }
  return made;
}

// A shell that reads the value as text finds more than plain words in it: pipes,
// lists, redirections, quoting, escapes.
bool text_syntax(std::string_view v) { return v.find_first_of(";&|<>()`'\"\\\n") != std::string_view::npos; }

// Follows a text that a shell runs in the command's place (eval's words, a package
// runner's script) or that a program is handed and may give to a shell (`mention`),
// with the text's own variables put into it.
void follow_text(std::string_view text, Context& ctx, Builder& b, bool mention) {
  mention = mention || ctx.mention;
  if (ctx.nest >= kMaxNest) {
    if (!mention) b.mark(Unknown::Processes);
    return;
  }
  auto spelled = spell_variables(text, ctx, b, false);
  if (!spelled) {
    if (!mention) b.mark(Unknown::Processes);
    return;
  }
  for (const auto& t : *spelled) plan_sh_into(t, b, ctx.nest + 1, mention);
}

// A command word held in a variable runs what the text puts into the variable.
void variable_command(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  std::string_view word = cmd.name;  // lowered by program_name
  Words values;
  std::string name;
  if (word == danger::kPlaceholder) {
    // "$(which node)": the program that which names; anything else prints any name.
    for (std::size_t i = 0; i < at.stage_cmds.size(); ++i) {
      if (i == at.cmd) continue;
      const auto& inner = at.stage_cmds[i];
      if (inner.name != "which") {
        unknown(ctx, b);
        return;
      }
      for (const auto& a : inner.args)
        if (!dash_word(a)) values.push_back(a);
    }
    for (const auto& v : values) run_as(v, cmd, at, ctx, b);
    if (values.empty()) unknown(ctx, b);
    return;
  }
  if (word.starts_with("${") && word.ends_with('}')) {
    auto inner = word.substr(2, word.size() - 3);
    name = ident_prefix(inner);
    auto rest = inner.substr(name.size());
    for (std::string_view op : {":-", ":=", "-", "="}) {
      if (rest.starts_with(op)) {
        values.emplace_back(rest.substr(op.size()));
        rest = {};
        break;
      }
    }
    if (!rest.empty()) name.clear();
  } else if (word.starts_with('$')) {
    name = ident_prefix(word.substr(1));
    if (name.size() + 1 != word.size()) name.clear();
  }
  if (name.empty() && word.find(danger::kPlaceholder) == std::string_view::npos &&
      word.find('`') == std::string_view::npos) {
    // Put together from variables and text ("${k}ll", "$a$b"): each spelling runs.
    auto spelled = spell_variables(word, ctx, b, true);
    if (!spelled) {
      unknown(ctx, b);
      return;
    }
    for (const auto& v : *spelled) {
      if (computed_name(v)) {
        unknown(ctx, b);
        return;
      }
    }
    for (const auto& v : *spelled) run_as(v, cmd, at, ctx, b);
    return;
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || ctx.hidden_setters) {
    unknown(ctx, b);
    return;
  }
  const auto& assigned = assignments(name, ctx, b);
  if (assigned.runtime) {
    // read, printf -v, mapfile and the like: set at run time.
    unknown(ctx, b);
    return;
  }
  values.insert(values.end(), assigned.values.begin(), assigned.values.end());
  for (const auto& v : values) {
    if (computed_name(v) || v.find('(') != std::string::npos) {
      unknown(ctx, b);
      return;
    }
  }
  if (!assigned.set && values.empty()) {
    // Set by the environment the runner gives; it may still start a shell script.
    for (std::size_t i = 0; i + 1 < cmd.args.size(); ++i)
      if (short_option(cmd.args[i]) && cmd.args[i].find('c') != std::string::npos && ctx.nest < kMaxNest) {
        plan_sh_into(cmd.args[i + 1], b, ctx.nest + 1, ctx.mention);
        break;
      }
    return;
  }
  for (const auto& v : values) {
    run_as(v, cmd, at, ctx, b);
    // A shell the value is handed to (sh -c "$CMD") reads it as text.
    if (text_syntax(v)) follow_text(v, ctx, b, false);
  }
}
// Whether something may be stopped when an option parallel does not know takes the
// word after it as its value (a newer parallel's may): `cmd`'s program word is then
// that value, and its arguments are parallel's words again, to be read the same way
// at the next such option.
bool stops_past_unknown_option(const Cmd& cmd) {
  Words words{"parallel"};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  for (std::size_t shifts = 0; shifts < danger::kMaxDepth; ++shifts) {
    danger::Parsed run;
    danger::push_command(words, 0, run);
    if (std::any_of(run.cmds.begin(), run.cmds.end(), [](const Cmd& c) { return may_stop(c); })) return true;
    auto read = wrappers::parallel_options(words, 0);
    if (!read.unknown || read.next >= words.size()) return false;
    words.erase(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(read.next) + 1);
  }
  return false;
}

// `cmd` is started by a parallel that met an option it does not know.
bool past_unknown_parallel_option(const Cmd& cmd, const Launches& started) {
  if (!cmd.via_xargs) return false;
  auto launch = started.of(cmd);
  if (!launch) return true;
  return std::any_of(launch->feeders.begin(), launch->feeders.end(), [](const auto& feeder) {
    if (feeder.first != "parallel") return false;
    Words words{"parallel"};
    words.insert(words.end(), feeder.second.begin(), feeder.second.end());
    return wrappers::parallel_options(words, 0).unknown;
  });
}

// ---- tmux ------------------------------------------------------------------------------

// A tmux command line as tmux reads it: its global options, then its commands, cut at
// the words that end in ";".
struct TmuxLine {
  Words options;                // the global option words as written
  Words server;                 // -L and -S with their values, in order
  bool missing_value = false;   // a global option without its value
  bool escaped = false;         // a word ending in "\;": a separator or a value, unclear
  std::vector<Words> commands;  // each: the command word, then its arguments
};

TmuxLine tmux_line(const Words& args) {
  TmuxLine line;
  std::size_t i = 0;
  for (; i < args.size() && short_option(args[i]); ++i) {
    const auto& w = args[i];
    line.options.push_back(w);
    for (std::size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (std::string_view("cfLST").find(c) == std::string_view::npos) continue;
      std::string value;
      if (k + 1 < w.size())
        value = w.substr(k + 1);
      else if (i + 1 < args.size())
        line.options.push_back(value = args[++i]);
      else
        line.missing_value = true;
      if (c == 'L' || c == 'S') line.server.insert(line.server.end(), {std::string{'-', c}, value});
      break;
    }
  }
  if (i < args.size() && args[i] == "--") ++i;
  Words command;
  for (; i < args.size(); ++i) {
    std::string w = args[i];
    if (!w.ends_with(';')) {
      command.push_back(std::move(w));
      continue;
    }
    line.escaped = line.escaped || w.ends_with("\\;");
    w.pop_back();
    if (!w.empty()) command.push_back(std::move(w));
    if (!command.empty()) line.commands.push_back(std::move(command));
    command.clear();
  }
  if (!command.empty()) line.commands.push_back(std::move(command));
  return line;
}

// What a tmux command word kills: the command, its alias or a prefix of no other command.
std::optional<Target::Panes::Scope> tmux_kill(std::string_view word) {
  using Scope = Target::Panes::Scope;
  if (word == "killp") return Scope::Pane;
  if (word == "killw") return Scope::Window;
  static constexpr std::array<std::pair<std::string_view, Scope>, 4> kKills{{{"kill-pane", Scope::Pane},
                                                                             {"kill-server", Scope::Server},
                                                                             {"kill-session", Scope::Session},
                                                                             {"kill-window", Scope::Window}}};
  std::optional<Scope> found;
  for (const auto& [name, scope] : kKills) {
    if (name == word) return scope;
    if (word.empty() || !name.starts_with(word)) continue;
    if (found) return std::nullopt;  // ambiguous: tmux refuses it
    found = scope;
  }
  return found;
}

// tmux commands that only read the server's state.
bool tmux_reads(std::string_view word) {
  return is_one_of(word, {"ls", "list-sessions", "lsw", "list-windows", "lsp", "list-panes", "has", "has-session",
                          "display", "display-message", "show", "show-options", "showenv", "show-environment"});
}

// The tmux command line may change which sessions, windows and panes a name, an index
// or "the current one" stands for: anything but reading the state does (a kill too).
bool tmux_changes(const Cmd& cmd) {
  auto line = tmux_line(cmd.args);
  if (line.commands.empty()) return true;  // tmux alone starts a session
  return std::any_of(line.commands.begin(), line.commands.end(),
                     [](const Words& c) { return !tmux_reads(c.front()); });
}

// Whether a tmux command that changes the server's state may run before the command at
// `at`: in an earlier pipeline or in the same one (its stages run side by side), or in
// any when the parts of the text may run out of order.
bool tmux_changed_before(const Spot& at, const Context& ctx, Builder& b) {
  const auto& pipes = ctx.pipes.list;
  bool anywhere = ctx.reordered || ctx.pipes.background[at.pipeline];
  std::size_t last = anywhere ? pipes.size() : at.pipeline + 1;
  for (std::size_t p = 0; p < last; ++p) {
    for (std::size_t s = 0; s < pipes[p].size(); ++s) {
      if (p == at.pipeline && s == at.stage) {
        for (std::size_t c = 0; c < at.stage_cmds.size(); ++c)
          if (c != at.cmd && at.stage_cmds[c].name == "tmux" && tmux_changes(at.stage_cmds[c])) return true;
        continue;
      }
      if (!b.charge(pipes[p][s].size() / 64 + 1)) return true;
      for (const auto& c : read_sh(pipes[p][s]))
        if (c.name == "tmux" && tmux_changes(c)) return true;
    }
  }
  return false;
}

// Whether tmux may find another server than the probe would, asked with the same
// options: the text sets or clears the variables tmux finds its server by, or runs it
// as another user, or with a socket path relative to a folder it changed into.
bool tmux_elsewhere(const Cmd& cmd, const TmuxLine& line, const Spot& at, const Context& ctx, const Builder& b) {
  auto launch = ctx.started.of(cmd);
  if (!launch || launch->elevated || ctx.hidden_setters) return true;
  for (const auto& stages : ctx.pipes.list)
    for (const auto& stage : stages)
      if (stage.find("TMUX") != std::string::npos) return true;
  for (const auto& w : plain_words(ctx.pipes.list[at.pipeline][at.stage])) {
    auto name = danger::program_name(w);
    if (name == "tmux") break;
    if (name == "env" || name == "exec") return true;
  }
  for (std::size_t i = 0; i + 1 < line.server.size(); i += 2) {
    const auto& value = line.server[i + 1];
    if (value.empty() || dynamic_word(value) || value.starts_with('~')) return true;
    bool moved = !b.plan.dirs.empty() || ctx.compose.dir || ctx.compose.dir_unknown;
    if (line.server[i] == "-S" && !value.starts_with('/') && moved) return true;
  }
  return false;
}

// tmux: its kill commands close the panes they name, judged by the panes' processes;
// in any other command a word that begins with "kill" may stop something unknown.
void tmux(const Cmd& cmd, const Spot& at, const Context& ctx, Builder& b) {
  auto line = tmux_line(cmd.args);
  // Shell text that tmux runs or types is followed as shell text, by what it names.
  auto kill_word = [](const std::string& w) { return w.starts_with("kill") && !shell_syntax(w); };
  if (std::any_of(line.options.begin(), line.options.end(), kill_word)) b.mark(Unknown::Processes);
  std::optional<bool> changed;
  for (const auto& c : line.commands) {
    auto scope = tmux_kill(c.front());
    if (!scope) {
      if (std::any_of(c.begin(), c.end(), kill_word)) b.mark(Unknown::Processes);
      if (!tmux_reads(c.front())) changed = true;
      continue;
    }
    Target::Panes panes{*scope, std::nullopt, false, line.server};
    bool unsure = line.missing_value || line.escaped || cmd.via_xargs;
    std::size_t i = 1;
    for (; i < c.size() && short_option(c[i]) && c[i] != "--"; ++i) {
      const auto& w = c[i];
      auto t = w.find('t');
      if (w.substr(1, t == std::string::npos ? t : t - 1).find('a') != std::string::npos) panes.others = true;
      if (t == std::string::npos) continue;
      if (t + 1 < w.size())
        panes.target = w.substr(t + 1);
      else if (i + 1 < c.size())
        panes.target = c[++i];
      else
        unsure = true;
    }
    if (i < c.size() && c[i] == "--") ++i;
    if (std::any_of(c.begin() + static_cast<std::ptrdiff_t>(std::min(i, c.size())), c.end(), kill_word))
      b.mark(Unknown::Processes);
    if (panes.target && (panes.target->empty() || dynamic_word(*panes.target))) unsure = true;
    if (!changed) changed = tmux_changed_before(at, ctx, b);
    if (unsure || *changed || tmux_elsewhere(cmd, line, at, ctx, b))
      b.mark(Unknown::Processes);
    else
      b.add(std::move(panes));
    changed = true;
  }
}

// fuser stops the processes it finds with -k in any cluster, or --kill however far it
// is written out.
bool fuser_kills(const Words& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& w) {
    if (short_option(w)) return w.find('k') != std::string::npos;
    auto name = std::string_view(w).substr(0, w.find('='));
    return name.size() >= 3 && std::string_view("--kill").starts_with(name);
  });
}

// tskill and pskill: process ids and names; another computer or session, or a name
// the shell completes, cannot be confirmed.
void windows_killer(const Cmd& cmd, Builder& b, bool quiet) {
  bool any = false;
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto w = unicode::ascii_lower(a[i]);
    if (cmd.name == "tskill" && w.starts_with('/')) {
      if (w.starts_with("/server")) b.mark(Unknown::Processes);
      continue;
    }
    if (cmd.name == "pskill" && (w.starts_with("\\\\") || w == "-u" || w == "-p")) {
      b.mark(Unknown::Processes);  // another computer, with its credentials
      if (w == "-u" || w == "-p") ++i;
      continue;
    }
    if (dash_word(w)) continue;
    any = true;
    if (auto pid = win_pid(w))
      b.add(Target::Pid{*pid});
    else if (digits_only(w) || w.starts_with('+') || dynamic_word(w))
      b.mark(Unknown::Processes);
    else
      b.add(Target::Pattern{std::move(w), false, true});
  }
  if (!any && !quiet) b.mark(Unknown::Processes);
}

// A debugger told to kill stops the process it attaches to (gdb -p PID -ex kill,
// lldb -p PID -o 'process kill'); the process it starts itself is its own.
void debugger(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  const auto& a = cmd.args;
  if (std::none_of(a.begin(), a.end(), [](const std::string& w) { return stop_words::held(w, Shell::Sh); })) return;
  Words pids;
  Words operands;
  // The pid of an attach command ("attach 5", "process attach -p 5").
  auto attach = [&pids](std::string_view line) {
    auto words = plain_words(line);
    auto at_word = std::find_if(words.begin(), words.end(), [](const std::string& w) { return w == "attach"; });
    if (at_word == words.end()) return;
    for (auto w = at_word + 1; w != words.end(); ++w) {
      if (*w == "-p" || *w == "--pid") continue;
      if (!dash_word(*w)) {
        pids.push_back(*w);
        return;
      }
    }
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string_view w = a[i];
    auto eq = w.find('=');
    auto option = w.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos && option.starts_with('-')) value = std::string(w.substr(eq + 1));
    auto take = [&]() -> std::string {
      if (value) return *value;
      return i + 1 < a.size() ? a[++i] : std::string();
    };
    if (w == "--args") {
      // The program it starts, with its own arguments.
      if (i + 1 < a.size()) run_words(Words(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end()), cmd, at, ctx, b, true);
      break;
    }
    if (is_one_of(option, {"-p", "-pid", "--pid", "--attach-pid"})) {
      pids.push_back(take());
    } else if (is_one_of(option, {"-ex", "--ex", "-eval-command", "--eval-command", "-iex", "-o", "--one-line", "-O",
                                  "--one-line-before-file"})) {
      attach(take());
    } else if (is_one_of(option, {"-x", "-ix", "-cd", "--cd", "-d", "--directory", "-s", "--symbols", "-e", "--exec",
                                  "-se", "-c", "--core", "-core", "-tty", "--tty", "-b", "-l", "-D", "--data-directory",
                                  "-n", "--attach-name", "-f", "--file", "-s", "--source"})) {
      take();
    } else if (!dash_word(w)) {
      operands.emplace_back(w);
    }
  }
  // gdb PROGRAM PID
  if (cmd.name == "gdb" && operands.size() >= 2 && !operands[1].empty() && digits_only(operands[1]))
    pids.push_back(operands[1]);
  for (const auto& p : pids) kill_operand(p, at, ctx, b);
}

// A stop named among the words of a program that may run them (uv run kill 5,
// systemd-run --scope pkill node) is planned as the command it begins; the texts a
// program may hand to a shell (tmux new 'sleep 1; kill 5') are followed as shell text.
void named_stops(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (stop_words::message_option(w)) {
      ++i;  // a message for people
      continue;
    }
    auto stop = stop_words::named(w);
    if (!stop.empty() || wrappers::feeds_arguments(danger::program_name(w))) {
      if (!b.charge(a.size() - i)) return;
      Words words(a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
      // The program a package word stands for: fkill-cli@8 runs fkill.
      if (!stop.empty()) words.front() = stop;
      run_words(std::move(words), cmd, at, ctx, b, true);
      return;
    }
    if (shell_syntax(w)) follow_text(w, ctx, b, true);
  }
}

void dispatch(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b, bool named) {
  const auto& n = cmd.name;
  // The output of a substitution the outer shell made, standing in the text of a
  // script it hands on (sh -c "kill $(lsof -ti:3000)"), is no command.
  if (n == kEllipsis && cmd.args.empty()) return;
  // Found among another program's words, or in a text handed over: without any
  // operand it may be no command at all.
  const bool quiet = named || ctx.mention;
  // The command may begin at a later word, past an option parallel does not know.
  bool shifted = cmd.via_xargs && stops_past_unknown_option(cmd) && past_unknown_parallel_option(cmd, ctx.started);
  if (shifted) b.mark(Unknown::Processes);
  if (auto alias = ctx.aliases.find(n); alias != ctx.aliases.end()) {
    run_as(alias->second, cmd, at, ctx, b);
    // The shell reads an alias's value as text: its pipes, lists and quoting count.
    if (text_syntax(alias->second)) follow_text(alias->second, ctx, b, false);
    return;
  }
  if (computed_name(n)) {
    variable_command(cmd, at, ctx, b);
    return;
  }
  if (n == "eval") {
    std::string text;
    for (const auto& a : cmd.args) text += a + " ";
    follow_text(text, ctx, b, false);
    return;
  }
  if (auto run = package_run(cmd)) {
    if (!run->script)
      run_words(std::move(run->words), cmd, at, ctx, b);
    else
      follow_text(*run->script, ctx, b, false);
    return;
  }
  if (n == "kill") {
    kill(cmd, at, ctx, b, named);
  } else if (port_tool(cmd, b, quiet)) {
    // judged by the ports, processes and names it is given
  } else if (n == "find") {
    find_execs(cmd, at, ctx, b);
  } else if (n == "slay" || n == "skill") {
    if (!quiet || !cmd.args.empty()) b.mark(Unknown::Processes);
  } else if (n == "fuser") {
    if (fuser_kills(cmd.args)) b.mark(Unknown::Processes);
  } else if (n == "pkill" || n == "killall") {
    by_pattern(cmd, n == "pkill" ? Finder::Pkill : Finder::Killall, b, quiet);
  } else if (is_one_of(n, {"taskkill", "stop-process", "spps"})) {
    if (cmd.args.empty() ? !quiet : !danger::stops_by_pid(lowered_args(cmd.args))) b.mark(Unknown::Processes);
  } else if (n == "tskill" || n == "pskill") {
    windows_killer(cmd, b, quiet);
  } else if (n == "docker" || n == "docker-compose") {
    ComposeSetting here = ctx.compose;
    // Assignments in front of the program word hold for this command only.
    for (const auto& w : plain_words(ctx.pipes.list[at.pipeline][at.stage])) {
      auto name = danger::program_name(w);
      if (name == "docker" || name == "docker-compose") break;
      compose_assignment(w, here);
    }
    docker(cmd, here, b);
    // A container in the host's process namespace stops the host's processes.
    const auto& a = cmd.args;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (unicode::ascii_lower(a[i]) == "--pid=host" ||
          (a[i] == "--pid" && i + 1 < a.size() && unicode::ascii_lower(a[i + 1]) == "host")) {
        named_stops(cmd, at, ctx, b);
        break;
      }
  } else {
    if (n == "cd" || n == "pushd") {
      change_dir(ctx.compose, cmd.args, false);
    } else if (n == "popd") {
      ctx.compose.dir_unknown = true;
    } else if (n == "source" || n == ".") {
      ctx.compose.env_unknown = true;
    } else if (n == "tmux") {
      tmux(cmd, at, ctx, b);
    } else if (n == "gdb" || n == "lldb") {
      debugger(cmd, at, ctx, b);
      return;
    } else if (n == "pwsh" || n == "powershell") {
      // PowerShell reads its command line itself (-Command, -EncodedCommand).
      std::string line = n;
      for (const auto& a : cmd.args) line += " " + a;
      auto started = plan_windows(line, Shell::PowerShell);
      for (auto& t : started.targets) b.add(std::move(t.kind));
      if (started.unknown) b.mark(*started.unknown);
    }
    // Any other program: the stops among its words. The reader has read a trap's
    // action already; an alias's value is followed where the alias is used.
    if (!shifted && !is_one_of(n, {"trap", "alias"}) && !stop_words::leaves_unrun(cmd)) named_stops(cmd, at, ctx, b);
  }
}

// Variables, aliases and COMPOSE_* settings that the stage makes for later stages.
void stage_settings(std::string_view stage, Context& ctx) {
  auto s = skip_space(stage);
  bool exported = s.starts_with("export ");
  if (exported) s = skip_space(s.substr(7));
  auto words = plain_words(s);
  auto assignment = [](const std::string& w) {
    auto eq = w.find('=');
    return eq != std::string::npos && eq > 0 && ident_prefix(w) == std::string_view(w).substr(0, eq);
  };
  // Assignments in front of a command hold for that command only.
  if (!exported && !std::all_of(words.begin(), words.end(), assignment)) return;
  for (const auto& w : words) compose_assignment(w, ctx.compose);
}

// Text that the commands of a stage hand to a shell: what echo and printf print into
// a shell's input or into a process substitution a shell runs, and a script file the
// text wrote before.
void fed_to_shells(std::size_t p, std::size_t s, const std::vector<Cmd>& cmds, Context& ctx, Builder& b) {
  const auto& stages = ctx.pipes.list[p];
  auto follow = [&](const std::string& text) {
    if (ctx.nest < kMaxNest) plan_sh_into(text, b, ctx.nest + 1, ctx.mention);
  };
  auto prints = std::any_of(cmds.begin(), cmds.end(), [](const Cmd& c) { return !handed::printed(c).empty(); });
  if (prints) {
    // A shell reads the lines (sh, at, xargs sh -c), or a program that may run them
    // (python3, ssh, crontab). Each pipeline's readers are read once, from its end.
    if (ctx.readers_of != p) {
      ctx.readers_of = p;
      ctx.later_readers.assign(stages.size(), {false, false});
      for (std::size_t t = stages.size(); t-- > 1;) {
        if (!b.charge(stages[t].size() / 64 + 1)) return;
        auto [shell, program] = ctx.later_readers[t];
        for (const auto& c : read_sh(stages[t])) {
          if (handed::runs_input(c) ||
              (c.via_xargs && (danger::shell_program(c.name) || c.name.find('{') != std::string::npos)))
            shell = true;
          else if (!handed::reads_data(c) && !c.via_xargs)
            program = true;
        }
        ctx.later_readers[t - 1] = {shell, program};
      }
    }
    auto [into_shell, into_program] = ctx.later_readers[s];
    // source <(echo ...), bash <(printf ...)
    bool substituted = std::any_of(cmds.begin(), cmds.end(),
                                   [](const Cmd& c) { return handed::runs_script(c, danger::kProcessPlaceholder); });
    danger::Parsed written;
    danger::parse(stages[s], 0, written);
    for (const auto& c : cmds) {
      for (const auto& text : handed::printed(c)) {
        if (into_shell || substituted)
          follow(text);
        else if (into_program && ctx.nest < kMaxNest)
          plan_sh_into(text, b, ctx.nest + 1, true);
        for (const auto& file : written.targets) ctx.written.emplace_back(file, text);
      }
    }
  }
  for (const auto& c : cmds)
    for (std::size_t w = 0; w < ctx.written.size(); ++w)
      if (handed::runs_script(c, ctx.written[w].first)) follow(std::string(ctx.written[w].second));
}

void plan_sh_into(std::string_view raw, Builder& b, std::size_t nest, bool mention) {
  // A text that names no stop program stops nothing the plan could list. The words
  // eval runs have lost their substitutions' text to the reader, so they are followed
  // whenever the text around them names a stop.
  if ((nest == 0 || mention) && !stop_words::held(raw, Shell::Sh)) return;
  if (!b.charge(raw.size() / 64 + 1)) return;
  // Comments, and here-documents that no shell reads, hold no command.
  auto prepared = handed::prepare(raw);
  std::string_view text = prepared.text;
  auto whole = read_sh(text);
  Context ctx;
  ctx.nest = nest;
  ctx.mention = mention;
  ctx.started = launches(text);
  gather_dirs(whole, {"cd", "pushd"}, b);
  for (const auto& c : whole) {
    if (is_one_of(c.name, {"eval", "source", "."})) ctx.hidden_setters = true;
    if (c.name != "alias") continue;
    for (const auto& a : c.args) {
      auto eq = a.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      auto value = a.substr(eq + 1);
      if (computed_name(value) || value.find('(') != std::string::npos) {
        unknown(ctx, b);
        continue;
      }
      ctx.aliases.insert_or_assign(a.substr(0, eq), value);
    }
  }
  ctx.pipes = split_pipelines(text);
  ctx.reordered = reordered(text);
  const auto& pipes = ctx.pipes.list;
  for (const auto& stages : pipes) {
    if (!b.charge(bytes_of(stages, 0, stages.size()))) return;
    ctx.writes_anywhere = ctx.writes_anywhere || may_write(stages);
    ctx.writes_upto.push_back(ctx.writes_anywhere);
  }
  ctx.written = std::move(prepared.written);
  for (std::size_t p = 0; p < pipes.size(); ++p) {
    for (std::size_t s = 0; s < pipes[p].size(); ++s) {
      auto cmds = read_sh(pipes[p][s]);
      for (std::size_t c = 0; c < cmds.size() && !b.spent; ++c) dispatch(cmds[c], Spot{p, s, cmds, c}, ctx, b);
      fed_to_shells(p, s, cmds, ctx, b);
      stage_settings(pipes[p][s], ctx);
    }
  }
  if (nest >= kMaxNest) return;
  // What programs are handed to read (python3 - <<EOF), and the stops that program
  // code among the words of a program runs.
  for (const auto& t : prepared.to_programs) plan_sh_into(t, b, nest + 1, true);
  if (mention) {
    auto stops = stop_words::in_code(raw);
    if (!stops) b.mark(Unknown::Processes);
    for (const auto& t : stops.value_or(std::vector<std::string>{})) plan_sh_into(t, b, nest + 1, true);
    // Keys typed into a terminal (screen -X stuff 'kill 5\n'): the escapes as typed.
    if (raw.find('\\') != std::string_view::npos)
      if (auto typed = danger::ansi_c_text(raw); typed != raw) plan_sh_into(typed, b, nest + 1, true);
  }
}

Plan plan_sh(std::string_view text) {
  Builder b;
  plan_sh_into(text, b, 0, false);
  return std::move(b.plan);
}

// ---- processes, Windows ---------------------------------------------------------------

void taskkill(const Words& args, Builder& b) {
  bool found = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (is_one_of(a, {"/s", "/u", "/p", "/fi"})) {
      b.mark(Unknown::Processes);
      ++i;
    } else if (a == "/im" && i + 1 < args.size()) {
      b.add(Target::Pattern{args[++i], false, true});
      found = true;
    } else if (a == "/pid" && i + 1 < args.size()) {
      for (const auto& piece : split_commas(args[++i])) {
        if (auto pid = win_pid(piece))
          b.add(Target::Pid{*pid});
        else
          b.mark(Unknown::Processes);
      }
      found = true;
    }
  }
  if (!found) b.mark(Unknown::Processes);
}

// Values of an option: the word right after the exact option word, split at ",".
Words option_values(const Words& args, std::initializer_list<std::string_view> options) {
  Words out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (is_one_of(args[i], options))
      for (auto& piece : split_commas(args[i + 1])) out.push_back(std::move(piece));
  return out;
}

// The processes a Get-Process command lists, by id and by name; false when they
// cannot be known (all of them, or names and ids the shell fills in).
bool get_process_targets(const Cmd& cmd, Builder& b) {
  auto args = lowered_args(cmd.args);
  auto ids = option_values(args, {"-id"});
  auto names = option_values(args, {"-name"});
  for (const auto& w : args)
    if (!dash_word(w) && std::find(ids.begin(), ids.end(), w) == ids.end()) names.push_back(w);
  if (ids.empty() && names.empty()) return false;
  for (const auto& id : ids) {
    auto pid = win_pid(id);
    if (!pid) return false;
    b.add(Target::Pid{*pid});
  }
  for (auto& name : names) {
    if (name.find('$') != std::string::npos || name.find(kEllipsis) != std::string::npos) return false;
    b.add(Target::Pattern{std::move(name), false, true});
  }
  return true;
}

// The PIDs that the other commands of a piped Stop-Process give; false when some
// command is not one whose output can be followed.
// `writes`: the text also writes a file, so a PID file read now proves nothing.
bool stop_process_sources(const std::vector<const Cmd*>& others, bool writes, Builder& b) {
  bool giver = false;
  // Values of an option: the word right after the exact option word.
  auto values = [](const Words& args, std::initializer_list<std::string_view> options) {
    Words out;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (is_one_of(args[i], options))
        for (auto& piece : split_commas(args[i + 1])) out.push_back(std::move(piece));
    return out;
  };
  for (const Cmd* cmd : others) {
    auto args = lowered_args(cmd->args);
    const auto& n = cmd->name;
    if (n == "get-process") {
      giver = true;
      if (!get_process_targets(*cmd, b)) return false;
    } else if (n == "get-content") {
      if (writes) return false;
      giver = true;
      auto paths = values(args, {"-path", "-literalpath"});
      auto first = std::find_if(args.begin(), args.end(), [](const std::string& w) { return !dash_word(w); });
      if (first != args.end()) paths.push_back(*first);
      for (auto& path : paths) {
        if (path.find('$') != std::string::npos) return false;
        b.add(Target::PidFile{std::move(path)});
      }
    } else if (n == "get-nettcpconnection") {
      giver = true;
      for (auto& port : values(args, {"-localport"})) {
        std::string_view digits = port;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        auto number = decimal(digits);
        if (!number || *number > std::numeric_limits<std::uint16_t>::max()) return false;
        b.add(Target::Port{std::move(port)});
      }
    } else if (!is_one_of(n, {"get-unique", "out-string", "sort-object", "start-sleep", "where-object", "set-location",
                              "write-output", "select-object", "select-string", "foreach-object", "measure-object"})) {
      return false;
    }
  }
  return giver;
}

void stop_process(const Cmd& cmd, const std::vector<const Cmd*>& others, bool writes, Builder& b, bool quiet) {
  auto args = lowered_args(cmd.args);
  Words ids;
  Words names;
  bool unconfirmable = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a.empty() || !dash_word(a)) {
      ids.push_back(a);
    } else if (a == "-id") {
      if (i + 1 < args.size()) ids.push_back(args[++i]);
    } else if (a == "-name") {
      if (i + 1 < args.size()) names.push_back(args[++i]);
    } else if (a == "-inputobject") {
      unconfirmable = true;
      ++i;
    }
  }
  bool piped = cmd.via_xargs;
  for (const auto& value : ids) {
    for (const auto& piece : split_commas(value)) {
      if (auto pid = win_pid(piece))
        b.add(Target::Pid{*pid});
      else if (piece.find(kEllipsis) != std::string::npos)
        piped = true;
      else
        unconfirmable = true;
    }
  }
  for (const auto& value : names) {
    for (auto& piece : split_commas(value)) {
      if (piece.find('$') != std::string::npos || piece.find(kEllipsis) != std::string::npos)
        unconfirmable = true;
      else
        b.add(Target::Pattern{std::move(piece), false, true});
    }
  }
  if (piped && (!b.charge(others.size() + 1) || !stop_process_sources(others, writes, b))) unconfirmable = true;
  if (unconfirmable || (ids.empty() && names.empty() && !piped && !quiet)) b.mark(Unknown::Processes);
}

bool windows_stop_name(std::string_view n) {
  return is_one_of(n, {"docker", "taskkill", "stop-process", "docker-compose"});
}

// What the commands of a Windows text share while each is judged.
struct WinContext {
  Shell shell;
  std::vector<const Cmd*> others;  // the possible sources of a piped Stop-Process
  bool writes = false;             // the text writes a file
  ComposeSetting at;
};

void win_dispatch(const Cmd& c, WinContext& w, Builder& b, std::size_t depth, bool named);

// Runs `words` as the command that `by` starts (sh-style wrappers passed over).
void win_run_words(Words words, const Cmd& by, WinContext& w, Builder& b, std::size_t depth) {
  if (depth >= kMaxNest) {
    b.mark(Unknown::Processes);
    return;
  }
  danger::Parsed started;
  danger::push_command(std::move(words), 0, started);
  for (auto& s : started.cmds) {
    s.via_xargs = s.via_xargs || by.via_xargs;
    win_dispatch(s, w, b, depth + 1, true);
  }
}

// The words of an -ArgumentList value: PowerShell hands the pieces of the list to
// the program as one command line, joined with spaces.
void add_argument_words(std::string_view value, Words& out) {
  for (const auto& piece : split_commas(value))
    for (auto& word : plain_words(piece)) out.push_back(std::move(word));
}

// The stops among the words of a program that may run them, and in the texts it may
// hand to a shell (which shell reads them cannot be known here).
void win_named_stops(const Cmd& c, WinContext& w, Builder& b, std::size_t depth) {
  const auto& a = c.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (stop_words::message_option(unicode::ascii_lower(a[i]))) {
      ++i;
      continue;
    }
    if (!stop_words::named(a[i]).empty()) {
      win_run_words(Words(a.begin() + static_cast<std::ptrdiff_t>(i), a.end()), c, w, b, depth);
      return;
    }
    if (shell_syntax(a[i]) && stop_words::held(a[i], w.shell)) b.mark(Unknown::Processes);
  }
}

// Start-Process runs its -FilePath (or first word) with the -ArgumentList words.
void start_process(const Cmd& c, WinContext& w, Builder& b, std::size_t depth) {
  std::optional<std::string> program;
  Words list;
  const auto& a = c.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = unicode::ascii_lower(a[i]);
    bool has_value = i + 1 < a.size();
    if (lower == "-filepath" && has_value) {
      program = a[++i];
    } else if ((lower == "-argumentlist" || lower == "-args") && has_value) {
      add_argument_words(a[++i], list);
    } else if (is_one_of(lower, {"-workingdirectory", "-verb", "-windowstyle", "-redirectstandardinput",
                                 "-redirectstandardoutput", "-redirectstandarderror", "-credential"})) {
      ++i;
    } else if (dash_word(lower)) {
      continue;
    } else if (!program) {
      program = a[i];
    } else {
      add_argument_words(a[i], list);
    }
  }
  if (!program) return;
  // A shell's command line is read by the reader itself.
  auto name = danger::program_name(*program);
  if (is_one_of(name, {"powershell", "pwsh", "cmd", "sh", "bash", "wsl"})) return;
  Words words{*program};
  words.insert(words.end(), list.begin(), list.end());
  Cmd started;
  started.name = name;
  started.args = list;
  started.via_xargs = c.via_xargs;
  if (!stop_words::named(*program).empty())
    win_run_words(std::move(words), c, w, b, depth);
  else if (!stop_words::leaves_unrun(started))
    win_named_stops(started, w, b, depth);
}

void win_dispatch(const Cmd& c, WinContext& w, Builder& b, std::size_t depth, bool named) {
  if (b.spent) return;
  if (c.name == "docker" || c.name == "docker-compose") {
    docker(c, w.at, b);
  } else if (c.name == "taskkill") {
    if (!named || !c.args.empty()) taskkill(lowered_args(c.args), b);
  } else if (c.name == "stop-process") {
    stop_process(c, w.others, w.writes, b, named);
  } else if (c.name == "tskill" || c.name == "pskill") {
    windows_killer(c, b, named);
  } else if (port_tool(c, b, named)) {
    // judged by the ports, processes and names it is given
  } else if (stop_name(c.name)) {
    // A stop of the POSIX tools (kill, pkill...) on Windows: not followed here.
    if (!named || !c.args.empty()) b.mark(Unknown::Processes);
  } else if (auto run = package_run(c); run && run->script) {
    b.mark(Unknown::Processes);
  } else if (run) {
    win_run_words(std::move(run->words), c, w, b, depth);
  } else if (c.name == "start-process") {
    start_process(c, w, b, depth);
  } else if (!stop_words::leaves_unrun(c)) {
    win_named_stops(c, w, b, depth);
  }
}

// A process object's Kill() method ((Get-Process -Id 5).Kill(), GetProcessById(5)
// .Kill(), ForEach-Object Kill): the processes are those the text gets.
void kill_methods(std::string_view text, const std::vector<Cmd>& cmds, Builder& b) {
  auto lower = unicode::ascii_lower(text);
  bool kills = lower.find(".kill(") != std::string::npos;
  for (const auto& c : cmds) {
    if (c.name != "foreach-object") continue;
    auto args = lowered_args(c.args);
    if (std::find(args.begin(), args.end(), "kill") != args.end()) kills = true;
  }
  if (!kills) return;
  bool found = false;
  for (const auto& c : cmds) {
    if (c.name != "get-process") continue;
    found = true;
    if (!get_process_targets(c, b)) b.mark(Unknown::Processes);
  }
  // The .NET lookups written in the text: GetProcessById(N), GetProcessesByName(NAME).
  auto argument = [&lower](std::size_t open) {
    auto close = lower.find(')', open);
    auto inner = std::string_view(lower).substr(open, close == std::string::npos ? std::string::npos : close - open);
    return strip_quotes(unicode::trim(inner));
  };
  for (auto at = lower.find("getprocessbyid("); at != std::string::npos; at = lower.find("getprocessbyid(", at + 1)) {
    found = true;
    if (auto pid = win_pid(argument(at + 15)))
      b.add(Target::Pid{*pid});
    else
      b.mark(Unknown::Processes);
  }
  for (auto at = lower.find("getprocessesbyname("); at != std::string::npos;
       at = lower.find("getprocessesbyname(", at + 1)) {
    found = true;
    auto name = argument(at + 19);
    if (name.empty() || dynamic_word(name) || name.find(',') != std::string::npos)
      b.mark(Unknown::Processes);
    else
      b.add(Target::Pattern{std::move(name), false, true});
  }
  if (lower.find("getprocesses(") != std::string::npos || !found) b.mark(Unknown::Processes);
}

// Names that PowerShell text makes stand for a command: aliases (Set-Alias k
// Stop-Process), variables ($c = 'Stop-Process'; & $c -Id 5) and what Get-Command
// finds, called (& (Get-Command taskkill) /pid 5).
void win_made_names(const std::vector<Cmd>& cmds, WinContext& w, Builder& b) {
  std::map<std::string, std::string> names;  // an alias or "$variable": the command
  for (const auto& c : cmds) {
    if (is_one_of(c.name, {"set-alias", "new-alias", "sal", "nal"})) {
      std::optional<std::string> name, value;
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        auto lower = unicode::ascii_lower(c.args[i]);
        if (lower == "-name" && i + 1 < c.args.size())
          name = c.args[++i];
        else if (lower == "-value" && i + 1 < c.args.size())
          value = c.args[++i];
        else if (dash_word(lower))
          continue;
        else if (!name)
          name = c.args[i];
        else if (!value)
          value = c.args[i];
      }
      if (name && value) names[unicode::ascii_lower(*name)] = strip_quotes(*value);
    } else if (c.name.starts_with('$')) {
      if (auto eq = c.name.find('='); eq != std::string::npos)
        names[c.name.substr(0, eq)] = strip_quotes(c.name.substr(eq + 1));
      else if (c.args.size() >= 2 && c.args[0] == "=")
        names[c.name] = strip_quotes(c.args[1]);
    }
  }
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const auto& c = cmds[i];
    std::string command;
    Words args = c.args;
    if (auto found = names.find(c.name); found != names.end() && (args.empty() || args[0] != "=")) {
      command = found->second;
    } else if (c.name == "get-command") {
      auto operand = std::find_if(c.args.begin(), c.args.end(), [](const std::string& a) { return !dash_word(a); });
      if (operand == c.args.end()) continue;
      command = *operand;
      args.clear();
      // The reader takes the arguments of the call for a command of their own.
      if (i + 1 < cmds.size() && (dash_word(cmds[i + 1].name) || cmds[i + 1].name.starts_with('/'))) {
        args.push_back(cmds[i + 1].name);
        args.insert(args.end(), cmds[i + 1].args.begin(), cmds[i + 1].args.end());
      }
    }
    if (command.empty() || stop_words::named(command).empty()) continue;
    Words words{command};
    words.insert(words.end(), args.begin(), args.end());
    win_run_words(std::move(words), c, w, b, 0);
  }
}

// wmic process ... delete or call terminate, and the Terminate method of
// Win32_Process: the processes of the ProcessId, Handle and Name conditions written.
void wmi_terminate(std::string_view text, Builder& b) {
  auto lower = unicode::ascii_lower(text);
  auto has = [&lower](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (!((has("wmic") && has("process") && (has("delete") || has("terminate"))) ||
        (has("win32_process") && has("terminate"))))
    return;
  bool found = false;
  // The value after "KEY", an optional "=" and quotes.
  auto values = [&lower](std::string_view key, auto&& take) {
    for (auto at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
      if (at > 0 && ident_char(lower[at - 1])) continue;
      auto i = at + key.size();
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '=' || lower[i] == '\'' || lower[i] == '"')) ++i;
      auto end = i;
      while (end < lower.size() && (ident_char(lower[end]) || lower[end] == '.' || lower[end] == '-')) ++end;
      if (end > i) take(std::string_view(lower).substr(i, end - i));
    }
  };
  auto pid = [&](std::string_view v) {
    found = true;
    if (auto n = win_pid(v))
      b.add(Target::Pid{*n});
    else
      b.mark(Unknown::Processes);
  };
  values("processid", pid);
  values("handle", pid);
  values("name", [&](std::string_view v) {
    found = true;
    b.add(Target::Pattern{std::string(v), false, true});
  });
  if (!found) b.mark(Unknown::Processes);
}

// The strings of PowerShell text that runs code the reader cannot see (& $sb, iex
// $cmd, [scriptblock]::Create(...)): a string that holds a stop may be that code,
// and what it names plainly counts.
void win_strings(std::string_view text, Builder& b, std::size_t depth) {
  if (depth >= kMaxNest) return;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < 64; ++i) {
    char q = text[i];
    if (q != '\'' && q != '"') continue;
    std::string content;
    std::size_t j = i + 1;
    for (; j < text.size(); ++j) {
      if (q == '"' && text[j] == '`' && j + 1 < text.size()) {
        content += text[++j];
      } else if (text[j] != q) {
        content += text[j];
      } else if (j + 1 < text.size() && text[j + 1] == q) {
        content += text[++j];  // a doubled quote stands for one
      } else {
        break;
      }
    }
    i = j;
    if (!stop_words::held(content, Shell::PowerShell)) continue;
    ++count;
    for (auto& t : plan_windows(content, Shell::PowerShell, depth + 1).targets) b.add(std::move(t.kind));
  }
}

Plan plan_windows(std::string_view text, Shell shell, std::size_t depth) {
  if (!stop_words::held(text, shell)) return {};
  auto reading = quor_remote::parsed(text, shell);
  const auto& cmds = reading.cmds;
  Builder b;
  gather_dirs(cmds, {"cd", "pushd", "set-location"}, b);
  WinContext w{shell, {}, false, {}};
  for (const auto& c : cmds)
    if (!windows_stop_name(c.name)) w.others.push_back(&c);
  w.writes = std::any_of(reading.targets.begin(), reading.targets.end(), [](const std::string& t) {
    return !is_one_of(unicode::ascii_lower(t), {"$null", "nul", "/dev/null"});
  });
  // PowerShell sets variables in forms the reader does not list ($env:NAME = ...).
  if (shell == Shell::PowerShell && unicode::ascii_lower(text).find("compose_") != std::string::npos)
    w.at.env_unknown = true;
  for (const auto& c : cmds) {
    if (b.spent) break;
    if (is_one_of(c.name, {"cd", "chdir", "pushd", "set-location"})) {
      change_dir(w.at, c.args, true);
    } else if (is_one_of(c.name, {"popd", "pop-location"})) {
      w.at.dir_unknown = true;
    } else if (c.name == "set") {
      for (const auto& a : c.args) compose_assignment(strip_quotes(a), w.at);
    } else {
      win_dispatch(c, w, b, 0, false);
    }
  }
  if (shell == Shell::PowerShell) {
    kill_methods(text, cmds, b);
    win_made_names(cmds, w, b);
    if (reading.opaque && b.plan.empty()) win_strings(text, b, depth);
  }
  wmi_terminate(text, b);
  // The text names a stop that nothing it reads holds, and runs something the reader
  // cannot see (& $c, iex of a variable, a script block made at run time): the stop
  // may be what runs there.
  if (reading.opaque && b.plan.empty()) b.mark(Unknown::Processes);
  return std::move(b.plan);
}

// ---- verdict --------------------------------------------------------------------------

constexpr std::string_view kOpening = "이 러너는 이 명령을 돌리지 않습니다";
constexpr std::string_view kAdviceA =
    "지우거나 멈추지 말고, 이 폴더의 compose 에서 container_name·볼륨 이름·포트를 다른 값으로 바꿔 새로 띄우세요"
    "(이 폴더에서 만든 것만 지우고 멈출 수 있습니다)";
constexpr std::string_view kAdviceB =
    "compose 파일의 name: 이나 -p 로 이 폴더만의 프로젝트 이름을 주고, container_name·볼륨 이름·포트도 겹치지 않게 "
    "바꾸세요";
constexpr std::string_view kAdviceE = "컨테이너·볼륨 이름을 명령에 직접 적으세요(이 폴더에서 만든 것만 됩니다)";
constexpr std::string_view kAdviceF = "이 폴더에서 만든 컨테이너·볼륨 이름을 직접 적어 지우세요";

std::string_view advice_c(Shell shell) {
  if (shell.windows())
    return "이 대화에서 띄운 프로세스의 PID 만 Stop-Process -Id <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 "
           "값으로 "
           "바꾸세요";
  return "이 폴더에서 띄운 프로세스의 PID 만 kill <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 값으로 바꾸세요";
}

std::string_view advice_d(Shell shell) {
  if (shell.windows())
    return "Get-Process 나 Get-NetTCPConnection -LocalPort <포트> 로 PID 를 확인한 뒤 이 대화에서 띄운 것만 "
           "Stop-Process -Id <PID> 로 끄세요";
  return "pgrep 이나 lsof -ti:<포트> 로 PID 를 확인한 뒤 이 폴더에서 띄운 것만 kill <PID> 로 끄세요";
}

constexpr std::string_view kOthers = "다른 작업의 컨테이너·볼륨이라 막았습니다";
constexpr std::string_view kUnknownProcesses = "끌 프로세스를 미리 알 수 없어 막았습니다";
constexpr std::string_view kProcessLookup = "끌 프로세스를 확인하지 못해 막았습니다";
constexpr std::string_view kComposeUnsure = "compose 프로젝트가 이 폴더의 것인지 확인하지 못해 막았습니다";

std::string refusal(std::string_view reason, std::string_view detail, std::string_view advice) {
  std::string out(kOpening);
  out += "(";
  out += reason;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  out += "). ";
  out += advice;
  return out;
}

// "{} 은 …" style details: the value put in front of the fixed rest.
std::string with_value(std::string_view value, std::string_view rest) { return std::string(value) + std::string(rest); }

// The project check; none when the project is this folder's.
std::optional<std::string> check_project(const std::string& project, const std::string& root, bool widened,
                                         Probe& probe) {
  auto dirs = probe.project_dirs(project);
  if (!dirs) return refusal(kComposeUnsure, project, kAdviceA);
  if (std::any_of(dirs->begin(), dirs->end(), [&](const std::string& d) { return !under(d, root); }))
    return refusal("다른 폴더가 같은 compose 프로젝트 이름을 쓰고 있어 막았습니다", project, kAdviceB);
  if (!dirs->empty() || !widened) return std::nullopt;
  auto name = probe.compose_name(Target::Compose{});
  if (project == compose_default(root)) return std::nullopt;
  if (const auto* found = std::get_if<Found<std::string>>(&name); found && found->facts == project) return std::nullopt;
  if (probe.made(project)) return std::nullopt;
  return refusal(kOthers, with_value(project, " 프로젝트는 이 폴더의 것이 아님"), kAdviceA);
}

// The facts of a found container or volume; none when there are none to look at,
// with `verdict` then set: nothing for an absent object, the refusal `unsure` (with
// the name) when the host cannot tell.
template <class T>
const T* found_facts(const Answer<T>& answer, std::string_view unsure, std::string_view name,
                     std::optional<std::string>& verdict) {
  if (std::holds_alternative<Unsure>(answer)) verdict = refusal(unsure, name, kAdviceA);
  const auto* found = std::get_if<Found<T>>(&answer);
  return found == nullptr ? nullptr : &found->facts;
}

std::optional<std::string> check_container(const std::string& written, const std::string& root, Probe& probe) {
  auto answer = probe.container(written);
  std::optional<std::string> verdict;
  const auto* facts =
      found_facts(answer, "컨테이너가 이 폴더에서 만든 것인지 확인하지 못해 막았습니다", written, verdict);
  if (facts == nullptr) return verdict;
  if (facts->workdir && under(*facts->workdir, root)) return std::nullopt;
  std::string_view bare = facts->name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  if (probe.made(facts->id) || probe.made(bare) || probe.made(written)) return std::nullopt;
  return refusal(kOthers, with_value(written, " 은 이 폴더 밖에서 만든 것"), kAdviceA);
}

std::optional<std::string> check_volume(const std::string& name, const std::string& root, Probe& probe) {
  auto answer = probe.volume_project(name);
  std::optional<std::string> verdict;
  const auto* project = found_facts(answer, "볼륨이 이 폴더에서 만든 것인지 확인하지 못해 막았습니다", name, verdict);
  if (project == nullptr) return verdict;
  if (*project) return check_project(**project, root, true, probe);
  if (probe.made(name)) return std::nullopt;
  return refusal(kOthers, with_value(name, " 은 이 폴더에서 만든 볼륨이 아님"), kAdviceA);
}

// A path of the command as the folder sees it: a relative one lies below `dir`.
std::string from_dir(const std::optional<std::string>& dir, std::string_view path) {
  bool absolute = path.starts_with('/') || path.starts_with('\\') || path.starts_with('~') ||
                  (path.size() >= 2 && path[1] == ':');
  if (!dir || path.empty() || absolute) return std::string(path);
  return *dir + "/" + std::string(path);
}

std::optional<std::string> check_compose(const Target::Compose& c, const std::string& root, Probe& probe) {
  Words paths = c.files;
  if (c.project_dir) paths.push_back(*c.project_dir);
  paths.insert(paths.end(), c.env_files.begin(), c.env_files.end());
  std::optional<std::string> env_project;
  for (const auto& pair : c.env) {
    std::string_view v = pair;
    auto eq = v.find('=');
    auto name = v.substr(0, eq);
    auto value = v.substr(eq + 1);
    if (name == "COMPOSE_PROJECT_NAME") env_project = std::string(value);
    if (name == "COMPOSE_FILE" || name == "COMPOSE_ENV_FILES")
      for (std::size_t at = 0; at <= value.size();) {
        auto cut = value.find_first_of(":;,", at);
        auto piece = value.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
        if (!piece.empty()) paths.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        at = cut + 1;
      }
  }
  bool outside = (c.dir && outside_path_word(*c.dir)) ||
                 std::any_of(paths.begin(), paths.end(),
                             [&](const std::string& f) { return outside_path_word(from_dir(c.dir, f)); });
  if (outside) return refusal(kOthers, "이 폴더 밖의 compose 파일", kAdviceA);
  std::string project;
  if (c.project) {
    project = *c.project;
  } else if (env_project) {
    // The variable names the project even where no compose file is found.
    project = *env_project;
  } else {
    auto name = probe.compose_name(c);
    // Only a missing compose file leaves nothing to protect; a tool that cannot say
    // which project the files make confirms nothing.
    if (std::holds_alternative<Absent>(name)) return std::nullopt;
    if (std::holds_alternative<Unsure>(name)) return refusal(kComposeUnsure, "", kAdviceA);
    project = std::get<Found<std::string>>(name).facts;
  }
  return check_project(project, root, false, probe);
}

std::optional<std::string> check_pids(std::vector<std::uint32_t> pids, const std::string& root, Shell shell,
                                      Probe& probe) {
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  for (auto pid : pids) {
    if (probe.own_pid(pid)) continue;
    auto answer = probe.process(pid);
    if (std::holds_alternative<Absent>(answer)) continue;
    auto number = std::to_string(pid);
    if (std::holds_alternative<Unsure>(answer))
      return refusal("프로세스가 이 폴더에서 띄운 것인지 확인하지 못해 막았습니다", "PID " + number, advice_c(shell));
    const auto& facts = std::get<Found<ProcessFacts>>(answer).facts;
    if (facts.cwd && under(*facts.cwd, root)) continue;
    if (facts.command && mentions(*facts.command, root)) continue;
    return refusal("다른 작업의 프로세스라 막았습니다", "PID " + number + " 는 이 폴더 밖에서 띄운 것",
                   advice_c(shell));
  }
  return std::nullopt;
}

// The tmux kill command of the panes, for a refusal.
std::string tmux_kill_text(const Target::Panes& panes) {
  using Scope = Target::Panes::Scope;
  std::string out = "tmux";
  for (const auto& w : panes.server) out += " " + w;
  switch (panes.scope) {
    case Scope::Server:
      return out + " kill-server";
    case Scope::Session:
      out += " kill-session";
      break;
    case Scope::Window:
      out += " kill-window";
      break;
    case Scope::Pane:
      out += " kill-pane";
      break;
  }
  if (panes.others) out += " -a";
  if (panes.target) out += " -t " + *panes.target;
  return out;
}

// ---- path forms -----------------------------------------------------------------------

std::string path_form(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("//?/UNC/"))
    p = "//" + p.substr(8);
  else if (p.starts_with("//?/"))
    p.erase(0, 4);
  bool drive = p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':';
  if ((p.size() >= 2 && drive) || p.starts_with("//")) p = unicode::to_lower(p);
  return p;
}

std::string dir_form(std::string_view path) {
  auto p = path_form(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

bool hex_id(std::string_view line) {
  return line.size() == 64 && std::all_of(line.begin(), line.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Matches a class body (the characters between "[" and "]") against one character.
bool class_match(std::u32string_view members, char32_t c) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 2 < members.size() && members[i + 1] == U'-') {
      if (c >= members[i] && c <= members[i + 2]) return true;
      i += 2;
      continue;
    }
    if (members[i] == c) return true;
  }
  return false;
}

}  // namespace

Plan plan(std::string_view command, Shell shell) {
  return shell.windows() ? plan_windows(command, shell) : plan_sh(command);
}

std::optional<std::string> judge(std::string_view command, Shell shell, Probe& probe) {
  auto p = plan(command, shell);
  if (p.empty()) return std::nullopt;
  if (p.unknown) {
    switch (*p.unknown) {
      case Unknown::Containers:
        return refusal("지우거나 멈출 컨테이너·볼륨을 미리 알 수 없어 막았습니다", "", kAdviceE);
      case Unknown::Prune:
        return refusal("이 폴더 밖의 멈춘 컨테이너·볼륨까지 지우는 명령이라 막았습니다", "", kAdviceF);
      case Unknown::Processes:
        return refusal(kUnknownProcesses, "", advice_d(shell));
    }
  }
  if (p.elevated && !probe.superuser()) return refusal(kUnknownProcesses, "", advice_d(shell));
  auto root = probe.root();
  std::vector<std::uint32_t> pids;
  for (const auto& target : p.targets) {
    std::optional<std::string> refused;
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, Target::Container>) {
            refused = check_container(t.name, root, probe);
          } else if constexpr (std::is_same_v<T, Target::Volume>) {
            refused = check_volume(t.name, root, probe);
          } else if constexpr (std::is_same_v<T, Target::Compose>) {
            refused = check_compose(t, root, probe);
          } else if constexpr (std::is_same_v<T, Target::Pid>) {
            pids.push_back(t.pid);
          } else if constexpr (std::is_same_v<T, Target::PidFile>) {
            auto found = probe.pid_file(t.path, p.dirs);
            if (!found)
              refused =
                  refusal(kUnknownProcesses, with_value(t.path, " 는 이 폴더 안의 PID 파일이 아님"), advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          } else if constexpr (std::is_same_v<T, Target::Pattern>) {
            auto found = probe.pattern_pids(t);
            if (!found)
              refused = refusal(kProcessLookup, t.pattern, advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          } else if constexpr (std::is_same_v<T, Target::Port>) {
            auto found = probe.port_pids(t);
            if (!found)
              refused = refusal(kProcessLookup, t.spec, advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          } else {
            auto found = probe.pane_pids(t);
            if (!found)
              refused = refusal(kProcessLookup, tmux_kill_text(t), advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          }
        },
        target.kind);
    if (refused) return refused;
  }
  return check_pids(std::move(pids), root, shell, probe);
}

std::vector<std::string> made(std::string_view command, std::string_view output) {
  danger::Parsed reading;
  danger::parse(command, 0, reading);
  Words names;
  for (const auto& cmd : reading.cmds) {
    if (cmd.name != "docker") continue;
    const auto& a = cmd.args;
    std::size_t skip = 0;
    bool volume = false;
    if (!a.empty() && (a[0] == "run" || a[0] == "create")) {
      skip = 1;
    } else if (a.size() >= 2 && a[0] == "container" && (a[1] == "run" || a[1] == "create")) {
      skip = 2;
    } else if (a.size() >= 2 && a[0] == "volume" && a[1] == "create") {
      skip = 2;
      volume = true;
    } else {
      continue;
    }
    for (std::size_t i = skip; i < a.size(); ++i) {
      if (a[i] == "--name") {
        if (i + 1 < a.size()) names.push_back(a[i + 1]);
        ++i;
      } else if (a[i].starts_with("--name=")) {
        names.push_back(a[i].substr(7));
      }
    }
    if (volume) {
      for (std::size_t i = a.size(); i > skip; --i) {
        if (dash_word(a[i - 1])) continue;
        names.push_back(a[i - 1]);
        break;
      }
    }
    std::size_t at = 0;
    while (at <= output.size()) {
      auto nl = output.find('\n', at);
      auto line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = unicode::trim(line);
      if (hex_id(line)) names.emplace_back(line);
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  std::erase_if(names, [](const std::string& n) { return n.find('$') != std::string::npos; });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool under(std::string_view path, std::string_view root) {
  auto r = dir_form(root);
  if (r.empty()) return false;
  auto p = dir_form(path);
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

bool mentions(std::string_view text, std::string_view root) {
  auto r = dir_form(root);
  if (r.empty()) return false;
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  if ((r.size() >= 2 && r[1] == ':') || r.starts_with("//")) copy = unicode::to_lower(copy);
  std::size_t at = 0;
  while (true) {
    auto found = copy.find(r, at);
    if (found == std::string::npos) return false;
    auto after = found + r.size();
    if (after == copy.size()) return true;
    auto step = unicode::next(copy, after);
    if (step.cp == U'/' || unicode::is_white_space(step.cp) || step.cp == U'"' || step.cp == U'\'' || step.cp == U':' ||
        step.cp == U';' || step.cp == U'=' || step.cp == U',')
      return true;
    at = after;
  }
}

std::string compose_default(std::string_view root) {
  std::string p(root);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  auto last = slash == std::string::npos ? p : p.substr(slash + 1);
  return project_name_chars(unicode::ascii_lower(last));
}

bool glob(std::string_view pattern, std::string_view text) {
  auto pat = unicode::decode(unicode::to_lower(pattern));
  auto txt = unicode::decode(unicode::to_lower(text));
  // One pattern element at `p`: how far it reaches and whether it matches `c`.
  auto element = [&](std::size_t p, char32_t c, std::size_t& next) {
    if (pat[p] == U'?') {
      next = p + 1;
      return true;
    }
    if (pat[p] == U'[') {
      auto close = pat.find(U']', p + 2);
      if (p + 1 < pat.size() && pat[p + 1] != U']' && close != std::u32string::npos) {
        next = close + 1;
        return class_match(std::u32string_view(pat).substr(p + 1, close - p - 1), c);
      }
    }
    next = p + 1;
    return pat[p] == c;
  };
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::u32string::npos;
  std::size_t star_text = 0;
  while (t < txt.size()) {
    std::size_t next = 0;
    if (p < pat.size() && pat[p] == U'*') {
      star = p++;
      star_text = t;
    } else if (p < pat.size() && element(p, txt[t], next)) {
      p = next;
      ++t;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

}  // namespace quor_remote::protect
