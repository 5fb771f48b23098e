// The options of wrapper programs, read the way each program reads them: short
// options in clusters whose value may be glued or in the next word, GNU long options
// with their abbreviations, "--", and the operands that stand before the program.
#include "quor_remote/wrappers.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/danger.hpp"
#include "quor_remote/unicode.hpp"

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
  std::string_view short_glued = {};   // short options whose value is only glued (nsenter -m/path)
  Names exact_valued = {};             // other option words that take the next word
  Names exact_pairs = {};              // option words that take the next two (bwrap --bind SRC DEST)
  Names exact_triples = {};            // and the next three (bwrap --overlay RW WORK DEST)
  bool numbers = false;                // words of digits are options (nice 5, chrt 99)
  bool cpu_masks = false;              // taskset: -p names a process, which runs nothing
  bool assignments = false;            // env: NAME=value words among the options
  std::size_t operands = 0;            // words before the program (timeout's duration)
  Runs runs = Runs::Words;
  char script_short = 0;               // the option that carries a script (-c)
  Names script_longs = {};             // its long forms
  bool script_after_operands = false;  // flock FILE -c CMD: exactly there, written in full
  char direct_short = 0;               // watch -x: the words run without a shell
  std::string_view direct_long = {};
  bool without_script_runs_words = false;  // runuser -u USER CMD: no -c, still a command
  bool options_after = false;          // options also stand after the operands (setarch ARCH -R CMD)
  std::string_view shell_short = {};   // sudo -s, -i: a shell runs the words joined
  Names shell_longs = {};
  bool light = true;                   // the light reader passes over it too
  bool feeds = false;                  // xargs, parallel
  bool parallel = false;               // options read by parallel_options
  Names subcommands = {};              // only these run a command (direnv exec, launchctl asuser)
};

const Names kSetarchLongs = {"--addr-no-randomize", "--fdpic-funcptrs", "--mmap-page-zero", "--addr-compat-layout",
                             "--read-implies-exec", "--32bit", "--short-inode", "--whole-seconds", "--sticky-timeouts",
                             "--3gb", "--4gb", "--uname-2.6", "--verbose", "--list", "--show", "--help", "--version"};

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
      // The mask is the first operand whatever its spelling ("ff" is hexadecimal).
      {.name = "taskset",
       .longs = {"--all-tasks", "--pid", "--cpu-list", "--help", "--version"},
       .cpu_masks = true,
       .operands = 1},
      {.name = "caffeinate", .short_valued = "tw", .numbers = true},
      {.name = "setsid", .longs = {"--ctty", "--fork", "--wait", "--help", "--version"}},
      // The namespace options take a file only glued to them ("-m/run/ns",
      // "--mount=/run/ns"); -l is newer, and unknown to an unshare that would refuse it.
      {.name = "unshare",
       .short_valued = "RwSGl",
       .longs = {"--mount", "--uts", "--ipc", "--net", "--pid", "--user", "--cgroup", "--time", "--fork",
                 "--map-user", "--map-group", "--map-root-user", "--map-current-user", "--map-auto", "--map-users",
                 "--map-groups", "--kill-child", "--mount-proc", "--mount-binfmt", "--propagation", "--setgroups",
                 "--keep-caps", "--root", "--wd", "--setuid", "--setgid", "--monotonic", "--boottime",
                 "--load-interp", "--help", "--version"},
       .long_valued = {"--map-user", "--map-group", "--map-users", "--map-groups", "--propagation", "--setgroups",
                       "--root", "--wd", "--setuid", "--setgid", "--monotonic", "--boottime", "--load-interp"}},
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
       .operands = 1,  // BSD script FILE CMD: the words after the file run
       .runs = Runs::ScriptOption,
       .script_short = 'c',
       .script_longs = {"--command"},
       .without_script_runs_words = true},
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
      // -J, -R and -S take a value in BSD xargs (macOS).
      {.name = "xargs",
       .short_valued = "adEIJLnPRSs",
       .longs = {"--null", "--arg-file", "--delimiter", "--eof", "--replace", "--max-lines", "--max-args",
                 "--max-procs", "--max-chars", "--interactive", "--no-run-if-empty", "--exit", "--open-tty",
                 "--process-slot-var", "--show-limits", "--verbose", "--help", "--version"},
       .long_valued = {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"},
       .light = false,
       .feeds = true},
      {.name = "parallel", .light = false, .feeds = true, .parallel = true},
      {.name = "ltrace",
       .short_valued = "aADeFlnopsuwxX",
       .longs = {"--align", "--config", "--debug", "--demangle", "--indent", "--help", "--library", "--output",
                 "--version", "--no-signals", "--no-plt", "--where"},
       .long_valued = {"--align", "--config", "--debug", "--indent", "--library", "--output", "--where"}},
      // Each of valgrind's options is one word (--tool=memcheck, -q).
      {.name = "valgrind"},
      // The namespace options name a file only glued to them: -m/proc/1/ns/mnt ends
      // in a "t", which is no -t.
      {.name = "nsenter",
       .short_valued = "tSG",
       .longs = {"--all", "--help", "--version", "--target", "--mount", "--uts", "--ipc", "--net", "--pid", "--user",
                 "--cgroup", "--time", "--setuid", "--setgid", "--root", "--wd", "--wdns", "--env", "--no-fork",
                 "--join-cgroup", "--preserve-credentials", "--keep-caps", "--user-parent", "--follow-context"},
       .long_valued = {"--target", "--setuid", "--setgid"},
       .short_glued = "muinpCUTrwW"},
      {.name = "setpriv",
       .longs = {"--dump", "--no-new-privs", "--nnp", "--inh-caps", "--ambient-caps", "--bounding-set", "--ruid",
                 "--euid", "--rgid", "--egid", "--reuid", "--regid", "--clear-groups", "--keep-groups",
                 "--init-groups", "--groups", "--securebits", "--pdeathsig", "--selinux-label", "--apparmor-profile",
                 "--landlock-access", "--landlock-rule", "--seccomp-filter", "--reset-env", "--help", "--version"},
       .long_valued = {"--inh-caps", "--ambient-caps", "--bounding-set", "--ruid", "--euid", "--rgid", "--egid",
                       "--reuid", "--regid", "--groups", "--securebits", "--pdeathsig", "--selinux-label",
                       "--apparmor-profile", "--landlock-access", "--landlock-rule", "--seccomp-filter"}},
      // Each of firejail's options is one word (--private=dir, -c), read exactly.
      {.name = "firejail"},
      // bwrap reads its options exactly, each with a fixed number of words after it.
      {.name = "bwrap",
       .exact_valued = {"--args", "--argv0", "--userns", "--userns2", "--pidns", "--uid", "--gid", "--hostname",
                        "--chdir", "--unsetenv", "--lock-file", "--sync-fd", "--remount-ro", "--overlay-src",
                        "--tmp-overlay", "--ro-overlay", "--exec-label", "--file-label", "--proc", "--dev", "--tmpfs",
                        "--mqueue", "--dir", "--seccomp", "--add-seccomp-fd", "--block-fd", "--userns-block-fd",
                        "--info-fd", "--json-status-fd", "--cap-add", "--cap-drop", "--perms", "--size"},
       .exact_pairs = {"--setenv", "--bind", "--bind-try", "--dev-bind", "--dev-bind-try", "--ro-bind",
                       "--ro-bind-try", "--bind-fd", "--ro-bind-fd", "--file", "--bind-data", "--ro-bind-data",
                       "--symlink", "--chmod"},
       .exact_triples = {"--overlay"}},
      {.name = "systemd-run",
       .short_valued = "CHMEpu",
       .longs = {"--help", "--version", "--user", "--system", "--capsule", "--scope", "--unit", "--description",
                 "--slice", "--slice-inherit", "--remain-after-exit", "--expand-environment", "--send-sighup",
                 "--host", "--machine", "--service-type", "--wait", "--uid", "--gid", "--nice", "--setenv",
                 "--property", "--tty", "--pty", "--pipe", "--quiet", "--on-active", "--on-boot", "--on-startup",
                 "--on-unit-active", "--on-unit-inactive", "--on-calendar", "--on-timezone-change",
                 "--on-clock-change", "--timer-property", "--path-property", "--socket-property", "--no-block",
                 "--no-ask-password", "--collect", "--working-directory", "--same-dir", "--shell", "--job-mode",
                 "--ignore-failure", "--background", "--json"},
       .long_valued = {"--capsule", "--unit", "--description", "--slice", "--expand-environment", "--host",
                       "--machine", "--service-type", "--uid", "--gid", "--nice", "--setenv", "--property",
                       "--on-active", "--on-boot", "--on-startup", "--on-unit-active", "--on-unit-inactive",
                       "--on-calendar", "--timer-property", "--path-property", "--socket-property",
                       "--working-directory", "--job-mode", "--background", "--json"}},
      {.name = "systemd-inhibit",
       .longs = {"--help", "--version", "--what", "--who", "--why", "--mode", "--list", "--no-pager", "--no-legend",
                 "--no-ask-password"},
       .long_valued = {"--what", "--who", "--why", "--mode"}},
      // dbus-run-session reads its two valued options exactly, glued with "=" or not.
      {.name = "dbus-run-session", .exact_valued = {"--config-file", "--dbus-daemon"}},
      {.name = "xvfb-run",
       .short_valued = "efnpsw",
       .longs = {"--auto-servernum", "--auto-display", "--error-file", "--auth-file", "--help", "--server-num",
                 "--listen-tcp", "--xauth-protocol", "--server-args", "--wait"},
       .long_valued = {"--error-file", "--auth-file", "--server-num", "--xauth-protocol", "--server-args",
                       "--wait"}},
      {.name = "ssh-agent", .short_valued = "EaOPt"},
      // entr -s hands its one operand to $SHELL.
      {.name = "entr", .shell_short = "s"},
      // setarch ARCH [-R...] CMD, and its links named after an architecture (x86_64 CMD,
      // linux32 CMD), which take the same options without the operand.
      {.name = "setarch", .longs = kSetarchLongs, .operands = 1, .options_after = true},
      {.name = "x86_64", .longs = kSetarchLongs},
      {.name = "i386", .longs = kSetarchLongs},
      {.name = "linux32", .longs = kSetarchLongs},
      {.name = "linux64", .longs = kSetarchLongs},
      {.name = "uname26", .longs = kSetarchLongs},
      // macOS: arch -x86_64 CMD, arch -arch arm64 -e A=1 CMD; sandbox-exec -p PROFILE CMD.
      {.name = "arch", .exact_valued = {"-arch", "-d", "-e"}},
      {.name = "sandbox-exec", .short_valued = "fnpD"},
      // Containers' init and user switchers: gosu USER CMD, tini -- CMD.
      {.name = "gosu", .operands = 1},
      {.name = "su-exec", .operands = 1},
      {.name = "tini", .short_valued = "ep"},
      {.name = "dumb-init",
       .short_valued = "r",
       .longs = {"--single-child", "--rewrite", "--verbose", "--version", "--help"},
       .long_valued = {"--rewrite"}},
      // Proxies that run a command with their library loaded.
      {.name = "torsocks",
       .short_valued = "upaP",
       .longs = {"--user", "--pass", "--address", "--port", "--isolate", "--debug", "--quiet", "--shell", "--help",
                 "--version"},
       .long_valued = {"--user", "--pass", "--address", "--port"}},
      {.name = "proxychains", .short_valued = "f"},
      {.name = "proxychains4", .short_valued = "f"},
      {.name = "numactl",
       .short_valued = "CimNpPw",
       .longs = {"--interleave", "--preferred", "--preferred-many", "--membind", "--cpunodebind", "--physcpubind",
                 "--weighted-interleave", "--localalloc", "--all", "--balancing", "--show", "--hardware", "--help",
                 "--version"},
       .long_valued = {"--interleave", "--preferred", "--preferred-many", "--membind", "--cpunodebind",
                       "--physcpubind", "--weighted-interleave"}},
      // GNU parallel's semaphore: sem -j 2 CMD.
      {.name = "sem", .light = false, .parallel = true},
      // direnv exec DIR CMD; launchctl asuser UID CMD, bsexec PID CMD (macOS).
      {.name = "direnv", .operands = 1, .subcommands = {"exec"}},
      {.name = "launchctl", .operands = 1, .light = false, .subcommands = {"asuser", "bsexec"}},
  };
  return table;
}

const Spec* find(std::string_view name) {
  // Asked of nearly every word the readers pass over: looked up by hash, the first
  // spec of a name standing for it. Never destroyed, like the table.
  static const auto& index = *[] {
    auto* out = new std::unordered_map<std::string_view, const Spec*>;
    for (const auto& s : specs()) out->try_emplace(s.name, &s);
    return out;
  }();
  auto at = index.find(name);
  return at == index.end() ? nullptr : at->second;
}

bool contains(const Names& names, std::string_view w) { return std::find(names.begin(), names.end(), w) != names.end(); }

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
  if (contains(s.exact_valued, w)) return {2, false, false, next()};
  if (contains(s.exact_pairs, w)) return {3};
  if (contains(s.exact_triples, w)) return {4};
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
    bool direct = false;
    bool shell = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
      char c = w[i];
      if (s.direct_short != 0 && c == s.direct_short) direct = true;
      if (s.shell_short.find(c) != std::string_view::npos) shell = true;
      if (s.short_glued.find(c) != std::string_view::npos) return {1, false, direct, w.substr(i + 1), shell};
      bool script = s.script_short != 0 && c == s.script_short;
      if (script || s.short_valued.find(c) != std::string_view::npos) {
        if (i + 1 < w.size()) return {1, script, direct, w.substr(i + 1), shell};
        return {2, script, direct, next(), shell};
      }
    }
    return {1, false, direct, {}, shell};
  }
  if (s.numbers && !w.empty() && unicode::digits_only(w)) return {1};
  if (s.assignments && w.find('=') != std::string::npos) return {1};
  return {};
}

// The index after the options that start at `j` (and a "--" that ends them).
std::size_t past_options(const Spec& s, const std::vector<std::string>& words, std::size_t j) {
  while (j < words.size()) {
    if (words[j] == "--") return j + 1;
    Option o = read_option(s, words, j);
    if (o.width == 0) break;
    j += o.width;
  }
  return j;
}

// su -c, script -c: the script option may stand anywhere (the options are permuted);
// "--" ends them.
std::optional<Skip> script_option(const Spec& s, const std::vector<std::string>& words, std::size_t k) {
  for (std::size_t j = k + 1; j < words.size();) {
    if (words[j] == "--") {
      // su USER -- -c CMD: the words after the user go to the user's shell, which
      // reads a -c among them.
      for (std::size_t i = j + 1; !s.without_script_runs_words && i + 1 < words.size(); ++i)
        if (words[i].size() >= 2 && words[i][0] == '-' && words[i][1] != '-' && words[i].find('c') != std::string::npos)
          return Skip{i + 1, words[i + 1]};
      break;
    }
    Option o = read_option(s, words, j);
    if (o.script) return Skip{o.width == 2 ? j + 1 : j, std::move(o.value)};
    j += std::max<std::size_t>(o.width, 1);
  }
  if (!s.without_script_runs_words) return std::nullopt;
  const std::size_t j = past_options(s, words, k + 1);
  return Skip{std::min(j + s.operands, words.size()), std::nullopt};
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
  if (!s.subcommands.empty()) {
    if (j >= words.size() || !contains(s.subcommands, words[j])) return std::nullopt;
    ++j;
  }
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
  // command -v NAME, -V NAME only says what NAME is: nothing runs.
  if (s.name == "command" && std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                         words.begin() + static_cast<std::ptrdiff_t>(std::min(j, words.size())),
                                         [](const std::string& w) {
                                           return w.size() >= 2 && w[0] == '-' && w[1] != '-' &&
                                                  w.find_first_of("vV") != std::string::npos;
                                         }))
    return Skip{words.size(), std::nullopt};
  // sudo -s CMD runs `$SHELL -c 'CMD'`: the words are shell text again.
  if (shell && j < words.size()) return Skip{j, join(words, j)};
  for (std::size_t n = 0; n < s.operands && j < words.size(); ++n) {
    if (n == 0 && s.name == "sg" && words[j] == "-") ++j;  // sg - GROUP: a login group
    ++j;
  }
  if (s.options_after) j = past_options(s, words, j);
  // taskset -p [MASK] PID sets a running process's mask: it runs no command.
  if (s.cpu_masks && std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                 words.begin() + static_cast<std::ptrdiff_t>(std::min(j, words.size())),
                                 [&s](const std::string& w) {
                                   return w.starts_with("--") ? full_long_option(w, s.longs) == "--pid"
                                                              : w.size() >= 2 && w[0] == '-' && w.find('p') != w.npos;
                                 }))
    return Skip{words.size(), std::nullopt};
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

namespace {

bool dash_word(std::string_view w) { return !w.empty() && w.front() == '-'; }

bool lower_equals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// ---- package runners ----

// The package managers with a subcommand that runs a package's program.
bool package_manager(std::string_view name) {
  return name == "npm" || name == "pnpm" || name == "yarn" || name == "bun" || name == "uv" || name == "pipx";
}

// The word `sub` after `name` makes it run a package or a command: npm exec, pnpm dlx,
// bun x, uv run, uv tool run, pipx run.
bool runs_package(std::string_view name, std::string_view sub) {
  if (name == "npm") return sub == "exec" || sub == "x";
  if (name == "pnpm" || name == "yarn") return sub == "exec" || sub == "dlx";
  if (name == "bun") return sub == "x";
  return (name == "uv" || name == "pipx") && sub == "run";
}

// A word that a shell reads as more than one plain word.
bool command_line(std::string_view w) { return w.find_first_of(" \t\n;&|<>()$`") != std::string_view::npos; }

// npx -c CMD, npm exec --call CMD: one word of shell text; pnpm's shell mode runs all
// the words after it as one line. A program word that is a whole command line is run
// by a shell too. Otherwise the program and its words, and when an option before
// them may have taken the program word as its value, the words after it as well.
void package_launched(std::string_view name, const std::vector<std::string>& a, std::size_t from, Launched& out) {
  bool sure = true;  // the next operand is the program, no option's value
  for (std::size_t i = from; i < a.size(); ++i) {
    const auto& w = a[i];
    if ((w == "-c" || w == "--call" || w == "--shell-mode") && i + 1 < a.size()) {
      out.scripts.push_back(name == "pnpm" ? join(a, i + 1) : a[i + 1]);
      return;
    }
    if (w.starts_with("--call=")) {
      out.scripts.push_back(w.substr(7));
      return;
    }
    if (dash_word(w)) {
      auto option = runner_option(name, w);
      bool glued = w.find('=') != std::string::npos;
      sure = w == "--" || glued || option != RunnerOption::Unknown;
      if (option == RunnerOption::Valued && !glued) ++i;
      continue;
    }
    for (std::size_t at = i; at < a.size() && at <= i + (sure ? 0 : 1); ++at) {
      if (command_line(a[at])) {
        out.scripts.push_back(join(a, at));
        continue;
      }
      std::vector<std::string> words{package_program(a[at])};
      words.insert(words.end(), a.begin() + static_cast<std::ptrdiff_t>(at) + 1, a.end());
      out.commands.push_back(std::move(words));
    }
    return;
  }
}

// ---- find ----

// Each -exec, -execdir, -ok and -okdir runs the words up to ";", or up to "+" right
// after "{}".
void find_launched(const std::vector<std::string>& a, Launched& out) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != "-exec" && a[i] != "-execdir" && a[i] != "-ok" && a[i] != "-okdir") continue;
    std::vector<std::string> words;
    for (++i; i < a.size() && a[i] != ";" && !(a[i] == "+" && !words.empty() && words.back() == "{}"); ++i)
      words.push_back(a[i]);
    if (!words.empty()) out.commands.push_back(std::move(words));
  }
}

// ---- tmux ----

enum class TmuxRuns : std::uint8_t {
  Rest,   // its operands, joined, are a shell command (new-window 'CMD')
  First,  // its first operand is a shell command (run-shell CMD, if-shell CMD ...)
  Keys,   // its operands are keys typed into a pane (send-keys 'CMD' Enter)
};

struct TmuxCommand {
  std::string_view name;
  std::string_view alias;
  std::string_view valued;  // option letters that take a value
  TmuxRuns runs;
};

constexpr TmuxCommand kTmuxCommands[] = {
    {"new-session", "new", "cefFnstxy", TmuxRuns::Rest},
    {"new-window", "neww", "ceFnt", TmuxRuns::Rest},
    {"split-window", "splitw", "celptF", TmuxRuns::Rest},
    {"respawn-pane", "respawnp", "cet", TmuxRuns::Rest},
    {"respawn-window", "respawnw", "cet", TmuxRuns::Rest},
    {"display-popup", "popup", "bcdehsStTwxy", TmuxRuns::Rest},
    {"run-shell", "run", "cdt", TmuxRuns::First},
    {"if-shell", "if", "t", TmuxRuns::First},
    {"pipe-pane", "pipep", "t", TmuxRuns::First},
    {"send-keys", "send", "cNt", TmuxRuns::Keys},
};

// The command a tmux command word names: its name, its alias, or the start of exactly
// one of these names (tmux takes a command's unique prefix).
const TmuxCommand* tmux_command(std::string_view word) {
  const TmuxCommand* found = nullptr;
  for (const auto& c : kTmuxCommands) {
    if (word == c.name || word == c.alias) return &c;
    if (word.size() >= 2 && c.name.starts_with(word)) {
      if (found != nullptr) return nullptr;
      found = &c;
    }
  }
  return found;
}

// The text that keys type: key names that end a line end it, the others are typed as
// written; with -H each key is a character code in hexadecimal.
std::string typed(const std::vector<std::string>& keys, bool literal, bool hex) {
  std::string out;
  for (const auto& k : keys) {
    if (hex) {
      unsigned value = 0;
      bool ok = !k.empty() && k.size() <= 2;
      for (char c : k) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) ok = false;
        value = value * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
      }
      if (ok && value < 0x80) out += static_cast<char>(value);
      continue;
    }
    if (!literal && (k == "Enter" || k == "KPEnter" || k == "C-m" || k == "C-j" || k == "^M" || k == "^J"))
      out += '\n';
    else if (!literal && k == "Space")
      out += ' ';
    else if (!literal && (k == "Tab" || k == "C-i"))
      out += '\t';
    else
      out += k;
  }
  return out;
}

void tmux_command_launched(const std::vector<std::string>& c, Launched& out) {
  const TmuxCommand* cmd = tmux_command(c.front());
  if (cmd == nullptr) return;
  bool literal = false;
  bool hex = false;
  bool copy_mode = false;
  std::size_t i = 1;
  for (; i < c.size() && c[i].size() >= 2 && c[i][0] == '-'; ++i) {
    const auto& w = c[i];
    if (w == "--") {
      ++i;
      break;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (cmd->valued.find(w[k]) != std::string_view::npos) {
        if (k + 1 == w.size()) ++i;
        break;
      }
      literal = literal || w[k] == 'l';
      hex = hex || w[k] == 'H';
      copy_mode = copy_mode || w[k] == 'X';
    }
  }
  if (i >= c.size()) return;
  switch (cmd->runs) {
    case TmuxRuns::Rest:
      out.scripts.push_back(join(c, i));
      break;
    case TmuxRuns::First:
      out.scripts.push_back(c[i]);
      break;
    case TmuxRuns::Keys:
      if (!copy_mode) out.scripts.push_back(typed({c.begin() + static_cast<std::ptrdiff_t>(i), c.end()}, literal, hex));
      break;
  }
}

// tmux's global options (-c runs a shell command), then its commands, cut at the words
// that end in ";".
void tmux_launched(const std::vector<std::string>& a, Launched& out) {
  std::size_t i = 0;
  for (; i < a.size() && a[i].size() >= 2 && a[i][0] == '-' && a[i] != "--"; ++i) {
    const auto& w = a[i];
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (std::string_view("cfLST").find(w[k]) == std::string_view::npos) continue;
      std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < a.size() ? a[++i] : std::string();
      if (w[k] == 'c') out.scripts.push_back(std::move(value));
      break;
    }
  }
  if (i < a.size() && a[i] == "--") ++i;
  std::vector<std::string> command;
  for (; i <= a.size(); ++i) {
    bool last = i == a.size();
    if (!last) {
      std::string w = a[i];
      bool ends = w.ends_with(';');
      if (ends) w.pop_back();
      if (!w.empty() || !ends) command.push_back(std::move(w));
      if (!ends) continue;
    }
    if (!command.empty()) tmux_command_launched(command, out);
    command.clear();
  }
}

// ---- git ----

bool git_boolean(std::string_view value) {
  for (std::string_view b : {"true", "yes", "on", "false", "no", "off"})
    if (lower_equals(value, b)) return true;
  return unicode::digits_only(value);
}

// The shell text that git runs for a setting given with -c, when it runs one: its
// editors, pagers and ssh, the external diff and fsmonitor hook, credential helpers,
// the commands of diff, filter and merge drivers, of difftool and mergetool, and the
// programs it starts for upload-pack and receive-pack. Section and name are read
// without case, a subsection as written.
std::optional<std::string> git_setting_script(std::string_view key, std::string_view value) {
  auto first = key.find('.');
  auto last = key.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view section = key.substr(0, first);
  std::string_view name = key.substr(last + 1);
  auto is = [&](std::string_view s, std::string_view n) { return lower_equals(section, s) && lower_equals(name, n); };
  if (lower_equals(section, "alias")) {
    if (value.starts_with('!')) return std::string(value.substr(1));
    return std::nullopt;
  }
  if (is("credential", "helper")) {
    // An empty value clears the list; "!" leads shell text; an absolute path is run
    // as it stands; any other name is git's own helper, still through the shell.
    if (value.empty()) return std::nullopt;
    if (value.starts_with('!')) return std::string(value.substr(1));
    if (value.starts_with('/')) return std::string(value);
    return "git credential-" + std::string(value);
  }
  if (first == last && (is("core", "fsmonitor") || lower_equals(section, "pager")))
    return git_boolean(value) ? std::nullopt : std::optional<std::string>(value);
  struct Runs {
    std::string_view section;
    std::string_view name;
    bool driver;  // with a subsection: diff.DRIVER.command
  };
  static constexpr Runs kRuns[] = {
      {"core", "editor", false},     {"core", "pager", false},
      {"sequence", "editor", false}, {"core", "sshcommand", false},
      {"diff", "external", false},   {"interactive", "difffilter", false},
      {"core", "alternaterefscommand", false},
      {"uploadpack", "packobjectshook", false},
      {"diff", "command", true},     {"diff", "textconv", true},
      {"filter", "clean", true},     {"filter", "smudge", true},
      {"filter", "process", true},   {"merge", "driver", true},
      {"difftool", "cmd", true},     {"mergetool", "cmd", true},
      {"remote", "uploadpack", true}, {"remote", "receivepack", true},
      {"trailer", "command", true},  {"trailer", "cmd", true},
  };
  for (const auto& r : kRuns)
    if (r.driver == (first != last) && is(r.section, r.name)) return std::string(value);
  return std::nullopt;
}

// git rebase's long options, for their abbreviations ("--exe" is --exec).
const std::vector<std::string_view> kRebaseLongs = {
    "--onto", "--keep-base", "--no-verify", "--verify", "--quiet", "--verbose", "--no-stat", "--stat", "--signoff",
    "--committer-date-is-author-date", "--reset-author-date", "--ignore-date", "--ignore-whitespace",
    "--whitespace", "--force-rebase", "--no-ff", "--continue", "--skip", "--abort", "--quit", "--edit-todo",
    "--show-current-patch", "--apply", "--merge", "--interactive", "--rerere-autoupdate", "--no-rerere-autoupdate",
    "--empty", "--keep-empty", "--no-keep-empty", "--autosquash", "--no-autosquash", "--gpg-sign",
    "--no-gpg-sign", "--autostash", "--no-autostash", "--exec", "--no-exec", "--rebase-merges",
    "--no-rebase-merges", "--fork-point", "--no-fork-point", "--strategy", "--strategy-option", "--root",
    "--reschedule-failed-exec", "--no-reschedule-failed-exec", "--reapply-cherry-picks",
    "--no-reapply-cherry-picks", "--allow-empty-message", "--update-refs", "--no-update-refs", "--trailer"};

// git rebase -x CMD, --exec CMD: each is an "exec" line of the todo list, run by a
// shell. Options stand anywhere before "--".
void rebase_launched(const std::vector<std::string>& a, std::size_t from, Launched& out) {
  for (std::size_t i = from; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "--") return;
    if (w.starts_with("--")) {
      std::string full = full_long_option(w, kRebaseLongs);
      if (full.starts_with("--exec=")) {
        out.scripts.push_back(full.substr(7));
      } else if (full == "--exec" || full == "--onto" || full == "--strategy" || full == "--strategy-option" ||
                 full == "--whitespace" || full == "--empty" || full == "--trailer") {
        if (i + 1 >= a.size()) return;
        if (full == "--exec") out.scripts.push_back(a[i + 1]);
        ++i;
      }
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'x' || c == 's' || c == 'X' || c == 'C') {
        std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < a.size() ? a[++i] : std::string();
        if (c == 'x') out.scripts.push_back(std::move(value));
        break;
      }
      if (c == 'S' || c == 'r') break;  // a value only glued to them
    }
  }
}

// git submodule [--quiet] [--cached] foreach [--recursive] CMD...: in each submodule
// a shell runs the first word with the others as its arguments.
void submodule_launched(const std::vector<std::string>& a, std::size_t from, Launched& out) {
  std::size_t i = from;
  for (; i < a.size() && a[i] != "foreach"; ++i)
    if (!dash_word(a[i])) return;
  for (++i; i < a.size() && (a[i] == "--recursive" || a[i] == "--quiet" || a[i] == "-q"); ++i) {
  }
  if (i >= a.size()) return;
  std::string script = a[i];
  for (++i; i < a.size(); ++i) {
    script += ' ';
    script += sh_quoted(a[i]);
  }
  out.scripts.push_back(std::move(script));
}

// The values of a git command's options that a shell runs: `shorts` are the letters
// of such options (-xCMD, -x CMD, also at the end of a cluster), `longs` the long
// ones (abbreviated as git allows, with "=" or the next word).
void git_option_scripts(const std::vector<std::string>& a, std::size_t from, std::string_view shorts,
                        const std::vector<std::string_view>& longs, Launched& out) {
  for (std::size_t i = from; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "--") return;
    auto value = [&](std::string_view glued) {
      if (!glued.empty())
        out.scripts.emplace_back(glued);
      else if (i + 1 < a.size())
        out.scripts.push_back(a[++i]);
    };
    if (w.starts_with("--")) {
      std::string full = full_long_option(w, longs);
      auto eq = full.find('=');
      if (std::find(longs.begin(), longs.end(), std::string_view(full).substr(0, eq)) == longs.end()) continue;
      if (eq != std::string::npos)
        out.scripts.push_back(full.substr(eq + 1));
      else
        value({});
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    auto at = w.find_first_of(shorts, 1);
    if (!shorts.empty() && at != std::string::npos) value(std::string_view(w).substr(at + 1));
  }
}

// git's settings given with -c before the command, then what the command runs: the
// exec lines of rebase, the command of bisect run, the command of submodule foreach,
// difftool's -x, filter-branch's filters, and the programs named for the other end of
// a fetch or push (run by a shell for a local repository).
void git_launched(const std::vector<std::string>& a, Launched& out) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "-c" && i + 1 < a.size()) {
      std::string_view setting = a[++i];
      auto eq = setting.find('=');
      if (eq == std::string_view::npos) continue;
      if (auto script = git_setting_script(setting.substr(0, eq), setting.substr(eq + 1)))
        out.scripts.push_back(std::move(*script));
      continue;
    }
    if (w == "-C" || w == "--git-dir" || w == "--work-tree" || w == "--namespace" || w == "--config-env" ||
        w == "--super-prefix") {
      ++i;
      continue;
    }
    if (dash_word(w)) continue;
    // The command: its own -c is something else.
    if (w == "rebase") {
      rebase_launched(a, i + 1, out);
    } else if (w == "bisect" && i + 2 < a.size() && a[i + 1] == "run") {
      out.commands.emplace_back(a.begin() + static_cast<std::ptrdiff_t>(i) + 2, a.end());
    } else if (w == "submodule") {
      submodule_launched(a, i + 1, out);
    } else if (w == "difftool") {
      git_option_scripts(a, i + 1, "x", {"--extcmd"}, out);
    } else if (w == "filter-branch") {
      git_option_scripts(a, i + 1, "",
                         {"--env-filter", "--tree-filter", "--index-filter", "--parent-filter", "--msg-filter",
                          "--commit-filter", "--tag-name-filter"},
                         out);
    } else if (w == "fetch" || w == "pull" || w == "clone" || w == "ls-remote" || w == "push" || w == "archive") {
      git_option_scripts(a, i + 1, "", {"--upload-pack", "--receive-pack", "--exec"}, out);
    }
    return;
  }
}

// ---- make ----

// What the $(shell ...) and ${shell ...} calls of `line` run, a line each, appended.
void shell_calls(std::string_view line, std::string& out) {
  for (std::string_view open : {"$(shell ", "${shell "}) {
    for (auto at = line.find(open); at != std::string_view::npos; at = line.find(open, at + 1)) {
      char close = open[1] == '(' ? ')' : '}';
      std::size_t depth = 1;
      std::size_t end = at + open.size();
      for (; end < line.size(); ++end) {
        if (line[end] == open[1]) ++depth;
        if (line[end] == close && --depth == 0) break;
      }
      out.append(line.substr(at + open.size(), end - at - open.size()));
      out += '\n';
    }
  }
}

// The shell commands of makefile text: recipe lines (after a tab, or after ";" on a
// rule's line) without their "@", "-" and "+", and what $(shell ...) runs while make
// reads the text.
std::string make_commands(std::string_view text) {
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      joined += ' ';
      ++i;
    } else {
      joined += text[i];
    }
  }
  std::string out;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    shell_calls(line, out);
    std::string_view recipe;
    bool has = false;
    if (line.starts_with('\t')) {
      recipe = line.substr(1);
      has = true;
    } else {
      // targets ":" prerequisites ";" recipe; ":=" and "::=" assign.
      for (std::size_t c = line.find(':'); c != std::string_view::npos; c = line.find(':', c + 1)) {
        std::size_t after = line.find_first_not_of(':', c);
        if (after != std::string_view::npos && line[after] == '=') break;
        auto semi = line.find(';', c);
        if (semi != std::string_view::npos) {
          recipe = line.substr(semi + 1);
          has = true;
        }
        break;
      }
    }
    if (!has) continue;
    auto start = recipe.find_first_not_of(" \t@-+");
    if (start == std::string_view::npos) continue;
    out.append(recipe.substr(start));
    out += '\n';
  }
  return out;
}

// GNU make's long options, for their abbreviations ("--ev" is --eval).
const std::vector<std::string_view> kMakeLongs = {
    "--always-make", "--directory", "--debug", "--environment-overrides", "--eval", "--file", "--makefile",
    "--help", "--ignore-errors", "--include-dir", "--jobs", "--jobserver-style", "--keep-going", "--load-average",
    "--max-load", "--check-symlink-times", "--just-print", "--dry-run", "--recon", "--no-print-directory",
    "--old-file", "--assume-old", "--output-sync", "--print-data-base", "--question", "--no-builtin-rules",
    "--no-builtin-variables", "--no-keep-going", "--shuffle", "--stop", "--silent", "--quiet", "--no-silent",
    "--touch", "--trace", "--version", "--print-directory", "--what-if", "--new-file", "--assume-new",
    "--warn-undefined-variables"};

// A variable given on make's command line: NAME=VALUE, or with :=, ::=, :::=, +=,
// ?= or !=.
struct MakeAssignment {
  std::string_view name;
  std::string_view op;
  std::string_view value;
};

std::optional<MakeAssignment> make_assignment(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::size_t op = eq;
  while (op > 0 && (w[op - 1] == ':' || w[op - 1] == '+' || w[op - 1] == '?' || w[op - 1] == '!')) --op;
  std::string_view name = w.substr(0, op);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  return MakeAssignment{name, w.substr(op, eq + 1 - op), w.substr(eq + 1)};
}

// make --eval TEXT, --eval=TEXT, -E TEXT (also in a cluster, or glued): makefile text
// read before the makefiles. A variable on the command line: "!=" runs its value at
// once, and the value's $(shell ...) calls run when it is used; SHELL and .SHELLFLAGS
// are the program and options that run every recipe line ("SHELL .SHELLFLAGS line").
void make_launched(const std::vector<std::string>& a, Launched& out) {
  std::optional<std::string> shell;
  std::optional<std::string> flags;
  bool options = true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (options && w == "--") {
      options = false;
      continue;
    }
    std::optional<std::string> text;
    if (options && w.starts_with("--")) {
      std::string full = full_long_option(w, kMakeLongs);
      if (full.starts_with("--eval=")) {
        text = full.substr(7);
      } else if (full == "--eval" || full == "--directory" || full == "--file" || full == "--makefile" ||
                 full == "--include-dir" || full == "--old-file" || full == "--assume-old" ||
                 full == "--new-file" || full == "--assume-new" || full == "--what-if") {
        if (i + 1 < a.size()) ++i;
        if (full == "--eval") text = a[i];
      }
    } else if (options && w.size() >= 2 && w[0] == '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        char c = w[k];
        if (std::string_view("ECfIoW").find(c) != std::string_view::npos) {
          std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < a.size() ? a[++i] : std::string();
          if (c == 'E') text = std::move(value);
          break;
        }
        if (c == 'j' || c == 'l' || c == 'O') break;  // an optional value, glued
      }
    } else if (auto v = make_assignment(w)) {
      if (v->op == "!=") {
        out.scripts.emplace_back(v->value);
        continue;
      }
      std::string calls;
      shell_calls(v->value, calls);
      if (!calls.empty()) out.scripts.push_back(std::move(calls));
      if (v->name == "SHELL" || v->name == ".SHELLFLAGS") {
        const bool program = v->name == "SHELL";
        std::string value(v->value);
        if (v->op == "+=") value.insert(0, program ? "/bin/sh " : "-c ");  // after make's own
        (program ? shell : flags) = std::move(value);
      }
      continue;
    }
    if (text) out.scripts.push_back(make_commands(*text));
  }
  if (shell || flags) out.scripts.push_back(shell.value_or("/bin/sh") + " " + flags.value_or("-c"));
}

// ---- expect ----

// Tcl nests scripts in braces (the bodies of if, proc and expect's actions) and in
// [...] substitutions; these are read as scripts again, this many levels deep.
constexpr std::size_t kMaxTclDepth = 4;

struct TclWord {
  std::string text;
  bool braced = false;
};

// One backslash sequence of Tcl, `s[i]` being the backslash: its text appended to
// `out`; answers the position after it. Character codes (\x41, \u0041, \101) are
// the ones bash's $'...' knows.
std::size_t tcl_escape(std::string_view s, std::size_t i, std::string& out) {
  if (i + 1 >= s.size()) {
    out += '\\';
    return s.size();
  }
  const char e = s[i + 1];
  std::size_t j = i + 2;
  auto code = [&](std::size_t from, std::size_t max, std::string_view digits) {
    for (j = from; j < s.size() && j - from < max && digits.find(s[j]) != std::string_view::npos; ++j) {
    }
    out += danger::ansi_c_text(s.substr(i, j - i));
  };
  constexpr std::string_view kHex = "0123456789abcdefABCDEF";
  if (e == '\n') {
    // A line continues: the newline and the blanks after it are one space.
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    out += ' ';
  } else if (std::string_view("abfnrtv").find(e) != std::string_view::npos) {
    code(j, 0, {});
  } else if ((e == 'x' || e == 'u' || e == 'U') && j < s.size() && kHex.find(s[j]) != std::string_view::npos) {
    code(j, e == 'x' ? 2 : e == 'u' ? 4 : 8, kHex);
  } else if (e >= '0' && e <= '7') {
    code(i + 1, 3, "01234567");
  } else {
    out += e;
  }
  return j;
}

// The commands of a Tcl script (an expect script) that run programs: spawn starts
// one, exec and open "|..." run a pipeline of them, system hands its words to
// /bin/sh, send types text into what runs; eval and uplevel run their words as a
// script, and every braced word is read as one too.
class TclReader {
 public:
  TclReader(std::string_view s, std::size_t depth, Launched& out) : s_(s), depth_(depth), out_(out) {}

  // Reads commands up to the end, or up to the "]" that closes a substitution when
  // `bracket`; answers the position after that "]".
  std::size_t run(bool bracket = false) {
    std::vector<TclWord> words;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n' || c == ';') {
        command(words);
        words.clear();
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else if (bracket && c == ']') {
        ++i_;
        break;
      } else if (c == '#' && words.empty()) {
        while (i_ < s_.size() && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
      } else {
        read_word(words, bracket);
      }
    }
    command(words);
    return std::min(i_, s_.size());
  }

 private:
  void read_word(std::vector<TclWord>& words, bool bracket) {
    bool expand = s_.substr(i_).starts_with("{*}") && i_ + 3 < s_.size() && !blank(s_[i_ + 3]);
    if (expand) i_ += 3;
    TclWord w;
    if (s_[i_] == '{') {
      w.braced = true;
      std::size_t depth = 1;
      for (++i_; i_ < s_.size(); ++i_) {
        char c = s_[i_];
        if (c == '\\' && i_ + 1 < s_.size()) {
          if (s_[i_ + 1] == '\n') {
            i_ = tcl_escape(s_, i_, w.text) - 1;
          } else {
            w.text.append(s_.substr(i_, 2));
            ++i_;
          }
          continue;
        }
        if (c == '{') ++depth;
        if (c == '}' && --depth == 0) break;
        w.text += c;
      }
      ++i_;
    } else if (s_[i_] == '"') {
      for (++i_; i_ < s_.size() && s_[i_] != '"';) step(w.text);
      ++i_;
    } else {
      // A list's elements end only at white space: ";" is a character there.
      while (i_ < s_.size() && !blank(s_[i_]) && s_[i_] != '\n' && (list_ || s_[i_] != ';') &&
             !(bracket && s_[i_] == ']'))
        step(w.text);
    }
    if (!expand) {
      words.push_back(std::move(w));
      return;
    }
    // {*}WORD: the elements of the list WORD, each a word.
    for (auto& e : list(w.text)) words.push_back(std::move(e));
  }

  // The elements of a Tcl list, read as words one level deeper.
  std::vector<TclWord> list(std::string_view text) {
    std::vector<TclWord> elements;
    if (depth_ + 1 >= kMaxTclDepth) {
      out_.opaque = true;
      return elements;
    }
    TclReader reader(text, depth_ + 1, out_);
    reader.list_ = true;
    while (reader.i_ < reader.s_.size()) {
      if (blank(reader.s_[reader.i_]) || reader.s_[reader.i_] == '\n')
        ++reader.i_;
      else
        reader.read_word(elements, false);
    }
    return elements;
  }

  // One character of a bare or quoted word, with its escapes and substitutions.
  void step(std::string& text) {
    char c = s_[i_];
    if (c == '\\') {
      i_ = tcl_escape(s_, i_, text);
    } else if (c == '[') {
      // A command whose output stands in the word, unknown here.
      text += danger::kPlaceholder;
      out_.opaque = true;
      if (depth_ + 1 < kMaxTclDepth) {
        i_ += 1 + TclReader(s_.substr(i_ + 1), depth_ + 1, out_).run(true);
        return;
      }
      std::size_t open = 1;
      for (++i_; i_ < s_.size() && open > 0; ++i_) {
        if (s_[i_] == '\\') ++i_;
        else if (s_[i_] == '[') ++open;
        else if (s_[i_] == ']') --open;
      }
    } else {
      text += c;
      ++i_;
    }
  }

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

  void script(std::string_view text) {
    if (depth_ + 1 >= kMaxTclDepth) {
      out_.opaque = true;
      return;
    }
    TclReader(text, depth_ + 1, out_).run();
  }

  // exec's words, or open's "|...": commands joined by "|" and "|&", without the
  // redirections and a closing "&".
  void pipeline(std::vector<TclWord>::const_iterator from, std::vector<TclWord>::const_iterator to) {
    std::vector<std::string> words;
    auto flush = [&] {
      if (!words.empty()) out_.commands.push_back(std::move(words));
      words.clear();
    };
    for (auto it = from; it != to; ++it) {
      const std::string& w = it->text;
      if (w == "|" || w == "|&") {
        flush();
      } else if (w.starts_with('<') || w.starts_with('>') || w.starts_with("2>")) {
        static constexpr std::string_view kBare[] = {"<",  "<<", "<@", ">",  ">>", "2>",
                                                     "2>>", ">&", ">>&", ">@", "2>@", ">&@"};
        if (std::find(std::begin(kBare), std::end(kBare), w) != std::end(kBare) && it + 1 != to) ++it;
      } else if (!(w == "&" && it + 1 == to)) {
        words.push_back(w);
      }
    }
    flush();
  }

  void command(const std::vector<TclWord>& words) {
    if (words.empty()) return;
    const std::string& name = words.front().text;
    auto at = words.begin() + 1;
    // eval and uplevel read their words as a script below, braces and all.
    if (name != "eval" && name != "uplevel")
      for (const auto& w : words)
        if (w.braced) script(w.text);
    if (name == "spawn") {
      for (; at != words.end() && at->text.starts_with('-'); ++at) {
        if (at->text == "--") {
          ++at;
          break;
        }
        if (at->text == "-open") return;  // a file, no program
        if ((at->text == "-ignore" || at->text == "-leaveopen") && at + 1 != words.end()) ++at;
      }
      if (at == words.end()) return;
      std::vector<std::string> command;
      for (; at != words.end(); ++at) command.push_back(at->text);
      out_.commands.push_back(std::move(command));
    } else if (name == "exec") {
      for (; at != words.end() && (at->text == "-ignorestderr" || at->text == "-keepnewline"); ++at) {
      }
      if (at != words.end() && at->text == "--") ++at;
      pipeline(at, words.end());
    } else if (name == "open" && at != words.end() && at->text.starts_with('|')) {
      auto elements = list(std::string_view(at->text).substr(1));
      pipeline(elements.begin(), elements.end());
    } else if (name == "send") {
      // Typed into what was spawned, a shell as often as not.
      for (; at != words.end() && at->text.starts_with('-'); ++at) {
        if (at->text == "--") {
          ++at;
          break;
        }
        if (at->text == "-i" && at + 1 != words.end()) ++at;
      }
      std::string typed;
      for (; at != words.end(); ++at) typed += at->text;
      if (!typed.empty()) out_.scripts.push_back(std::move(typed));
    } else if (name == "system" || name == "eval" || name == "uplevel") {
      // uplevel's first word may be the level.
      if (name == "uplevel" && at != words.end() && words.size() > 2 &&
          (!at->text.empty() && unicode::digits_only(at->text.starts_with('#') ? at->text.substr(1) : at->text) &&
           at->text != "#"))
        ++at;
      std::string joined;
      for (; at != words.end(); ++at) {
        if (!joined.empty()) joined += ' ';
        joined += at->text;
      }
      if (name == "system")
        out_.scripts.push_back(std::move(joined));
      else
        script(joined);
    }
  }

  std::string_view s_;
  std::size_t depth_;
  Launched& out_;
  std::size_t i_ = 0;
  bool list_ = false;  // reading the elements of a list, not commands
};

// expect -c SCRIPT (again and again, in a cluster, glued) before the script file.
void expect_launched(const std::vector<std::string>& a, Launched& out) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "--" || w == "-" || !dash_word(w)) return;
    for (std::size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'c' || c == 'b' || c == 'D' || c == 'f') {
        std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < a.size() ? a[++i] : std::string();
        if (c == 'c') TclReader(value, 0, out).run();
        if (c == 'b' || c == 'f') return;  // the script file
        break;
      }
    }
  }
}

}  // namespace

// man's pager (-P, --pager): a shell text it shows the page with.
void man_launched(const std::vector<std::string>& args, Launched& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-P" || args[i] == "--pager") && i + 1 < args.size()) {
      out.scripts.push_back(args[++i]);
    } else if (args[i].starts_with("--pager=")) {
      out.scripts.push_back(args[i].substr(8));
    } else if (args[i].starts_with("-P") && args[i].size() > 2) {
      out.scripts.push_back(args[i].substr(2));
    }
  }
}

// sqlite3's dot commands that hand the rest of their line to a shell (.shell, .system),
// and those that read from or write into a command given as '|CMD' (.read, .output,
// .once, .import).
void sqlite_launched(const std::vector<std::string>& args, Launched& out) {
  for (const auto& a : args) {
    for (std::string_view dot : {".read ", ".output ", ".once ", ".import "}) {
      for (auto at = a.find(dot); at != std::string::npos; at = a.find(dot, at + 1)) {
        if (at != 0 && a[at - 1] != '\n' && a[at - 1] != ';') continue;
        auto from = a.find_first_not_of(" \t", at + dot.size());
        if (from == std::string::npos) continue;
        char quote = a[from] == '\'' || a[from] == '"' ? a[from] : 0;
        if (quote != 0) ++from;
        if (from >= a.size() || a[from] != '|') continue;
        ++from;
        auto end = quote != 0 ? a.find(quote, from) : a.find_first_of(" \t\n", from);
        out.scripts.push_back(a.substr(from, end == std::string::npos ? std::string::npos : end - from));
      }
    }
    for (std::string_view dot : {".shell ", ".system "}) {
      for (auto at = a.find(dot); at != std::string::npos; at = a.find(dot, at + 1)) {
        if (at != 0 && a[at - 1] != '\n' && a[at - 1] != ';') continue;
        auto from = at + dot.size();
        auto end = a.find('\n', from);
        out.scripts.push_back(a.substr(from, end == std::string::npos ? std::string::npos : end - from));
      }
    }
  }
}

// prlimit [--RESOURCE=LIMITS...] [-o LIST] COMMAND...; with -p it changes the limits
// of another process and starts nothing.
void prlimit_launched(const std::vector<std::string>& args, Launched& out) {
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    if (args[i] == "-p" || args[i] == "--pid" || args[i].starts_with("--pid=")) return;
    if (args[i] == "-o" || args[i] == "--output") ++i;
  }
  if (i < args.size()) out.commands.emplace_back(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// strace -o '|CMD' (or '!CMD') writes its trace into a command a shell runs.
void strace_launched(const std::vector<std::string>& args, Launched& out) {
  std::vector<std::string> words{"strace"};
  words.insert(words.end(), args.begin(), args.end());
  auto end = skip("strace", words, 0, false);
  const std::size_t stop = end ? end->next : words.size();
  for (std::size_t i = 1; i < stop && i < words.size(); ++i) {
    const auto& w = words[i];
    std::string value;
    if (w == "-o" && i + 1 < words.size()) {
      value = words[++i];
    } else if (w.starts_with("-o")) {
      value = w.substr(2);
    } else if (w.starts_with("--")) {
      auto full = full_long_option(w, {"--output", "--output-separately"});
      if (full == "--output" && i + 1 < words.size()) value = words[++i];
      else if (full.starts_with("--output=")) value = full.substr(9);
    }
    if (!value.empty() && (value.front() == '|' || value.front() == '!')) out.scripts.push_back(value.substr(1));
  }
}


std::optional<std::string> escaped_shell(std::string_view line, bool debugger) {
  auto skip_space = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == ':')) line.remove_prefix(1);
  };
  skip_space();
  if (debugger) {
    for (std::string_view head : {"shell ", "platform shell ", "!"})
      if (line.starts_with(head)) return std::string(line.substr(head.size()));
    if (line.starts_with("pipe ") || line.starts_with('|')) {
      // pipe [COMMAND] | SHELL, | [COMMAND] | SHELL, pipe -d DELIM COMMAND DELIM SHELL.
      line.remove_prefix(line.front() == '|' ? 1 : 5);
      std::string delim = "|";
      if (line.starts_with("-d ")) {
        line.remove_prefix(3);
        skip_space();
        auto end = line.find_first_of(" \t");
        delim = std::string(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
      }
      auto at = line.find(delim);
      if (at == std::string_view::npos || delim.empty()) return std::nullopt;
      return std::string(line.substr(at + delim.size()));
    }
    return std::nullopt;
  }
  for (std::string_view head : {"silent!", "silent", "sil!", "sil"})
    if (line.starts_with(head)) {
      line.remove_prefix(head.size());
      skip_space();
      break;
    }
  for (std::string_view head : {"!", "r !", "r!", "read !", "read!", "w !", "write !"})
    if (line.starts_with(head)) return std::string(line.substr(head.size()));
  return std::nullopt;
}

Launched tcl_launched(std::string_view script) {
  Launched out;
  TclReader(script, 0, out).run();
  return out;
}


bool in_list(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The command lines given to an editor (-c, --cmd, +CMD) or a debugger (-ex, -iex,
// --eval-command, lldb's -o and -O) that hand shell text to a shell.
void escapes_launched(const std::vector<std::string>& args, bool debugger, Launched& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& w = args[i];
    std::optional<std::string> line;
    if (debugger ? in_list(w, {"-ex", "--ex", "-eval-command", "--eval-command", "-iex", "--iex", "-o", "--one-line",
                              "-O", "--one-line-before-file"})
                 : in_list(w, {"-c", "--cmd"})) {
      if (i + 1 < args.size()) line = args[++i];
    } else if (!debugger && w.starts_with('+')) {
      line = w.substr(1);
    } else if (debugger && (w.starts_with("--eval-command=") || w.starts_with("-eval-command="))) {
      line = w.substr(w.find('=') + 1);
    }
    if (!line) continue;
    if (auto text = escaped_shell(*line, debugger)) out.scripts.push_back(std::move(*text));
  }
}

// capsh hands the words after "--" to bash (capsh -- -c CMD) and those after "==" to
// a capsh of its own.
void capsh_launched(const std::vector<std::string>& args, Launched& out) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--" || args[i] == "==") {
      std::vector<std::string> words{args[i] == "--" ? "bash" : "capsh"};
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      out.commands.push_back(std::move(words));
      return;
    }
}

Launched launched(std::string_view name, const std::vector<std::string>& args) {
  Launched out;
  if (auto from = package_words(name, args))
    package_launched(name, args, *from, out);
  else if (auto in_env = environment_words(name, args))
    package_launched(name, args, *in_env, out);
  else if (name == "find")
    find_launched(args, out);
  else if (name == "tmux")
    tmux_launched(args, out);
  else if (name == "git")
    git_launched(args, out);
  else if (name == "make" || name == "gmake")
    make_launched(args, out);
  else if (name == "expect")
    expect_launched(args, out);
  else if (name == "man")
    man_launched(args, out);
  else if (name == "sqlite3")
    sqlite_launched(args, out);
  else if (name == "prlimit")
    prlimit_launched(args, out);
  else if (name == "capsh")
    capsh_launched(args, out);
  else if (name == "strace")
    strace_launched(args, out);
  else if (in_list(name, {"vim", "vi", "nvim", "ex", "view", "vimdiff", "gvim", "nvi", "elvis"}))
    escapes_launched(args, false, out);
  else if (name == "gdb" || name == "lldb")
    escapes_launched(args, true, out);
  return out;
}

std::optional<std::string_view> run_variable(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kRun[] = {"GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "GIT_SSH_COMMAND",
                                       "GIT_EXTERNAL_DIFF", "EDITOR", "VISUAL", "PAGER", "BASH_ENV", "ENV",
                                       "PS0", "PS1", "PS2", "PS3", "PS4", "PROMPT_COMMAND", "MANPAGER",
                                       "LESSOPEN", "LESSCLOSE"};
  std::string_view name = word.substr(0, eq);
  // A function handed to bash through the environment (BASH_FUNC_ls%%=() { ...; }),
  // and the values of git's settings given as variables, which may be its pager or
  // editor: shell text.
  if ((name.starts_with("BASH_FUNC_") && name.ends_with("%%")) || name.starts_with("GIT_CONFIG_VALUE_"))
    return word.substr(eq + 1);
  if (std::find(std::begin(kRun), std::end(kRun), name) == std::end(kRun)) return std::nullopt;
  auto value = word.substr(eq + 1);
  // less runs its input filter as "|CMD", "||CMD" or "-CMD" with the file for %s.
  if (name.starts_with("LESS"))
    while (!value.empty() && (value.front() == '|' || value.front() == '-')) value.remove_prefix(1);
  return value;
}

std::optional<std::size_t> package_words(std::string_view name, const std::vector<std::string>& args) {
  if (name == "npx" || name == "pnpx" || name == "bunx" || name == "uvx") return 0;
  if (!package_manager(name)) return std::nullopt;
  auto sub = std::find_if(args.begin(), args.end(), [&](const std::string& w) { return runs_package(name, w); });
  if (sub == args.end()) return std::nullopt;
  return static_cast<std::size_t>(sub - args.begin()) + 1;
}

std::optional<std::size_t> environment_words(std::string_view name, const std::vector<std::string>& args) {
  std::string_view sub;
  if (name == "poetry" || name == "pipenv" || name == "conda")
    sub = "run";
  else if (name == "bundle")
    sub = "exec";
  else
    return std::nullopt;
  auto at = std::find(args.begin(), args.end(), sub);
  if (at == args.end()) return std::nullopt;
  return static_cast<std::size_t>(at - args.begin()) + 1;
}

RunnerOption runner_option(std::string_view name, std::string_view w) {
  auto in = [w](std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  if (name == "uv" || name == "uvx") {
    if (in({"--with", "--with-editable", "--with-requirements", "--from", "--python", "-p", "--directory",
            "--project", "--env-file", "--extra", "--group", "--only-group", "--no-group", "--package", "--index",
            "--default-index", "--index-url", "-i", "--extra-index-url", "--find-links", "-f", "--index-strategy",
            "--keyring-provider", "--resolution", "--prerelease", "--exclude-newer", "--link-mode",
            "--config-setting", "-C", "--upgrade-package", "-P", "--reinstall-package", "--refresh-package",
            "--cache-dir", "--config-file", "--color", "--python-preference", "--allow-insecure-host"}))
      return RunnerOption::Valued;
    if (in({"-q", "--quiet", "-v", "--verbose", "--no-sync", "--locked", "--frozen", "--isolated",
            "--no-project", "--all-extras", "--no-dev", "--dev", "--script", "-s", "-m", "--module", "--active",
            "--no-cache", "-n", "--offline", "--refresh", "-U", "--upgrade", "--reinstall", "--exact",
            "--no-env-file", "--all-packages", "--all-groups", "--no-editable", "--no-progress", "--preview",
            "--native-tls", "--", "--no-build", "--no-binary"}))
      return RunnerOption::Flag;
    return RunnerOption::Unknown;
  }
  if (name == "conda" || name == "poetry" || name == "pipenv" || name == "bundle") {
    if (in({"-n", "--name", "-p", "--prefix", "--cwd", "-C", "--directory", "-P", "--project", "--gemfile"}))
      return RunnerOption::Valued;
    if (in({"--live-stream", "--no-capture-output", "-v", "--verbose", "-q", "--quiet", "--debug", "--dev",
            "--keep-file-descriptors", "--no-interaction", "--no-ansi", "--"}))
      return RunnerOption::Flag;
    return RunnerOption::Unknown;
  }
  if (name == "pipx") {
    if (in({"--spec", "--python", "--index-url", "-i", "--pip-args", "--backend", "--preinstall"}))
      return RunnerOption::Valued;
    if (in({"--no-cache", "--pypackages", "-v", "--verbose", "-q", "--quiet", "--system-site-packages", "-e",
            "--editable", "--path", "--"}))
      return RunnerOption::Flag;
    return RunnerOption::Unknown;
  }
  if (in({"-p", "--package", "--workspace", "--filter", "-F", "-C", "--dir", "--resume-from", "--registry", "--cache",
          "--prefix", "--userconfig", "--loglevel"}))
    return RunnerOption::Valued;
  if (in({"-y", "--yes", "--no", "--no-install", "-q", "--quiet", "-s", "--silent", "--verbose", "--bun", "--ws",
          "--workspaces", "--include-workspace-root", "-r", "--recursive", "--parallel", "--no-bail",
          "--prefer-offline", "--prefer-online", "--offline", "--"}))
    return RunnerOption::Flag;
  return RunnerOption::Unknown;
}

std::string package_program(std::string_view w) {
  auto name = w.substr(0, w.find('@', 1));  // a scope's "@" leads the word
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string program;
  for (char c : name) program += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  // A package whose program has another name.
  return program == "fkill-cli" ? std::string("fkill") : program;
}

}  // namespace quor_remote::wrappers
