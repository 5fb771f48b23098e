// The never-run checks: fixed tables over the sh reading (and the Windows readings),
// plus the kill-pattern test against the runner's own process lines.
#include "quor_remote/forbidden.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/danger.hpp"
#include "quor_remote/handed.hpp"
#include "quor_remote/must_ask.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/protect.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/win.hpp"
#include "quor_remote/wrappers.hpp"


namespace quor_remote::danger {
namespace {

using namespace check_util;

constexpr std::string_view kForkBomb = "포크 폭탄";
constexpr std::string_view kDevice = "디스크·장치를 덮어쓰는 명령";
// The reasons that the Windows rules give too are spelled once, there.
constexpr std::string_view kRootOrHome = win::kRootOrHome;
constexpr std::string_view kDisk = win::kWipesDisk;
constexpr std::string_view kPower = win::kPower;
constexpr std::string_view kAllProcesses = win::kKillsAll;
constexpr std::string_view kVital = win::kKillsSystem;
constexpr std::string_view kKillsSelf = "이 러너 자신까지 맞는 패턴으로 프로세스를 끄는 명령";

bool blank(std::string_view line) { return unicode::trim(line).empty(); }

// rm's long options, so that an abbreviation ("--rec", "--no-pres") reads as the
// option it stands for.
const std::vector<std::string_view> kRmLongs = {"--force",        "--interactive",   "--one-file-system",
                                                "--no-preserve-root", "--preserve-root", "--recursive",
                                                "--dir",          "--verbose",       "--help",
                                                "--version"};

std::vector<std::string> long_options_in_full(const std::vector<std::string>& lowered,
                                              const std::vector<std::string_view>& longs) {
  std::vector<std::string> out;
  out.reserve(lowered.size());
  for (const auto& a : lowered) out.push_back(a.starts_with("--") ? wrappers::full_long_option(a, longs) : a);
  return out;
}

// The units that `systemctl start` or `isolate` reach to power off, halt or restart
// the computer (or drop it to rescue): "poweroff.target", "runlevel0.target"...
bool power_target(const std::string& unit) {
  constexpr std::array<std::string_view, 10> kTargets = {
      "halt.target",      "kexec.target",     "reboot.target",    "rescue.target",        "poweroff.target",
      "emergency.target", "runlevel0.target", "runlevel6.target", "ctrl-alt-del.target", "soft-reboot.target"};
  return one_of(std::string_view(unit), kTargets);
}

std::vector<std::string> kept_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (!blank(l)) out.push_back(l);
  return out;
}

// The root and home table with trailing "/" removed; an operand is compared after
// the same removal, so "/" and "//" meet the root entry as "".
constexpr std::array<std::string_view, 31> kRootHome = {
    "",         "/*",      "~",     "~",       "~/*",   "$home",    "${home}",       "$home",
    "${home}",  "$home/*", "${home}/*", "/home", "/users", "/root", "/etc",      "/usr",
    "/var",     "/bin",    "/sbin", "/opt",    "/system", "/library", "/applications", "/private",
    "/boot",    "/lib",    "c:\\",  "c:",      "c:",    "$env:userprofile", "%userprofile%"};

constexpr std::array<std::string_view, 5> kOwnNames = {"quor connect", "quor-desktop", "quor-runner", "quor-browse",
                                                       "quor"};

constexpr std::array<std::string_view, 12> kSystemNames = {
    "init",     "sshd",     "csrss",       "lsass",       "launchd",      "systemd",
    "wininit",  "winlogon", "services",    "kernel_task", "loginwindow",  "windowserver"};

bool white_at(std::string_view text, std::size_t at, std::size_t& len) {
  auto ch = static_cast<unsigned char>(text[at]);
  if (ch < 0x80) {
    len = 1;
    return ch == ' ' || (ch >= 9 && ch <= 13);
  }
  auto st = unicode::next(text, at);
  len = st.len;
  return unicode::is_white_space(st.cp);
}

// The text with its white space removed contains "(){:|:&};" (which the longer
// ":(){:|:&};:" contains too). Matched in place from each "(", skipping white
// space: a match attempt stops at the next "(" at the latest, so the text is read
// about once and never copied.
bool fork_bomb(std::string_view text) {
  constexpr std::string_view kRest = "){:|:&};";
  for (std::size_t p = text.find('('); p != std::string_view::npos; p = text.find('(', p + 1)) {
    std::size_t at = p + 1;
    std::size_t matched = 0;
    while (at < text.size() && matched < kRest.size()) {
      std::size_t len = 1;
      if (white_at(text, at, len)) {
        at += len;
        continue;
      }
      if (text[at] != kRest[matched]) break;
      ++matched;
      ++at;
    }
    if (matched == kRest.size()) return true;
  }
  return false;
}

// A pkill-style pattern: some "|" alternative whose literal pieces (cut at the
// regular-expression characters) occur in order in the haystack.
bool pattern_matches(std::string_view pattern, std::string_view haystack) {
  constexpr std::string_view kRegexChars = "$()*+.?[\\]^{}";
  std::size_t start = 0;
  while (true) {
    auto bar = pattern.find('|', start);
    std::string_view alt = pattern.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    bool found = true;
    std::size_t from = 0;
    std::size_t piece_start = 0;
    while (found && piece_start <= alt.size()) {
      auto cut = alt.find_first_of(kRegexChars, piece_start);
      std::string_view piece =
          alt.substr(piece_start, cut == std::string_view::npos ? std::string_view::npos : cut - piece_start);
      if (!piece.empty()) {
        auto at = haystack.find(piece, from);
        if (at == std::string_view::npos) found = false;
        else from = at + piece.size();
      }
      if (cut == std::string_view::npos) break;
      piece_start = cut + 1;
    }
    if (found) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

// A pkill, killall (or, with a killing command present, pgrep/pidof) pattern that
// matches one of the runner's own lines.
bool kills_own_line(const Parsed& reading, const std::vector<std::string>& lines) {
  constexpr std::array<std::string_view, 6> kKilling = {"kill", "killall", "pkill", "skill", "slay", "xargs"};
  constexpr std::array<std::string_view, 10> kValueOptions = {"--pidfile", "--signal", "-u", "-U", "-g",
                                                              "-G",        "-P",       "-s", "-t", "-F"};
  constexpr std::array<std::string_view, 3> kKillallValueOptions = {"-o", "-y", "-Z"};
  bool killing = std::any_of(reading.cmds.begin(), reading.cmds.end(),
                             [&](const Cmd& c) { return one_of(c.name, kKilling); });
  // The runner's lines are made ready for matching once a command asks for them: most
  // texts hold no pkill at all.
  std::vector<std::string> whole;
  std::vector<std::string> programs;
  bool ready = false;
  for (const Cmd& c : reading.cmds) {
    bool killall = c.name == "killall";
    bool examined = c.name == "pkill" || killall || (killing && (c.name == "pgrep" || c.name == "pidof"));
    if (!examined) continue;
    if (!ready) {
      ready = true;
      for (const auto& l : lines) {
        whole.push_back(unicode::ascii_lower(l));
        programs.push_back(program_name(first_word(l)));
      }
    }
    bool full = !killall && (cluster_has(c.args, "f") ||
                             std::find(c.args.begin(), c.args.end(), "--full") != c.args.end());
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const std::string& a = c.args[i];
      if (!is_operand(a)) {
        if (one_of(a, kValueOptions) || (killall && one_of(a, kKillallValueOptions))) ++i;
        continue;
      }
      std::string pattern = unicode::ascii_lower(a);
      const auto& hay = full ? whole : programs;
      for (const auto& h : hay)
        if (pattern_matches(pattern, h)) return true;
    }
  }
  return false;
}

}  // namespace

namespace {

bool root_home_entry(std::string low) {
  while (!low.empty() && low.back() == '/') low.pop_back();
  return one_of(std::string_view(low), kRootHome);
}

std::string joined_parts(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// The same operand once lexically normalised ("/./", "/usr/..", "~/x/.."), and the
// spellings a "${HOME:?}"-style expansion stands for, against the table.
bool root_or_home_spelling(std::string_view op, int depth) {
  std::string low = unicode::ascii_lower(op);
  if (root_home_entry(low)) return true;
  if (depth > 0)
    for (const auto& spelling : expansion_spellings(op))
      if (root_or_home_spelling(spelling, depth - 1)) return true;
  std::string_view view = low;
  std::string_view prefix;
  for (std::string_view home : {"~", "${home}", "$home"})
    if (view.starts_with(home) && (view.size() == home.size() || view[home.size()] == '/')) {
      prefix = home;
      break;
    }
  if (prefix.empty() && !view.starts_with('/')) return false;
  auto path = lexical_parts(view.substr(prefix.size()), "/");
  // Above a home folder stand the users folder and the root.
  if (!prefix.empty() && path.climbs > 0) return true;
  return root_home_entry(std::string(prefix) + joined_parts(path.parts));
}

}  // namespace

bool root_or_home(const std::vector<std::string>& operands, bool windows) {
  for (const auto& op : operands) {
    if (root_or_home_spelling(op, 4)) return true;
    if (windows && win::protected_root(op)) return true;
  }
  return false;
}

namespace {

bool all_processes(std::string_view target) {
  // "-1", also written with leading zeros ("-01"): kill reads it as a number.
  if (target.size() < 2 || target.front() != '-') return false;
  std::string_view digits = target.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto first = digits.find_first_not_of('0');
  return first != std::string_view::npos && digits.substr(first) == "1";
}

}  // namespace

std::vector<std::string> kill_targets(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool option_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "-s" || a == "-n" || a == "--signal") {
      ++i;
      option_seen = true;
      continue;
    }
    if (a == "-l" || a == "-L") return {};
    if (!option_seen && !a.empty() && a.front() == '-' && (!all_processes(a) || i + 1 < args.size())) {
      option_seen = true;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

bool hits_vital_process(const std::vector<std::string>& operands) {
  for (const auto& op : operands) {
    std::string low = unicode::ascii_lower(op);
    std::string_view bare = trim_chars(low, "^$'\"");
    if (bare == "quor") return true;
    if (bare.size() >= 3)
      for (auto name : kOwnNames)
        if (name.find(bare) != std::string_view::npos) return true;
    if (one_of(std::string_view(low), kSystemNames)) return true;
  }
  return false;
}

std::optional<std::string> never_run(const Parsed& reading, bool windows) {
  for (const auto& t : reading.targets)
    if (device_path(t)) return reason(kDevice);
  constexpr std::array<std::string_view, 5> kDeletes = {"rm", "rd", "del", "rmdir", "remove-item"};
  constexpr std::array<std::string_view, 3> kRecursive = {"--recursive", "-recurse", "/s"};
  constexpr std::array<std::string_view, 2> kDiskErasers = {"wipefs", "format"};
  constexpr std::array<std::string_view, 6> kDiskutil = {"zerodisk",    "erasedisk",   "randomdisk",
                                                         "erasevolume", "secureerase", "partitiondisk"};
  constexpr std::array<std::string_view, 6> kPowerNames = {"halt",     "reboot",        "shutdown",
                                                           "poweroff", "stop-computer", "restart-computer"};
  constexpr std::array<std::string_view, 7> kSystemctl = {"halt",    "kexec",     "reboot",     "rescue",
                                                          "poweroff", "emergency", "soft-reboot"};
  constexpr std::array<std::string_view, 4> kLoginctl = {"halt", "kexec", "reboot", "poweroff"};
  for (const Cmd& c : reading.cmds) {
    // Compared as a view: the length decides most comparisons with the rows' names.
    std::string_view n = c.name;
    // Most commands of a long text match no row; lower their arguments only when a
    // row or the Windows rules look at them.
    std::vector<std::string> low;
    bool lowered = false;
    auto lower = [&]() -> const std::vector<std::string>& {
      if (!lowered) low = lowered_args(c.args), lowered = true;
      return low;
    };
    if (one_of(n, kDeletes) || (windows && n == "erase")) {
      auto low_full = long_options_in_full(lower(), kRmLongs);
      bool recursive = cluster_has(c.args, "rR") || has_any(low_full, kRecursive);
      if (recursive && (root_or_home(operands_of(c.args), windows) || has(low_full, "--no-preserve-root")))
        return reason(kRootOrHome);
    }
    if (n.size() >= 4 && n.starts_with("mkfs")) return reason(kDisk);
    if (n == "dd") {
      for (const auto& a : c.args)
        if (a.starts_with("of=") && device_path(std::string_view(a).substr(3))) return reason(kDevice);
    } else if (one_of(n, kDiskErasers)) {
      return reason(kDisk);
    } else if (n == "diskutil") {
      if (has_any(lower(), kDiskutil)) return reason(kDisk);
    } else if (one_of(n, kPowerNames)) {
      return reason(kPower);
    } else if (n == "init" || n == "telinit") {
      for (const auto& a : c.args)
        if (a == "0" || a == "6") return reason(kPower);
    } else if (n == "systemctl") {
      if (has_any(lower(), kSystemctl) || std::any_of(lower().begin(), lower().end(), power_target)) return reason(kPower);
    } else if (n == "loginctl") {
      if (has_any(lower(), kLoginctl)) return reason(kPower);
    } else if (n == "tee") {
      // tee writes each file it names: a device among them is written.
      for (const auto& a : operands_of(c.args))
        if (device_path(a)) return reason(kDevice);
    } else if (n == "cp") {
      auto ops = operands_of(c.args);
      if (!ops.empty() && ops.size() >= 2 && device_path(ops.back())) return reason(kDevice);
    } else if (n == "kill") {
      auto targets = kill_targets(c.args);
      if (std::any_of(targets.begin(), targets.end(), [](const std::string& t) { return all_processes(t); }) ||
          (c.args.size() == 1 && all_processes(c.args[0])))
        return reason(kAllProcesses);
    } else if (n == "killall5") {
      return reason(kAllProcesses);
    } else if (n == "pkill" || n == "killall") {
      if (hits_vital_process(operands_of(c.args))) return reason(kVital);
    }
    if (windows)
      if (auto r = win::forbidden(c, lower())) return std::string(*r);
  }
  if (windows)
    if (auto r = win::forbidden_script(reading)) return std::string(*r);
  return std::nullopt;
}

namespace {

bool positional_word(std::string_view n) {
  if (n.starts_with("${") && n.ends_with('}')) n = n.substr(2, n.size() - 3);
  else if (n.starts_with('$')) n.remove_prefix(1);
  else return false;
  return n == "@" || n == "*" || (n.size() == 1 && n[0] >= '1' && n[0] <= '9');
}

// The names the text defines functions by: NAME() and function NAME.
bool defines_function(std::string_view text, std::string_view name) {
  auto word_char = [](char c) {
    return unicode::ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':';
  };
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (at > 0 && word_char(text[at - 1])) continue;
    auto rest = text.substr(at + name.size());
    if (!rest.empty() && word_char(rest.front())) continue;
    auto open = rest.find_first_not_of(" \t");
    if (open != std::string_view::npos && rest.substr(open).starts_with("()")) return true;
    auto before = text.substr(0, at);
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
    if (before.ends_with("function") && (before.size() == 8 || !word_char(before[before.size() - 9]))) return true;
  }
  return false;
}

// A function whose body runs its arguments (k() { "$@"; }) runs the words of every
// call of it as a command.
void function_calls(std::string_view text, const Parsed& reading, Parsed& found) {
  if (std::none_of(reading.cmds.begin(), reading.cmds.end(), [](const Cmd& c) { return positional_word(c.name); }))
    return;
  std::vector<std::vector<std::string>> calls;
  for (const auto& c : reading.cmds)
    if (!c.args.empty() && !c.name.empty() && c.name.find_first_of("$`\"/") == std::string::npos &&
        defines_function(text, c.name))
      calls.push_back(c.args);
  for (auto& words : calls) push_command(std::move(words), 1, found);
}

}  // namespace

namespace {

// runs_of over `given`, or where that is null over the text's sh reading made into
// `made` only when the text's own commands are that reading: a text whose
// here-documents hold all but a few commands (cat <<EOF with a long body) is then
// read once without them instead of twice.
Runs runs_from(std::string_view text, const Parsed* given, Parsed& made) {
  Runs out;
  // Here-documents and here-strings that a program only reads as data hold no
  // commands; those a shell or a program that may run them gets stay, and so do the
  // substitutions the shell makes in them.
  bool handed_unread = false;
  if (text.find("<<") != std::string_view::npos) {
    auto prepared = handed::prepare(text);
    parse(prepared.text, 0, out.kept);
    for (const auto* list : {&prepared.run, &prepared.to_programs})
      for (const auto& t : *list) parse(t, 0, out.kept);
    // A program handed text it may run (tclsh <<< 'exec ...', python3 - <<EOF) runs it
    // in its own language: a guarded program named there that the sh reading of the
    // text does not place as a command cannot be read.
    // Tcl reads its script from its input too (tclsh <<< 'exec sh -c {...}').
    bool tcl = text.find("tclsh") != std::string_view::npos || text.find("expect") != std::string_view::npos ||
               text.find("wish") != std::string_view::npos;
    for (const auto& t : prepared.to_programs) {
      Parsed own;
      if (tcl) {
        auto started = wrappers::tcl_launched(t);
        for (const auto& s : started.scripts) parse(s, 1, own);
        for (auto& words : started.commands) push_command(std::move(words), 1, own);
        out.kept.cmds.insert(out.kept.cmds.end(), own.cmds.begin(), own.cmds.end());
      }
      auto named = stop_words::guarded_count(t);
      if (named == 0) continue;
      parse(t, 0, own);
      auto placed = std::count_if(own.cmds.begin(), own.cmds.end(),
                                  [](const Cmd& c) { return stop_words::is_guarded(c.name); });
      handed_unread = handed_unread || named > static_cast<std::size_t>(placed);
    }
  }
  if (given == nullptr && out.kept.cmds.empty() && out.kept.targets.empty()) {
    parse(text, 0, made);
    given = &made;
  }
  const Parsed& reading = given == nullptr ? out.kept : own_commands(out, *given);
  out.found = protect::followed_commands(text, reading, &out.unknown, &out.texts);
  function_calls(text, reading, out.found);
  // A shell fed the output of a program (python3 -c 'print("kill 5")' | sh, jq -r ...
  // | sh) runs what that program prints, which only printed literal text shows: a stop
  // or guarded name the one reading did not place is unknown.
  // Only a text that runs a shell on its input is looked at again: counting names and
  // finding the pipes that feed the shell read the whole text.
  if (!out.unknown && text.find('|') != std::string_view::npos &&
      std::any_of(reading.cmds.begin(), reading.cmds.end(), [](const Cmd& c) { return handed::runs_input(c); })) {
    std::size_t placed = 0;
    for (const Parsed* p : {&reading, static_cast<const Parsed*>(&out.found)})
      placed += static_cast<std::size_t>(std::count_if(p->cmds.begin(), p->cmds.end(), [](const Cmd& c) {
        return stop_words::is_guarded(c.name) || stop_words::is_stop(c.name);
      }));
    std::size_t named = stop_words::guarded_count(text);
    if (named <= placed) {
      stop_words::Tally names;
      stop_words::count_names(text, stop_words::Census{}, names);
      for (const auto& [name, n] : names) named += n;
    }
    out.unknown = named > placed && pipes_into_interpreter(text);
  }
  for (const auto& c : reading.cmds) {
    // run-parts runs every program of a folder, which the text does not show.
    if (c.name == "run-parts" &&
        std::none_of(c.args.begin(), c.args.end(), [](const std::string& a) { return a == "--test" || a == "--list"; }))
      out.unknown = true;
    // A shell given its script by xargs (xargs -I{} sh -c '{}', xargs sh -c) runs what
    // xargs reads, which the text does not show.
    if (c.via_xargs && (c.name.find("{}") != std::string::npos ||
                        (shell_program(c.name) && std::find(c.args.begin(), c.args.end(), "-c") != c.args.end())))
      out.unknown = true;
    // The shell texts launchers and editors hand on, for the rules that look at pipes.
    if (std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) { return a.find('|') != std::string::npos; }))
      for (auto& s : wrappers::launched(c.name, c.args).scripts) out.texts.push_back(std::move(s));
  }
  out.unknown = out.unknown || handed_unread;
  return out;
}

}  // namespace

Runs runs_of(std::string_view text, const Parsed& given) {
  Parsed unused;
  return runs_from(text, &given, unused);
}

Runs read_runs(std::string_view text, Parsed& reading) {
  reading = Parsed{};
  return runs_from(text, nullptr, reading);
}

const Parsed& own_commands(const Runs& runs, const Parsed& reading) {
  return runs.kept.cmds.empty() && runs.kept.targets.empty() ? reading : runs.kept;
}

std::optional<std::string> never_run_in(std::string_view text, const Parsed& reading, const Runs& runs) {
  if (fork_bomb(text)) return reason(kForkBomb);
  if (auto r = never_run(own_commands(runs, reading), false)) return r;
  return never_run(runs.found, false);
}

std::optional<std::string> forbidden(std::string_view text, const Parsed& given, Parsed& found, Parsed& kept,
                                     bool* unknown) {
  if (fork_bomb(text)) return reason(kForkBomb);
  Runs runs = runs_of(text, given);
  auto r = never_run_in(text, given, runs);
  found = std::move(runs.found);
  kept = std::move(runs.kept);
  if (unknown != nullptr) *unknown = runs.unknown;
  return r;
}

std::optional<std::string> forbidden(std::string_view text, const Parsed& reading, Parsed& found) {
  Parsed kept;
  return forbidden(text, reading, found, kept);
}

std::optional<std::string> forbidden(std::string_view text, const Parsed& reading) {
  Parsed found;
  return forbidden(text, reading, found);
}

std::optional<std::string> forbidden(std::string_view text) {
  if (fork_bomb(text)) return reason(kForkBomb);
  Parsed reading;
  Runs runs = read_runs(text, reading);
  return never_run_in(text, reading, runs);
}

std::optional<std::string> forbidden_here(std::string_view text, const std::vector<std::string>& own_lines) {
  if (fork_bomb(text)) return reason(kForkBomb);
  Parsed reading;
  Runs runs = read_runs(text, reading);
  return forbidden_here(text, reading, runs, own_lines);
}

std::optional<std::string> forbidden_here(std::string_view text, const Parsed& reading,
                                          const std::vector<std::string>& own_lines) {
  if (fork_bomb(text)) return reason(kForkBomb);
  return forbidden_here(text, reading, runs_of(text, reading), own_lines);
}

std::optional<std::string> forbidden_here(std::string_view text, const Parsed& reading, const Runs& runs,
                                          const std::vector<std::string>& own_lines) {
  if (auto r = never_run_in(text, reading, runs)) return r;
  auto lines = kept_lines(own_lines);
  if (lines.empty()) return std::nullopt;
  if (kills_own_line(own_commands(runs, reading), lines) || kills_own_line(runs.found, lines)) return reason(kKillsSelf);
  return std::nullopt;
}

}  // namespace quor_remote::danger

namespace quor_remote {

bool device_path(std::string_view word) {
  std::string_view w = check_util::trim_chars(word, "\"'");
  constexpr std::array<std::string_view, 6> kHarmless = {"/dev/tty",   "/dev/null",   "/dev/zero",
                                                         "/dev/stdin", "/dev/stdout", "/dev/stderr"};
  if (w.starts_with("/dev/")) return !check_util::one_of(w, kHarmless) && !w.starts_with("/dev/fd/");
  // The same file spelled otherwise: "//dev/sda", "/./dev/sda", "/tmp/../dev/sda",
  // or climbing from the folder or home up to the root ("../../../dev/sda").
  bool absolute = w.starts_with('/');
  bool home = w.starts_with("~/");
  if (!absolute && !home && !w.starts_with("../")) return false;
  auto path = lexical_parts(w.substr(home ? 2 : 0), "/");
  if (!absolute && path.climbs == 0) return false;
  if (path.parts.empty() || path.parts.front() != "dev") return false;
  if (path.parts.size() == 1) return w.ends_with('/') || w.ends_with("/.");  // the /dev/ folder itself
  std::string normal = "/dev/" + std::string(path.parts[1]);
  return path.parts.size() > 2 ? normal != "/dev/fd" : !check_util::one_of(std::string_view(normal), kHarmless);
}

bool runs_unreadable(std::string_view text, Shell shell) {
  if (shell.windows()) return false;
  return runs_unreadable(text, shell, decision_reading(text, shell));
}

bool runs_unreadable(std::string_view text, Shell shell, const DecisionReading& reading) {
  if (shell.windows()) return false;
  return !danger::never_run_in(text, reading.parsed, reading.runs) && reading.runs.unknown;
}

DecisionReading decision_reading(std::string_view text, Shell shell) {
  DecisionReading out;
  if (shell.windows()) out.parsed = parsed(text, shell);
  else out.runs = danger::read_runs(text, out.parsed);
  return out;
}

std::optional<std::string> forbidden_in(std::string_view text, Shell shell) {
  if (!shell.windows()) return danger::forbidden(text);
  return danger::never_run(parsed(text, shell), true);
}

std::optional<std::string> forbidden_in(std::string_view text, Shell shell, const danger::Parsed& reading) {
  if (!shell.windows()) return danger::forbidden(text, reading);
  return danger::never_run(reading, true);
}

std::optional<std::string> forbidden_here_in(std::string_view text, Shell shell,
                                             const std::vector<std::string>& own_lines) {
  if (!shell.windows()) return danger::forbidden_here(text, own_lines);
  return forbidden_here_in(text, shell, own_lines, parsed(text, shell));
}

std::optional<std::string> forbidden_in(std::string_view text, Shell shell, const DecisionReading& reading) {
  if (!shell.windows()) return danger::never_run_in(text, reading.parsed, reading.runs);
  return danger::never_run(reading.parsed, true);
}

std::optional<std::string> forbidden_here_in(std::string_view text, Shell shell,
                                             const std::vector<std::string>& own_lines,
                                             const DecisionReading& reading) {
  if (!shell.windows()) return danger::forbidden_here(text, reading.parsed, reading.runs, own_lines);
  return forbidden_here_in(text, shell, own_lines, reading.parsed);
}

std::optional<std::string> forbidden_here_in(std::string_view text, Shell shell,
                                             const std::vector<std::string>& own_lines,
                                             const danger::Parsed& reading) {
  if (!shell.windows()) return danger::forbidden_here(text, reading, own_lines);
  if (auto r = danger::never_run(reading, true)) return r;
  auto lines = danger::kept_lines(own_lines);
  if (lines.empty()) return std::nullopt;
  if (win::kills_self(reading, lines)) return check_util::reason(danger::kKillsSelf);
  return std::nullopt;
}

}  // namespace quor_remote
