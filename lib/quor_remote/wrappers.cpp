// The options of wrapper programs, read the way each program reads them: short
// options in clusters whose value may be glued or in the next word, GNU long options
// with their abbreviations, "--", and the operands that stand before the program.
#include "quor_remote/wrappers.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/danger.hpp"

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
  std::string_view shell_short = {};   // sudo -s, -i: a shell runs the words joined
  Names shell_longs = {};
  bool light = true;                   // the light reader passes over it too
  bool feeds = false;                  // xargs, parallel
  bool parallel = false;               // options read by parallel_options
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
       .shell_short = "si",
       .shell_longs = {"--shell", "--login"},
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
      {.name = "parallel", .light = false, .feeds = true, .parallel = true},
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
  bool shell = false;  // the words after the options run in a shell, joined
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
    bool shell = contains(s.shell_longs, full);
    if (eq != std::string::npos) return {1, script, direct, w.substr(eq + 1), shell};
    if (script || contains(s.long_valued, full)) return {2, script, direct, next(), shell};
    return {1, false, direct, {}, shell};
  }
  if (w.front() == '-') {
    if (contains(s.exact_valued, w)) return {2, false, false, next()};
    bool direct = false;
    bool shell = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
      char c = w[i];
      if (s.direct_short != 0 && c == s.direct_short) direct = true;
      if (s.shell_short.find(c) != std::string_view::npos) shell = true;
      bool script = s.script_short != 0 && c == s.script_short;
      if (script || s.short_valued.find(c) != std::string_view::npos) {
        if (i + 1 < w.size()) return {1, script, direct, w.substr(i + 1), shell};
        return {2, script, direct, next(), shell};
      }
    }
    return {1, false, direct, {}, shell};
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

// GNU parallel's options, one an entry: its names between "|" (a single letter is a
// short form), then "=" when a value must follow or ":" when one may, and the kind
// of that value ("s" any text, "i" an integer, "f" a number). Getopt::Long lets any
// of the names stand after "--", in any case, abbreviated to one option.
constexpr std::string_view kParallelOptions[] = {
    "B=s", "E=s", "H=i", "I=s", "L=s", "T", "U=s", "W=s", "X", "Y", "_parset=s", "_pipe-means-argfiles",
    "_test=s", "arg-file-sep|argfilesep=s", "arg-file|argfile|a=s", "arg-sep|argsep=s", "bar", "basefile|bf=s",
    "basenameextensionreplace|bner=s", "basenamereplace|bnr=s", "bg", "bin=s", "block-size|blocksize|block=s",
    "block-timeout|blocktimeout|bt=s", "bug", "cat", "cleanup", "col-sep|colsep|C=s",
    "color-failed|colour-failed|colorfailed|colourfailed|color-fail|colour-fail|colorfail|colourfail|cf",
    "color|colour", "compress", "controlmaster|M", "csv", "ctag-string|ctagstring=s", "ctag", "ctrl-c|ctrlc",
    "debug|D=s", "delay=s", "delimiter|d=s", "dirnamereplace|dnr=s", "dry-run|dryrun|dr", "embed", "env=s",
    "eof|e:s", "eta", "exit|x", "extensionreplace|er=s", "fg", "fifo", "filter-hosts|filterhosts|filter-host",
    "filter=s", "g", "gnu", "group-by|groupby=s", "group", "halt-on-error|haltonerror|halt=s", "header=s",
    "help|h", "hgrp|hostgrp|hostgroup|hostgroups", "interactive|p", "joblog|jl=s", "jobs|j=s",
    "keep-order|keeporder|k", "latest-line|latestline|ll", "limit=s",
    "line-buffer|line-buffered|linebuffer|linebuffered|lb", "linkinputsource|xapplyinputsource=i", "link|xapply",
    "load=s", "m", "max-args|maxargs|n=s", "max-chars|maxchars|s=s",
    "max-line-length-allowed|maxlinelengthallowed", "max-lines|maxlines|l:f", "max-procs|maxprocs|P=s",
    "max-replace-args|maxreplaceargs|N=s", "memfree=s", "memsuspend=s", "min-version|minversion=i", "nice=i",
    "no-ctrl-c|no-ctrlc|noctrlc", "no-keep-order|nokeeporder|nok|no-k", "no-run-if-empty|norunifempty|r",
    "nonall", "noswap", "null|0", "number-of-cores|numberofcores", "number-of-cpus|numberofcpus",
    "number-of-sockets|numberofsockets", "number-of-threads|numberofthreads", "onall", "open-tty|o",
    "output-as-files|outputasfiles|files", "parens=s", "pipe-part|pipepart", "pipe|spreadstdin", "plain", "plus",
    "process-slot-var|processslotvar=s", "profile|J=s", "progress", "quote|q", "recend=s",
    "recordenv|record-env", "recstart=s", "regexp|regex", "remove-rec-sep|removerecsep|rrs", "replace|i:s",
    "results|result|res=s", "resume-failed|resumefailed", "resume", "retries=s", "retry-failed|retryfailed",
    "return=s", "round-robin|roundrobin|round", "rpl=s", "rsync-opts|rsyncopts=s",
    "semaphore-name|semaphorename|id=s", "semaphore-timeout|semaphoretimeout|st=s", "semaphore", "seqreplace=s",
    "session", "shard=s", "shebang|hashbang", "shell-completion|shellcompletion=s",
    "shell-quote|shellquote|shell_quote", "show-limits|showlimits", "shuf", "silent",
    "skip-first-line|skipfirstline", "slotreplace=s", "sql-and-worker|sqlandworker=s", "sql-master|sqlmaster=s",
    "sql-worker|sqlworker=s", "sql=s", "ssh-delay|sshdelay=f", "ssh=s", "sshloginfile|slf=s", "sshlogin|S=s",
    "tag-string|tagstring=s", "tag", "tee", "template|tmpl=s", "term-seq|termseq=s", "timeout=s",
    "tmpdir|tempdir=s", "tmux-pane|tmuxpane", "tmux", "tollef", "total-jobs|totaljobs|total=s",
    "transfer-file|transferfile|transfer-files|transferfiles|tf=s", "transfer", "trc=s", "trim=s", "tty",
    "ungroup|u", "use-compress-program|compress-program|usecompressprogram|compressprogram=s",
    "use-cores-instead-of-threads|usecoresinsteadofthreads", "use-cpus-instead-of-cores|usecpusinsteadofcores",
    "use-decompress-program|decompress-program|usedecompressprogram|decompressprogram=s",
    "use-sockets-instead-of-threads|usesocketsinsteadofthreads", "v", "verbose|t", "version|V", "wait",
    "will-cite|willcite|nn|nonotice|no-notice", "work-dir|workdir|wd=s", "xargs",
};

struct PerlOption {
  std::vector<std::string> names;
  char need = 0;  // 0: no value; '=': a value must follow; ':': one may
  bool text = true;  // the value is any text, not a number
};

const std::vector<PerlOption>& parallel_table() {
  // Never destroyed: job threads may still read it while the process exits.
  static const auto& table = *new std::vector<PerlOption>([] {
    std::vector<PerlOption> out;
    for (std::string_view entry : kParallelOptions) {
      PerlOption o;
      auto kind = entry.find_first_of("=:");
      if (kind != std::string_view::npos) {
        o.need = entry[kind];
        o.text = entry.substr(kind + 1) == "s";
        entry = entry.substr(0, kind);
      }
      for (std::size_t from = 0;;) {
        auto bar = entry.find('|', from);
        o.names.emplace_back(entry.substr(from, bar - from));
        if (bar == std::string_view::npos) break;
        from = bar + 1;
      }
      out.push_back(std::move(o));
    }
    return out;
  }());
  return table;
}

// How much of `w`, from its start, Getopt::Long reads as a number: an optional
// sign, digits (with "_"), an optional fraction and exponent, beginning with a
// digit or a point after the sign. 0 when none.
std::size_t number_length(std::string_view w) {
  std::size_t i = 0;
  auto digits = [&](std::size_t from) {
    while (from < w.size() && ((w[from] >= '0' && w[from] <= '9') || w[from] == '_')) ++from;
    return from;
  };
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  if (i >= w.size() || !((w[i] >= '0' && w[i] <= '9') || w[i] == '.')) return 0;
  i = digits(i);
  if (i + 1 < w.size() && w[i] == '.' && digits(i + 1) > i + 1) i = digits(i + 1);
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < w.size() && (w[e] == '+' || w[e] == '-')) ++e;
    if (digits(e) > e) i = digits(e);
  }
  return i;
}

bool whole_number(std::string_view w) { return !w.empty() && number_length(w) == w.size(); }

// The option a "--name" word names: exactly one option with that name, whatever the
// case, or else the one option with a name that begins with it.
const PerlOption* long_parallel_option(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // `n` begins with `name` (or is it, when `exact`), whatever the case.
  auto matches = [&](std::string_view n, bool exact) {
    if (n.size() < name.size() || (exact && n.size() != name.size())) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (lower(n[i]) != lower(name[i])) return false;
    return true;
  };
  for (bool exact : {true, false}) {
    const PerlOption* found = nullptr;
    for (const auto& o : parallel_table()) {
      bool hit =
          std::any_of(o.names.begin(), o.names.end(), [&](const std::string& n) { return matches(n, exact); });
      if (!hit) continue;
      if (found != nullptr) return nullptr;  // ambiguous: parallel refuses it
      found = &o;
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

const PerlOption* short_parallel_option(char c) {
  for (const auto& o : parallel_table())
    for (const auto& n : o.names)
      if (n.size() == 1 && n[0] == c) return &o;
  return nullptr;
}

// Where the first placeholder that the outer shell's substitutions left in `w`
// stands, and its length; npos when there is none.
std::pair<std::size_t, std::size_t> next_placeholder(std::string_view w) {
  auto command = w.find(danger::kPlaceholder);
  auto process = w.find(danger::kProcessPlaceholder);
  if (process < command) return {process, danger::kProcessPlaceholder.size()};
  return {command, danger::kPlaceholder.size()};
}

// A word that a shell reads as more than one plain word: white space, quotes,
// substitutions, operators. A substitution that the outer shell made (its
// placeholder) does not count: its text is already there.
bool shell_text(std::string_view w) {
  constexpr std::string_view kSyntax = " \t\n;&|<>()$`\\\"'";
  for (auto at = next_placeholder(w); at.first != std::string_view::npos; at = next_placeholder(w)) {
    if (w.substr(0, at.first).find_first_of(kSyntax) != std::string_view::npos) return true;
    w.remove_prefix(at.first + at.second);
  }
  return w.find_first_of(kSyntax) != std::string_view::npos;
}

using check_util::sh_quoted;

// A word as sh text, as it is (its syntax is read again), except that the
// placeholder of a substitution stays the placeholder.
std::string shell_word(std::string_view w) {
  std::string out;
  for (auto at = next_placeholder(w); at.first != std::string_view::npos; at = next_placeholder(w)) {
    out.append(w.substr(0, at.first));
    out += sh_quoted(w.substr(at.first, at.second));
    w.remove_prefix(at.first + at.second);
  }
  out.append(w);
  return out;
}

// Scripts made of parallel's input lines stay below this size; a longer one is not
// made (each line carries all the inputs of the later groups).
constexpr std::size_t kMaxParallelScript = std::size_t{1} << 20;

// GNU parallel hands every job to a shell: its command words joined with spaces as
// written (quoted only with --quote), the inputs appended as quoted words. Without a
// command of its own, each input of the first group is the command line, with the
// inputs of the later groups appended. The inputs are kept with their separators, so
// that readers of the command see where each comes from; inputs read from a file or
// the standard input are not there to read.
Skip parallel_skip(const std::vector<std::string>& words, std::size_t k) {
  auto read = parallel_options(words, k);
  const std::size_t from = std::min(read.next, words.size());
  auto named = [&read](std::string_view name) {
    return std::any_of(read.options.begin(), read.options.end(),
                       [name](const ParallelOption& o) { return o.name == name; });
  };
  auto separator_from = [&words](std::size_t i) {
    return static_cast<std::size_t>(
        std::find_if(words.begin() + static_cast<std::ptrdiff_t>(i), words.end(), parallel_separator) -
        words.begin());
  };
  auto inputs = [&words](std::size_t i) {
    std::string out;
    for (; i < words.size(); ++i) {
      out += ' ';
      out += sh_quoted(words[i]);
    }
    return out;
  };
  const std::size_t sep = separator_from(from);
  if (from < sep) {
    const auto command = words.begin() + static_cast<std::ptrdiff_t>(from);
    if (named("quote") || std::none_of(command, words.begin() + static_cast<std::ptrdiff_t>(sep),
                                       [](const std::string& w) { return shell_text(w); }))
      return Skip{from, std::nullopt};
    std::string script;
    for (std::size_t i = from; i < sep; ++i) {
      if (i > from) script += ' ';
      script += shell_word(words[i]);
    }
    return Skip{from, script + inputs(sep), true};
  }
  if (named("arg-file") || sep >= words.size() || words[sep].starts_with("::::")) return Skip{from, std::nullopt};
  const std::size_t later = separator_from(sep + 1);
  const std::string appended = inputs(later);
  if ((later - sep) * appended.size() > kMaxParallelScript) return Skip{from, std::nullopt};
  std::string script;
  for (std::size_t i = sep + 1; i < later; ++i) {
    script += shell_word(words[i]);
    script += appended;
    script += '\n';
  }
  return Skip{from, script, later < words.size()};
}

}  // namespace

ParallelOptions parallel_options(const std::vector<std::string>& words, std::size_t k) {
  ParallelOptions out;
  std::size_t j = k + 1;
  // The value of an option that may have one: the next word, unless it reads as an
  // option (a number, for a numeric value).
  auto maybe_next = [&](const PerlOption& o) -> std::string {
    if (j + 1 >= words.size()) return {};
    const auto& w = words[j + 1];
    bool taken = o.text ? w != "--" && (w.size() < 2 || w[0] != '-') : whole_number(w);
    if (!taken) return {};
    ++j;
    return w;
  };
  auto must_next = [&]() -> std::string {
    if (j + 1 < words.size()) return words[++j];
    out.unknown = true;
    return {};
  };
  for (; j < words.size(); ++j) {
    const std::string& w = words[j];
    if (w == "--") {
      ++j;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (w.starts_with("--")) {
      auto eq = w.find('=');
      const PerlOption* o = long_parallel_option(std::string_view(w).substr(2, eq - 2));
      if (o == nullptr || (eq != std::string::npos && o->need == 0)) {
        out.unknown = true;
        continue;
      }
      ParallelOption read{o->names.front(), std::nullopt};
      if (eq != std::string::npos)
        read.value = w.substr(eq + 1);
      else if (o->need == '=')
        read.value = must_next();
      else if (o->need == ':')
        read.value = maybe_next(*o);
      out.options.push_back(std::move(read));
      continue;
    }
    for (std::size_t i = 1; i < w.size(); ++i) {
      const PerlOption* o = short_parallel_option(w[i]);
      if (o == nullptr) {
        out.unknown = true;
        break;
      }
      ParallelOption read{o->names.front(), std::nullopt};
      std::string_view rest = std::string_view(w).substr(i + 1);
      if (o->need == 0) {
        out.options.push_back(std::move(read));
        continue;
      }
      if (o->need == ':' && !o->text && !rest.empty()) {
        // A number glued to it; the letters after that are options again.
        auto n = number_length(rest);
        read.value = std::string(rest.substr(0, n));
        i += n;
        out.options.push_back(std::move(read));
        continue;
      }
      if (!rest.empty())
        read.value = std::string(rest);
      else
        read.value = o->need == '=' ? must_next() : maybe_next(*o);
      out.options.push_back(std::move(read));
      break;
    }
  }
  out.next = j;
  return out;
}

bool parallel_separator(std::string_view w) { return w == ":::" || w == ":::+" || w == "::::" || w == "::::+"; }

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
  if (s.parallel) return parallel_skip(words, k);
  if (s.runs == Runs::ScriptOption) return script_option(s, words, k);
  std::size_t j = k + 1;
  bool direct = false;
  bool shell = false;
  while (j < words.size()) {
    if (words[j] == "--") {
      ++j;
      break;
    }
    Option o = read_option(s, words, j);
    if (o.width == 0) break;
    direct = direct || o.direct;
    shell = shell || o.shell;
    j += o.width;
  }
  // sudo -s CMD runs `$SHELL -c 'CMD'`: the words are shell text again.
  if (shell && j < words.size()) return Skip{j, join(words, j)};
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
