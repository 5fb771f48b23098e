// The must-ask checks: the never-run check first, then the whole-text tests
// (download-and-run, piping into an interpreter), then per-command rows that end
// with the Windows rules and the external-effect table.
#include "quor_remote/must_ask.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/danger.hpp"
#include "quor_remote/effects.hpp"
#include "quor_remote/forbidden.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/protect.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/win.hpp"
#include "quor_remote/wrappers.hpp"


namespace quor_remote::danger {
namespace {

constexpr std::string_view kDownloadRun = "내려받아 바로 실행하는 명령";
// The reasons that the Windows rules give too are spelled once, there.
constexpr std::string_view kAgentFile = win::kAgentFile;
constexpr std::string_view kUnknownContent = win::kUnseen;
constexpr std::string_view kStopsService = win::kStopsService;
constexpr std::string_view kDeletesOutside = win::kDeletesOutside;
constexpr std::string_view kDeletesFolder = "폴더 안 전체를 지우는 명령";
constexpr std::string_view kKillsByName = "이름·패턴으로 프로세스를 끄는 명령";

using namespace check_util;

// AGENTS.md or CLAUDE.md by its last component, quotes trimmed; with `windows` also
// by the Windows file-name rules.
bool agent_file_word(std::string_view word, bool windows) {
  std::string name = program_name(trim_chars(word, "\"'"));
  if (name == "agents.md" || name == "claude.md") return true;
  if (windows && win::agent_file(word)) return true;
  return false;
}

// A lowered copy of the arguments with every GNU long option spelled in full.
std::vector<std::string> in_full(const std::vector<std::string>& low, const std::vector<std::string_view>& longs) {
  std::vector<std::string> out;
  out.reserve(low.size());
  for (const auto& a : low) out.push_back(a.starts_with("--") ? wrappers::full_long_option(a, longs) : a);
  return out;
}

const std::vector<std::string_view> kRmLongs = {"--force",   "--interactive", "--one-file-system", "--no-preserve-root",
                                                "--preserve-root", "--recursive", "--dir", "--verbose", "--help",
                                                "--version"};
const std::vector<std::string_view> kSedLongs = {
    "--in-place",    "--null-data", "--zero-terminated", "--regexp-extended", "--expression", "--file",
    "--line-length", "--quiet",     "--silent",          "--separate",        "--sandbox",    "--debug",
    "--posix",       "--follow-symlinks", "--unbuffered", "--binary", "--help", "--version"};
// cp, mv, ln and install: the option that names the folder every operand goes into.
const std::vector<std::string_view> kCopyLongs = {
    "--target-directory", "--no-target-directory", "--archive", "--attributes-only", "--backup", "--copy-contents",
    "--dereference", "--force", "--interactive", "--link", "--no-clobber", "--no-dereference", "--preserve",
    "--no-preserve", "--parents", "--recursive", "--reflink", "--remove-destination", "--sparse",
    "--strip-trailing-slashes", "--symbolic-link", "--suffix", "--update", "--verbose", "--one-file-system",
    "--context", "--debug", "--exchange", "--keep-directory-symlink", "--logical", "--physical", "--relative",
    "--compare", "--directory", "--group", "--mode", "--owner", "--preserve-timestamps", "--strip",
    "--strip-program", "--preserve-context", "--help", "--version"};

// The delete rule; final for its names.
std::optional<std::string> delete_reason(const Cmd& c, const std::vector<std::string>& lowered, bool windows) {
  auto low = in_full(lowered, kRmLongs);
  bool forced = cluster_has(c.args, "rRf") || has_any(low, {"--recursive", "--force", "-recurse", "-force"});
  auto ops = operands_of(c.args);
  if (std::any_of(ops.begin(), ops.end(), [](const std::string& o) { return outside_path_word(o); }))
    return reason(kDeletesOutside);
  constexpr std::array<std::string_view, 6> kWhole = {"./*", "./", ".*", "..", ".", "*"};
  if (forced && std::any_of(ops.begin(), ops.end(), [&](const std::string& o) { return one_of(o, kWhole); }))
    return reason(kDeletesFolder);
  if (std::any_of(ops.begin(), ops.end(), [&](const std::string& o) { return agent_file_word(o, windows); }))
    return reason(kAgentFile);
  return std::nullopt;
}

bool in_place_edit(const std::vector<std::string>& args, const std::vector<std::string>& lowered) {
  auto low = in_full(lowered, kSedLongs);
  return cluster_has(args, "i") || std::any_of(low.begin(), low.end(), [](const std::string& a) {
           return a.size() >= 10 && a.starts_with("--in-place");
         });
}

// cp, mv, ln, install: the files they write. With a target folder (-t DIR,
// --target-directory=DIR, abbreviated or glued) every operand is copied into it
// under its own name; without one the last operand is written, and when it is a
// folder ("." or a name ending in "/") the sources keep their names in it.
bool copies_onto_agent_file(const Cmd& c, const std::vector<std::string>& lowered) {
  auto low = in_full(lowered, kCopyLongs);
  bool into_folder = false;
  std::vector<std::string> ops;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& a = low[i];
    if (a == "--target-directory" || a.starts_with("--target-directory=")) {
      into_folder = true;
      if (a == "--target-directory") ++i;
    } else if (is_cluster(a) && a.find('t') != std::string::npos) {
      into_folder = true;
      if (a.back() == 't') ++i;  // the folder is the next word
    } else if (is_operand(c.args[i])) {
      ops.push_back(c.args[i]);
    }
  }
  if (into_folder) return names_agent_file(ops, 0, false);
  if (ops.size() >= 2) {
    const std::string& dest = ops.back();
    if (dest == "." || dest == ".." || dest.ends_with('/') || dest.ends_with('\\')) return names_agent_file(ops, 0, false);
  }
  return names_agent_file(ops, 1, false);
}

// Any program's own output file (--output=FILE, --output FILE, abbreviated
// --output-document of wget, -o FILE of sort and curl, -O of wget, of= of dd,
// PowerShell's -OutFile) that names an agent instruction file.
bool writes_agent_file_by_option(const Cmd& c, const std::vector<std::string>& low, bool windows) {
  constexpr std::array<std::string_view, 4> kOutputs = {"--output", "--output-document", "--output-file", "--outfile"};
  const bool short_o = c.name == "sort" || c.name == "curl";
  const bool short_capital_o = c.name == "wget";
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& a = low[i];
    const std::string* next = i + 1 < c.args.size() ? &c.args[i + 1] : nullptr;
    std::string_view value;
    bool has_value = false;
    auto eq = a.find('=');
    std::string_view key = std::string_view(a).substr(0, eq);
    bool output_key = (key.starts_with("--out") && std::any_of(kOutputs.begin(), kOutputs.end(),
                                                               [&](std::string_view o) { return o.starts_with(key); })) ||
                      key == "-outfile";
    if (output_key && eq != std::string::npos) {
      value = std::string_view(c.args[i]).substr(eq + 1);
      has_value = true;
    } else if (output_key && next) {
      value = *next;
      has_value = true;
    } else if (c.name == "dd" && a.starts_with("of=")) {
      value = std::string_view(c.args[i]).substr(3);
      has_value = true;
    } else if ((short_o && c.args[i].starts_with("-o")) || (short_capital_o && c.args[i].starts_with("-O"))) {
      if (c.args[i].size() > 2) value = std::string_view(c.args[i]).substr(2);
      else if (next) value = *next;
      has_value = true;
    }
    if (has_value && agent_file_word(value, windows)) return true;
  }
  return false;
}

// Every name that own_row() has a row for.
constexpr std::array<std::string_view, 33> kOwnRowNames = {
    "rm",      "rd",      "del",     "rmdir",        "erase",    "shred",     "unlink",       "remove-item",
    "slay",    "pkill",   "skill",   "killall",      "kill",     "taskkill",  "stop-process", "iex",
    "eval",    "invoke-expression", "stop-service", "sc", "brew", "service",  "systemctl",    "launchctl",
    "cp",      "mv",      "ln",      "move-item",    "install",  "copy-item", "tee",
    "sed",     "perl"};

// The rows of the command's name: a final row answers (with a reason or nothing);
// a non-final row answers only when its condition holds.
struct RowAnswer {
  bool final = false;
  std::optional<std::string> reason;
};

RowAnswer own_row(const Cmd& c, const std::vector<std::string>& low, bool windows) {
  const std::string& n = c.name;
  constexpr std::array<std::string_view, 8> kDeletes = {"rm",    "rd",    "del",    "rmdir",
                                                        "erase", "shred", "unlink", "remove-item"};
  constexpr std::array<std::string_view, 4> kNameKillers = {"slay", "pkill", "skill", "killall"};
  constexpr std::array<std::string_view, 3> kEval = {"iex", "eval", "invoke-expression"};
  auto final_answer = [](std::optional<std::string> r) { return RowAnswer{true, std::move(r)}; };
  auto when = [](bool cond, std::string_view text) {
    return cond ? RowAnswer{true, std::string(text)} : RowAnswer{};
  };
  if (one_of(n, kDeletes)) return final_answer(delete_reason(c, low, windows));
  if (one_of(n, kNameKillers)) {
    // Asked for its help, version or signal list it stops nothing.
    for (const auto& a : c.args) {
      if (a == "--") break;
      if (a == "--help" || a == "--version" || a == "-V" || (n == "killall" && (a == "-l" || a == "--list")))
        return final_answer(std::nullopt);
    }
    return final_answer(reason(kKillsByName));
  }
  if (n == "kill")
    return final_answer(c.via_xargs || kills_by_name(kill_targets(c.args)) ? reason(kKillsByName) : std::nullopt);
  if (n == "taskkill" || n == "stop-process") {
    bool pids = stops_by_pid(low);
    if (!pids && windows) pids = win::pids_only(low);
    return final_answer(pids ? std::nullopt : reason(kKillsByName));
  }
  if (one_of(n, kEval)) return final_answer(reason(kUnknownContent));
  if (n == "stop-service") return final_answer(reason(kStopsService));
  if (n == "sc") return when(has_any(low, {"stop", "delete"}), kStopsService);
  if (n == "brew") return when(has(low, "stop"), kStopsService);
  if (n == "service") return when(has_any(low, {"stop", "restart"}), kStopsService);
  if (n == "systemctl") return when(has_any(low, {"disable", "restart", "stop", "mask", "kill"}), kStopsService);
  if (n == "launchctl")
    return when(has_any(low, {"kill", "stop", "bootout", "disable", "unload", "remove"}), kStopsService);
  if (n == "cp" || n == "mv" || n == "ln" || n == "install") return when(copies_onto_agent_file(c, low), kAgentFile);
  if (n == "move-item" || n == "copy-item" || (windows && (n == "copy" || n == "move" || n == "xcopy")))
    return when(names_agent_file(operands_of(c.args), 1, windows), kAgentFile);
  if (windows && (n == "ren" || n == "rename"))
    return when(names_agent_file(operands_of(c.args), 1, windows), kAgentFile);
  if (n == "tee") return when(names_agent_file(operands_of(c.args), 0, windows), kAgentFile);
  if (n == "sed" || n == "perl")
    return when(in_place_edit(c.args, low) && names_agent_file(operands_of(c.args), 0, false), kAgentFile);
  return {};
}

}  // namespace

bool pid_list(std::string_view text) {
  if (text.empty() || text == "0") return false;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool stops_by_pid(const std::vector<std::string>& lowered) {
  constexpr std::array<std::string_view, 6> kIgnorable = {"-f", "/f", "/t", "-force", "-passthru", "-confirm:$false"};
  std::size_t lists = 0;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const std::string& a = lowered[i];
    if (one_of(a, kIgnorable)) continue;
    if (a == "-id" || a == "/pid" || a == "-pid") {
      if (i + 1 >= lowered.size() || !pid_list(lowered[i + 1])) return false;
      ++i;
      ++lists;
    } else if (a.starts_with("-id:")) {
      if (!pid_list(std::string_view(a).substr(4))) return false;
      ++lists;
    } else {
      return false;
    }
  }
  return lists > 0;
}

bool kills_by_name(const std::vector<std::string>& targets) {
  return std::any_of(targets.begin(), targets.end(), [](const std::string& t) {
    if (t.empty()) return true;
    bool digits = std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    // 0 is the process group, also written "00".
    if (digits) return t.find_first_not_of('0') == std::string::npos;
    return !t.starts_with('%');
  });
}

bool names_agent_file(const std::vector<std::string>& operands, std::size_t skip, bool windows) {
  for (std::size_t i = skip; i < operands.size(); ++i)
    if (agent_file_word(operands[i], windows)) return true;
  return false;
}

// Whether some argument may name an output file through an option; only then are
// the arguments of a command without a row lowered.
bool may_name_output(const Cmd& c) {
  return std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) {
    return a.starts_with("--") || a.starts_with("-o") || a.starts_with("-O") || a.starts_with("of=");
  });
}

std::optional<std::string> ask_reason(const Cmd& command, bool windows) {
  // Most commands of a long text have no row at all; their arguments are not lowered.
  if (!windows && !one_of(command.name, kOwnRowNames) && !has_external_effect_row(command.name) &&
      !may_name_output(command))
    return std::nullopt;
  std::vector<std::string> low = lowered_args(command.args);
  RowAnswer row = own_row(command, low, windows);
  if (row.final) return row.reason;
  if (writes_agent_file_by_option(command, low, windows)) return reason(kAgentFile);
  if (windows)
    if (auto r = win::must_ask(command, low)) return std::string(*r);
  return external_effect(command.name, command.args, low);
}

std::optional<std::string> must_ask(std::string_view text) {
  Parsed reading;
  Runs runs = read_runs(text, reading);
  return must_ask(text, reading, runs);
}

namespace {

// What the stops of the text name are process ids only (kill $(cat app.pid), xargs
// kill < app.pid, kill $!, pkill -F app.pid), each confirmed by the protection
// verdict: no name or pattern among them, nothing it cannot know.
bool stops_by_ids_only(std::string_view text) {
  // Ids come from a file, a loop reading one, the job just started or a pkill -F; a
  // text with none of these names none, and is not planned for it.
  bool may = false;
  for (std::string_view hint : {"cat", "<", "$!", "${!}", "-0", "-s", "-F", "--pidfile", "read"})
    may = may || text.find(hint) != std::string_view::npos;
  if (!may) return false;
  auto plan = protect::plan(text, Shell::Sh);
  if (plan.unknown) return false;
  return std::all_of(plan.targets.begin(), plan.targets.end(), [](const protect::Target& t) {
    return std::holds_alternative<protect::Target::Pid>(t.kind) ||
           std::holds_alternative<protect::Target::PidFile>(t.kind);
  });
}

}  // namespace

std::optional<std::string> must_ask(std::string_view text, const Parsed& given) {
  return must_ask(text, given, runs_of(text, given));
}

std::optional<std::string> must_ask(std::string_view text, const Parsed& given, const Runs& runs) {
  if (auto r = never_run_in(text, given, runs)) return r;
  if (pipes_into_interpreter(text) || download_then_run(text)) return reason(kDownloadRun);
  // The same in a text it runs beyond its own reading (vim -c '!curl URL | sh').
  for (const auto& t : runs.texts)
    if (pipes_into_interpreter(t) || download_then_run(t)) return reason(kDownloadRun);
  const Parsed& reading = own_commands(runs, given);
  const Parsed& found = runs.found;
  const bool unknown = runs.unknown;
  // The commands the text runs beyond its reading ask as its own do.
  const std::array<const Parsed*, 2> both = {&reading, &found};
  for (const Parsed* p : both)
    for (const auto& t : p->targets)
      if (agent_file_word(t, false)) return reason(kAgentFile);
  std::optional<bool> ids_only;
  for (const Parsed* p : both)
    for (const Cmd& c : p->cmds)
      if (auto r = ask_reason(c, false)) {
        if (*r == kKillsByName && (c.name == "kill" || c.name == "pkill")) {
          if (!ids_only) ids_only = stops_by_ids_only(text);
          if (*ids_only) continue;
        }
        return r;
      }
  if (unknown) return reason(kUnknownContent);
  return std::nullopt;
}

}  // namespace quor_remote::danger

namespace quor_remote {
namespace {

constexpr std::array<std::string_view, 11> kShells = {"sh",  "zsh",  "ksh",  "csh",  "cmd",       "bash",
                                                      "dash", "fish", "tcsh", "pwsh", "powershell"};

// Interpreters that read a program from a pipe.
constexpr std::array<std::string_view, 8> kPipeInterpreters = {"php",  "bun",  "iex",  "node",
                                                               "ruby", "perl", "deno", "invoke-expression"};

// Interpreters that run a fetched file named as an operand.
constexpr std::array<std::string_view, 13> kFileInterpreters = {"python3", "rscript", "python", "groovy", "py",
                                                                "bun",     "php",     "node",   "deno",   "ruby",
                                                                "perl",    "lua",     "java"};

bool pipe_interpreter_name(std::string_view name) {
  return check_util::one_of(name, kShells) || python_name(name) || check_util::one_of(name, kPipeInterpreters);
}

bool fed_interpreter(const Invocation& call) {
  for (const auto& a : call.args) {
    std::string low = unicode::ascii_lower(a);
    if (low == "--eval" || low == "-c" || low == "-e" || low == "-command") return false;
  }
  return pipe_interpreter_name(call.name);
}

bool separator(char ch) {
  switch (ch) {
    case '\n': case '\r': case '`': case '&': case '(': case ')': case ';': case '|':
      return true;
    default:
      return false;
  }
}

// One segment of the light program-call reading, scanned from `start` with `braces`
// levels of "${" open: where it ends (npos at the end of the text) and the levels
// open after it. The characters are those of the reading's own segmenting; all of
// them are ASCII, so a byte scan finds them in UTF-8 text.
struct Segment {
  std::size_t end;
  std::size_t braces;
};

Segment scan_segment(std::string_view text, std::size_t start, std::size_t braces) {
  for (std::size_t i = start; i < text.size(); ++i) {
    char ch = text[i];
    if (separator(ch)) return {i, braces};
    if (ch == '{') {
      if (i > start && text[i - 1] == '$') ++braces;
      else return {i, braces};
    } else if (ch == '}') {
      if (braces == 0) return {i, braces};
      --braces;
    }
  }
  return {std::string_view::npos, braces};
}

std::string_view segment_text(std::string_view text, std::size_t start, const Segment& seg) {
  return text.substr(start, seg.end == std::string_view::npos ? std::string_view::npos : seg.end - start);
}

// The program call of one segment. Braces that close levels opened before the
// segment began stand in the segment as ordinary characters; a private-use
// character takes their place so that reading the segment on its own does not cut
// it there (no name or option the rules look for contains either character).
std::optional<Invocation> segment_call(std::string_view segment, std::size_t carried) {
  std::vector<Invocation> calls;
  if (carried == 0) {
    calls = unwrapped_commands(segment);
  } else {
    std::string copy;
    std::size_t own = 0;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      char ch = segment[i];
      if (ch == '{' && i > 0 && segment[i - 1] == '$') ++own;
      if (ch == '}') {
        if (own > 0) {
          --own;
        } else {
          copy += "\uE000";
          continue;
        }
      }
      copy += ch;
    }
    calls = unwrapped_commands(copy);
  }
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

bool ascii_white(char ch) { return ch == ' ' || (ch >= 9 && ch <= 13); }

// The program word of a segment when it shows without the full reading: the first
// word, when it is plain (ASCII, no quotes, no "=", no brace closing an earlier
// level) and names no wrapper program. Otherwise nothing, and the segment is read in
// full. Most segments of long texts take this path, so it must not allocate.
std::optional<std::string_view> plain_program_word(std::string_view segment, std::size_t carried) {
  std::size_t i = 0;
  while (i < segment.size() && ascii_white(segment[i])) ++i;
  std::size_t begin = i;
  while (i < segment.size() && !ascii_white(segment[i])) {
    char ch = segment[i];
    if (static_cast<unsigned char>(ch) >= 0x80 || ch == '"' || ch == '\'' || ch == '=' || (ch == '}' && carried > 0))
      return std::nullopt;
    ++i;
  }
  if (i == begin) return std::nullopt;
  std::string_view word = segment.substr(begin, i - begin);
  auto cut = word.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? word : word.substr(cut + 1);
  // Longer than every wrapper's name (dbus-run-session).
  constexpr std::size_t kLongestWrapper = 24;
  if (last.size() <= kLongestWrapper) {
    char buf[kLongestWrapper];
    for (std::size_t k = 0; k < last.size(); ++k) buf[k] = (last[k] >= 'A' && last[k] <= 'Z') ? char(last[k] + 32) : last[k];
    if (wrappers::is_wrapper(std::string_view(buf, last.size()), true)) return std::nullopt;
  }
  return word;
}

// Walks the segments of a text as the light program-call reading cuts them.
struct SegmentWalk {
  std::string_view text;
  std::size_t at = 0;
  std::size_t braces = 0;
  bool done = false;

  // The next segment's text and the levels open at its start.
  std::optional<std::pair<std::string_view, std::size_t>> next() {
    if (done) return std::nullopt;
    Segment seg = scan_segment(text, at, braces);
    std::pair<std::string_view, std::size_t> out{segment_text(text, at, seg), braces};
    if (seg.end == std::string_view::npos) done = true;
    else at = seg.end + 1;
    braces = seg.braces;
    return out;
  }
};

bool may_download(std::string_view name) {
  return name == "wget" || name == "curl" || name == "iwr" || name == "invoke-webrequest";
}

// Launchers that read the pipe themselves and start their command with what they
// read: file names to watch (entr), arguments (xargs, parallel).
bool reads_pipe_itself(std::string_view name) { return name == "entr" || name == "xargs" || name == "parallel"; }

// Launchers that the light reading keeps as programs of their own: they start a
// command with the pipe passed on, or read it as above.
bool kept_launcher(std::string_view name) {
  return name == "sudo" || name == "doas" || name == "pkexec" || name == "xargs" || name == "parallel";
}

std::string lowered_last(std::string_view word) {
  auto cut = word.find_last_of("/\\");
  return unicode::ascii_lower(cut == std::string_view::npos ? word : word.substr(cut + 1));
}

// The pipeline stage before the "|" at `pipe` downloads: what a launcher that reads
// the pipe runs is then fetched text.
bool producer_downloads(std::string_view text, std::size_t pipe) {
  auto stage = text.substr(0, pipe);
  if (auto cut = stage.find_last_of(";&\n"); cut != std::string_view::npos) stage.remove_prefix(cut + 1);
  auto calls = unwrapped_commands(stage);
  return std::any_of(calls.begin(), calls.end(), [](const Invocation& c) { return may_download(c.name); });
}

// The program a stage starts with its launchers passed over the way the wrappers
// read them (sudo bash, xargs -I{} sh -c '{}', entr -r node app.js), and whether one
// of them reads the pipe itself; none when it starts none.
std::optional<Invocation> started_call(std::string_view stage, bool& reads_itself) {
  auto words = plain_words(stage);
  std::size_t k = 0;
  std::size_t scripts = 0;
  while (true) {
    while (k < words.size() && words[k].find('=') != std::string::npos && !words[k].starts_with('-')) ++k;
    if (k >= words.size()) return std::nullopt;
    auto name = lowered_last(words[k]);
    auto skip = wrappers::skip(name, words, k);
    if (!skip) {
      Invocation call;
      call.name = danger::program_name(words[k]);
      call.word = words[k];
      call.args.assign(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end());
      return call;
    }
    // parallel --pipe hands the pipe on to its jobs in blocks.
    auto options_end = std::max(k + 1, std::min(skip->next, words.size()));
    bool hands_on = name == "parallel" &&
                    std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                words.begin() + static_cast<std::ptrdiff_t>(options_end),
                                [](const std::string& w) { return w == "--pipe" || w == "--pipepart"; });
    reads_itself = reads_itself || (reads_pipe_itself(name) && !hands_on);
    if (skip->script) {
      if (++scripts >= danger::kMaxDepth) return std::nullopt;
      words = plain_words(*skip->script);
      k = 0;
    } else {
      if (skip->next <= k) return std::nullopt;
      k = skip->next;
    }
  }
}

// The first program call of the text after a counting pipe: false when it is no
// interpreter fed from the pipe. nullopt when the segment yields no call. `stage` is
// the text from the segment to the end of its pipeline stage. A launcher that reads
// the pipe itself (ls *.js | entr -r node app.js) feeds no program from it; only
// where the stage before the pipe downloads (`downloads`, asked when needed) does
// what it runs count, as it may run what was fetched.
template <class Downloads>
std::optional<bool> segment_feeds_interpreter(std::string_view body, std::size_t carried, std::string_view stage,
                                              Downloads downloads) {
  if (auto word = plain_program_word(body, carried)) {
    std::string name = danger::program_name(*word);
    if (!pipe_interpreter_name(name) && !kept_launcher(name)) return false;
  }
  auto call = segment_call(body, carried);
  if (!call) return std::nullopt;
  // entr, which the light reading passes over, stands among the words before the program.
  bool launched = kept_launcher(call->name);
  if (!launched)
    for (const auto& w : plain_words(body)) {
      if (w == call->word) break;
      launched = launched || reads_pipe_itself(lowered_last(w));
    }
  if (!launched) return fed_interpreter(*call);
  bool reads_itself = false;
  auto started = started_call(carried > 0 ? body : stage, reads_itself);
  if (!started) return false;
  if (reads_itself) return pipe_interpreter_name(started->name) && downloads();
  return fed_interpreter(*started);
}

}  // namespace

bool pipes_into_interpreter(std::string_view text) {
  // Whether the first program call read from a segment start (with no "${" level
  // open) feeds an interpreter. Runs of segments without a call are shared between
  // the pipes before them, so each part of the text is read about once.
  //
  // A walk that carries an open "${" level cannot share: the same segments may cut
  // differently for another pipe. Only texts built for it (many unclosed "${" in
  // assignments between pipes) make such walks long; once they have read a few
  // times the text, the text counts as feeding an interpreter, which only means
  // the user is asked.
  std::unordered_map<std::size_t, bool> from_start;
  std::vector<std::size_t> visited;
  std::size_t open_budget = (std::size_t{1} << 20) + 2 * text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '|') continue;
    if (i + 1 < text.size() && text[i + 1] == '|') {
      ++i;
      continue;
    }
    SegmentWalk walk{text, i + 1};
    bool answer = false;
    visited.clear();
    while (true) {
      if (walk.braces == 0 && !walk.done) {
        if (auto known = from_start.find(walk.at); known != from_start.end()) {
          answer = known->second;
          break;
        }
        visited.push_back(walk.at);
      }
      auto seg = walk.next();
      if (!seg) break;
      if (seg->second > 0) {
        std::size_t cost = seg->first.size() + 1;
        if (cost > open_budget) return true;
        open_budget -= cost;
      }
      auto from = static_cast<std::size_t>(seg->first.data() - text.data());
      auto stage = text.substr(from, text.find_first_of("\n\r`&();|", from) - from);
      if (auto fed = segment_feeds_interpreter(seg->first, seg->second, stage,
                                               [&] { return producer_downloads(text, i); })) {
        answer = *fed;
        break;
      }
    }
    if (answer) return true;
    // Later pipes start further on, so only the segment starts past this chain's
    // first one can be met again.
    for (std::size_t k = 1; k < visited.size(); ++k) from_start.emplace(visited[k], answer);
  }
  return false;
}

namespace {

bool downloads_to_file(const Invocation& call) {
  if (call.name == "wget") return true;
  std::vector<std::string> low = check_util::lowered_args(call.args);
  if (call.name == "iwr" || call.name == "invoke-webrequest") return check_util::has(low, "-outfile");
  if (call.name != "curl") return false;
  bool remote_name = false;
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < low.size(); ++i) {
    const std::string& a = low[i];
    auto next = [&] { return i + 1 < low.size() ? low[++i] : std::string(); };
    if (a == "-o" || a == "--output") outputs.push_back(next());
    else if (a.starts_with("--output=")) outputs.push_back(a.substr(9));
    else if (check_util::is_cluster(a) && a.size() >= 3 && a.back() == 'o') outputs.push_back(next());
    else if (a.starts_with("-o") && a.size() > 2) outputs.push_back(a.substr(2));
    else if (a == "--remote-name") remote_name = true;
  }
  return remote_name || std::any_of(outputs.begin(), outputs.end(), [](const std::string& o) {
           std::string_view bare = check_util::trim_chars(o, "\"'");
           return bare != "nul" && bare != "$null" && bare != "/dev/null";
         });
}

bool runs_fetched(const Invocation& call) {
  bool operand = std::any_of(call.args.begin(), call.args.end(),
                             [](const std::string& a) { return check_util::is_operand(a); });
  if (operand && check_util::one_of(call.name, kShells)) return true;
  if (operand && (python_name(call.name) || check_util::one_of(call.name, kFileInterpreters))) return true;
  if (call.name == "chmod" &&
      std::any_of(call.args.begin(), call.args.end(), [](const std::string& a) { return a.find('x') != std::string::npos; }))
    return true;
  return call.word.size() > 1 && (call.word.starts_with("./") || call.word.starts_with(".\\"));
}

bool may_run_fetched(std::string_view word, std::string_view name) {
  return check_util::one_of(name, kShells) || python_name(name) || check_util::one_of(name, kFileInterpreters) ||
         name == "chmod" || (word.size() > 1 && (word.starts_with("./") || word.starts_with(".\\")));
}

}  // namespace

bool download_then_run(std::string_view text) {
  // The program calls one segment at a time; a segment whose plain program word
  // cannot matter at this stage is passed over without reading it in full.
  SegmentWalk walk{text};
  bool downloaded = false;
  while (auto seg = walk.next()) {
    if (auto word = plain_program_word(seg->first, seg->second)) {
      std::string name = danger::program_name(*word);
      if (downloaded ? !may_run_fetched(*word, name) : !may_download(name)) continue;
    }
    auto call = segment_call(seg->first, seg->second);
    if (!call) continue;
    if (!downloaded) downloaded = downloads_to_file(*call);
    else if (runs_fetched(*call)) return true;
  }
  return false;
}

std::optional<danger::Cmd> alias_command(const danger::Cmd& command) {
  if (!command.alias) return std::nullopt;
  std::string alias = unicode::ascii_lower(*command.alias);
  constexpr std::array<std::string_view, 5> kTwoWay = {"sc", "where", "curl", "wget", "sort"};
  if (!check_util::one_of(alias, kTwoWay)) return std::nullopt;
  danger::Cmd copy = command;
  copy.name = std::move(alias);
  return copy;
}

std::optional<std::string> must_ask_in(std::string_view text, Shell shell) {
  if (!shell.windows()) return danger::must_ask(text);
  return must_ask_in(text, shell, parsed(text, shell));
}

std::optional<std::string> must_ask_in(std::string_view text, Shell shell, const DecisionReading& reading) {
  if (!shell.windows()) return danger::must_ask(text, reading.parsed, reading.runs);
  return must_ask_in(text, shell, reading.parsed);
}

std::optional<std::string> must_ask_in(std::string_view text, Shell shell, const danger::Parsed& reading) {
  if (!shell.windows()) return danger::must_ask(text, reading);
  if (auto r = forbidden_in(text, shell, reading)) return r;
  if (pipes_into_interpreter(text) || download_then_run(text)) return check_util::reason(danger::kDownloadRun);
  if (reading.opaque) return check_util::reason(danger::kUnknownContent);
  for (const auto& t : reading.targets)
    if (win::agent_file(t)) return check_util::reason(danger::kAgentFile);
  for (const danger::Cmd& c : reading.cmds) {
    if (auto r = danger::ask_reason(c, true)) return r;
    if (auto copy = alias_command(c))
      if (auto r = danger::ask_reason(*copy, false)) return r;
  }
  return std::nullopt;
}

}  // namespace quor_remote
