// The options of wrapper programs, read the way each program reads them: short
// options in clusters whose value may be glued or in the next word, GNU long options
// with their abbreviations, "--", and the operands that stand before the program.
#include "quor_remote/wrappers.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quor_remote::wrappers {
namespace {

using Names = std::vector<std::string_view>;

// How the wrapper hands over what it runs.
enum class Runs {
  Words,         // the words after its options and operands
  ScriptOption,  // a script given with an option anywhere among its words (su -c)
  Joined,        // its remaining words joined with spaces, run by a shell (watch)
};

struct Spec {
  std::string_view name;
  std::string_view short_valued = {};  // short options that take a value (glued or next word)
  Names longs = {};                    // long options, for abbreviations
  Names long_valued = {};              // long options that take a value
  Names exact_valued = {};             // other option words that take the next word
  bool numbers = false;                // words of digits are options (nice 5, chrt 99)
  bool cpu_masks = false;              // taskset: a mask or CPU list
  bool assignments = false;            // env: NAME=value words among the options
  std::size_t operands = 0;            // words before the program (timeout's duration)
  Runs runs = Runs::Words;
  char script_short = 0;               // the option that carries a script (-c)
  Names script_longs = {};             // its long forms
  bool script_after_operands = false;  // flock FILE -c CMD: exactly there, written in full
  char direct_short = 0;               // watch -x: the words run without a shell
  std::string_view direct_long = {};
  bool without_script_runs_words = false;  // runuser -u USER CMD: no -c, still a command
  bool light = true;                   // the light reader passes over it too
  bool feeds = false;                  // xargs, parallel
};

const std::vector<Spec>& specs() {
  // Never destroyed: job threads may still read it while the process exits.
  static const auto& table = *new std::vector<Spec>{
      {.name = "exec", .short_valued = "a", .numbers = true},
      {.name = "time",
       .short_valued = "fo",
       .longs = {"--format", "--output", "--append", "--portability", "--verbose", "--quiet", "--help", "--version"},
       .long_valued = {"--format", "--output"},
       .numbers = true},
      {.name = "chrt",
       .short_valued = "TPD",
       .longs = {"--sched-runtime", "--sched-period", "--sched-deadline", "--all-tasks", "--batch", "--deadline",
                 "--fifo", "--idle", "--other", "--rr", "--reset-on-fork", "--max", "--pid", "--verbose", "--help",
                 "--version"},
       .long_valued = {"--sched-runtime", "--sched-period", "--sched-deadline"},
       .numbers = true},
      {.name = "nohup", .numbers = true},
      {.name = "stdbuf",
       .short_valued = "ioe",
       .longs = {"--input", "--output", "--error", "--help", "--version"},
       .long_valued = {"--input", "--output", "--error"},
       .numbers = true},
      {.name = "ionice",
       .short_valued = "cnpPu",
       .longs = {"--class", "--classdata", "--pid", "--pgid", "--uid", "--ignore", "--help", "--version"},
       .long_valued = {"--class", "--classdata", "--pid", "--pgid", "--uid"},
       .numbers = true},
      {.name = "command", .numbers = true},
      {.name = "builtin", .numbers = true},
      {.name = "taskset",
       .longs = {"--all-tasks", "--pid", "--cpu-list", "--help", "--version"},
       .numbers = true,
       .cpu_masks = true},
      {.name = "caffeinate", .short_valued = "tw", .numbers = true},
      {.name = "setsid", .longs = {"--ctty", "--fork", "--wait", "--help", "--version"}},
      {.name = "nice",
       .short_valued = "n",
       .longs = {"--adjustment", "--help", "--version"},
       .long_valued = {"--adjustment"},
       .numbers = true},
      {.name = "env",
       // -S (split string) is read by the sh reader itself: it splices the string's
       // words in place; here it counts as a flag, so its value stands where the
       // program would.
       .short_valued = "uCa",
       .longs = {"--ignore-environment", "--null", "--unset", "--chdir", "--split-string", "--block-signal",
                 "--default-signal", "--ignore-signal", "--list-signal-handling", "--debug", "--argv0", "--help",
                 "--version"},
       .long_valued = {"--unset", "--chdir", "--argv0"},
       .exact_valued = {"-P"},
       .assignments = true},
      {.name = "timeout",
       .short_valued = "sk",
       .longs = {"--foreground", "--kill-after", "--preserve-status", "--signal", "--verbose", "--help",
                 "--version"},
       .long_valued = {"--kill-after", "--signal"},
       .operands = 1},
      {.name = "flock",
       .short_valued = "wE",
       .longs = {"--shared", "--exclusive", "--unlock", "--nonblocking", "--nonblock", "--nb", "--timeout", "--wait",
                 "--conflict-exit-code", "--close", "--no-fork", "--verbose", "--help", "--version"},
       .long_valued = {"--timeout", "--wait", "--conflict-exit-code"},
       .operands = 1,
       .script_longs = {"-c", "--command"},
       .script_after_operands = true},
      {.name = "busybox"},
      {.name = "chroot",
       .longs = {"--groups", "--userspec", "--skip-chdir", "--help", "--version"},
       .long_valued = {"--groups", "--userspec"},
       .operands = 1},
      {.name = "strace",
       .short_valued = "abeEIOopPsSuUX",
       .longs = {"--output", "--attach", "--trace-path", "--string-limit", "--summary-sort-by", "--user", "--env",
                 "--trace", "--signal", "--status", "--abbrev", "--raw", "--read", "--write", "--inject", "--fault",
                 "--follow-forks", "--output-separately", "--summary", "--summary-only", "--help", "--version"},
       .long_valued = {"--output", "--attach", "--trace-path", "--string-limit", "--summary-sort-by", "--user", "--env",
                       "--trace", "--signal", "--status", "--abbrev", "--raw", "--read", "--write", "--inject",
                       "--fault"}},
      {.name = "fakeroot",
       .short_valued = "lisb",
       .longs = {"--lib", "--faked", "--unknown-is-real", "--help", "--version"},
       .long_valued = {"--lib", "--faked"}},
      {.name = "unbuffer"},
      {.name = "watch",
       .short_valued = "nq",
       .longs = {"--beep", "--color", "--no-color", "--differences", "--errexit", "--chgexit", "--equexit",
                 "--interval", "--precise", "--no-rerun", "--no-title", "--no-wrap", "--exec", "--help", "--version"},
       .long_valued = {"--interval", "--equexit"},
       .runs = Runs::Joined,
       .direct_short = 'x',
       .direct_long = "--exec"},
      {.name = "sg", .operands = 1, .runs = Runs::Joined, .script_longs = {"-c"}, .light = false},
      {.name = "su",
       .short_valued = "gGsw",
       .longs = {"--command", "--session-command", "--group", "--supp-group", "--shell", "--whitelist-environment",
                 "--login", "--preserve-environment", "--pty", "--fast", "--help", "--version"},
       .long_valued = {"--group", "--supp-group", "--shell", "--whitelist-environment"},
       .runs = Runs::ScriptOption,
       .script_short = 'c',
       .script_longs = {"--command", "--session-command"},
       .light = false},
      {.name = "runuser",
       .short_valued = "gGsuw",
       .longs = {"--command", "--session-command", "--group", "--supp-group", "--shell", "--user",
                 "--whitelist-environment", "--login", "--preserve-environment", "--pty", "--fast", "--help",
                 "--version"},
       .long_valued = {"--group", "--supp-group", "--shell", "--user", "--whitelist-environment"},
       .runs = Runs::ScriptOption,
       .script_short = 'c',
       .script_longs = {"--command", "--session-command"},
       .without_script_runs_words = true,
       .light = false},
      {.name = "script",
       .short_valued = "EIOBTtm",
       .longs = {"--command", "--echo", "--log-in", "--log-out", "--log-io", "--log-timing", "--logging-format",
                 "--append", "--flush", "--force", "--quiet", "--return", "--timing", "--output-limit", "--help",
                 "--version"},
       .long_valued = {"--echo", "--log-in", "--log-out", "--log-io", "--log-timing", "--logging-format",
                       "--output-limit"},
       .runs = Runs::ScriptOption,
       .script_short = 'c',
       .script_longs = {"--command"}},
      {.name = "pkexec",
       .longs = {"--user", "--disable-internal-agent", "--keep-cwd", "--help", "--version"},
       .long_valued = {"--user"},
       .light = false},
      {.name = "sudo",
       .short_valued = "aCcDgpRrTtUu",
       .longs = {"--askpass", "--background", "--bell", "--close-from", "--chdir", "--preserve-env", "--edit",
                 "--group", "--set-home", "--help", "--host", "--login", "--remove-timestamp", "--reset-timestamp",
                 "--list", "--non-interactive", "--preserve-groups", "--prompt", "--chroot", "--role", "--stdin",
                 "--shell", "--type", "--command-timeout", "--other-user", "--user", "--version", "--validate",
                 "--login-class"},
       .long_valued = {"--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot", "--role", "--type",
                       "--command-timeout", "--other-user", "--user", "--login-class"},
       .light = false},
      {.name = "doas", .short_valued = "aCu", .light = false},
      {.name = "xargs",
       .short_valued = "adEILnPs",
       .longs = {"--null", "--arg-file", "--delimiter", "--eof", "--replace", "--max-lines", "--max-args",
                 "--max-procs", "--max-chars", "--interactive", "--no-run-if-empty", "--exit", "--open-tty",
                 "--process-slot-var", "--show-limits", "--verbose", "--help", "--version"},
       .long_valued = {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"},
       .light = false,
       .feeds = true},
      {.name = "parallel", .short_valued = "adEIjLnPsS", .light = false, .feeds = true},
  };
  return table;
}

const Spec* find(std::string_view name) {
  const auto& table = specs();
  for (const auto& s : table)
    if (s.name == name) return &s;
  return nullptr;
}

bool contains(const Names& names, std::string_view w) { return std::find(names.begin(), names.end(), w) != names.end(); }

bool digits_only(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// One option word at position j: how many words it takes (0: no option), and
// whether it carries the wrapper's script or asks for its words to run directly.
struct Option {
  std::size_t width = 0;
  bool script = false;
  bool direct = false;
  std::string value = {};
};

Option read_option(const Spec& s, const std::vector<std::string>& words, std::size_t j) {
  const std::string& w = words[j];
  auto next = [&] { return j + 1 < words.size() ? words[j + 1] : std::string(); };
  if (w.empty()) return {};
  if (w.starts_with("--")) {
    auto eq = w.find('=');
    std::string full = full_long_option(std::string_view(w).substr(0, eq), s.longs);
    bool script = contains(s.script_longs, full) && !s.script_after_operands;
    bool direct = !s.direct_long.empty() && full == s.direct_long;
    if (eq != std::string::npos) return {1, script, direct, w.substr(eq + 1)};
    if (script || contains(s.long_valued, full)) return {2, script, direct, next()};
    return {1, false, direct};
  }
  if (w.front() == '-') {
    if (contains(s.exact_valued, w)) return {2, false, false, next()};
    bool direct = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
      char c = w[i];
      if (s.direct_short != 0 && c == s.direct_short) direct = true;
      bool script = s.script_short != 0 && c == s.script_short;
      if (script || s.short_valued.find(c) != std::string_view::npos) {
        if (i + 1 < w.size()) return {1, script, direct, w.substr(i + 1)};
        return {2, script, direct, next()};
      }
    }
    return {1, false, direct};
  }
  if (s.numbers && digits_only(w)) return {1};
  if (s.cpu_masks && w.front() >= '0' && w.front() <= '9') return {1};
  if (s.assignments && w.find('=') != std::string::npos) return {1};
  return {};
}

// su -c, script -c: the script option may stand anywhere (the options are permuted);
// "--" ends them.
std::optional<Skip> script_option(const Spec& s, const std::vector<std::string>& words, std::size_t k) {
  for (std::size_t j = k + 1; j < words.size();) {
    if (words[j] == "--") break;
    Option o = read_option(s, words, j);
    if (o.script) return Skip{o.width == 2 ? j + 1 : j, std::move(o.value)};
    j += std::max<std::size_t>(o.width, 1);
  }
  if (!s.without_script_runs_words) return std::nullopt;
  std::size_t j = k + 1;
  while (j < words.size()) {
    if (words[j] == "--") return Skip{j + 1, std::nullopt};
    Option o = read_option(s, words, j);
    if (o.width == 0) break;
    j += o.width;
  }
  return Skip{j, std::nullopt};
}

}  // namespace

std::string full_long_option(std::string_view arg, const std::vector<std::string_view>& longs) {
  if (!arg.starts_with("--") || arg.size() <= 2) return std::string(arg);
  auto eq = arg.find('=');
  std::string_view name = arg.substr(0, eq);
  std::string_view rest = eq == std::string_view::npos ? std::string_view() : arg.substr(eq);
  std::string_view found;
  for (auto l : longs) {
    if (l == name) return std::string(arg);
    if (l.starts_with(name)) {
      if (!found.empty()) return std::string(arg);  // ambiguous: getopt refuses it
      found = l;
    }
  }
  if (found.empty()) return std::string(arg);
  std::string out(found);
  out += rest;
  return out;
}

bool is_wrapper(std::string_view name, bool light) {
  const Spec* s = find(name);
  return s != nullptr && (!light || s->light);
}

bool feeds_arguments(std::string_view name) {
  const Spec* s = find(name);
  return s != nullptr && s->feeds;
}

std::optional<Skip> skip(std::string_view name, const std::vector<std::string>& words, std::size_t k, bool light) {
  const Spec* found = find(name);
  if (found == nullptr || (light && !found->light)) return std::nullopt;
  const Spec& s = *found;
  if (s.runs == Runs::ScriptOption) return script_option(s, words, k);
  std::size_t j = k + 1;
  bool direct = false;
  while (j < words.size()) {
    if (words[j] == "--") {
      ++j;
      break;
    }
    Option o = read_option(s, words, j);
    if (o.width == 0) break;
    direct = direct || o.direct;
    j += o.width;
  }
  for (std::size_t n = 0; n < s.operands && j < words.size(); ++n) {
    if (n == 0 && s.name == "sg" && words[j] == "-") ++j;  // sg - GROUP: a login group
    ++j;
  }
  if (j >= words.size()) return Skip{j, std::nullopt};
  if (s.script_after_operands && (words[j] == "-c" || words[j] == "--command"))
    return Skip{j + 1, j + 1 < words.size() ? std::optional<std::string>(words[j + 1]) : std::nullopt};
  if (s.runs == Runs::Joined && !direct) {
    if (contains(s.script_longs, words[j])) ++j;  // sg GROUP -c CMD
    if (j >= words.size()) return Skip{j, std::nullopt};
    return Skip{j, join(words, j)};
  }
  return Skip{j, std::nullopt};
}

}  // namespace quor_remote::wrappers
