#pragma once
// What the readers of the protection plan share: the plan being built, small word
// tests, the records that the sh plan hands its readers (where a command stands, what
// the whole text tells it, how each command is started), and the functions one
// reader asks of another. Private to quor_remote.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/danger.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/protect.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::protect::detail {

using check_util::lowered_args;
using danger::Cmd;
using Words = std::vector<std::string>;

inline bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

inline bool dash_word(std::string_view w) { return !w.empty() && w.front() == '-'; }

using unicode::ascii_letter;
using unicode::digits_only;

inline bool ident_char(char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// A dash word of two or more characters that does not begin with "--".
inline bool short_option(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

inline std::optional<std::uint32_t> decimal(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A process id of the sh analysis: ASCII digits only, above 0, within 32 bits.
inline std::optional<std::uint32_t> sh_pid(std::string_view w) {
  auto n = decimal(w);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// A process id of the Windows analysis: one leading "+" is also accepted.
inline std::optional<std::uint32_t> win_pid(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  return sh_pid(w);
}

inline Words split_commas(std::string_view w) {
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

inline constexpr std::string_view kEllipsis = "\u2026";

// Following PID sources back through a text can cost the square of its length (every
// kill of a long text may search and read the stages before it). Past these bounds a
// command is not listed any further and counts as naming unknown processes.
inline constexpr std::size_t kWorkBudget = std::size_t{1} << 18;
inline constexpr std::size_t kMaxTargets = std::size_t{1} << 16;

struct Builder {
  Plan plan;
  std::size_t work = 0;
  bool spent = false;
  // A package script runs from a package.json the text changes first, or in a folder
  // it cannot tell: what the script stops cannot be listed.
  bool scripts_unknown = false;
  // Whether the whole text names a stop or runs a package script was asked already.
  bool asked = false;
  // The stop names of the texts read are accounted for: not where only the package
  // scripts of the plan, or only the commands found, are kept.
  bool counting = true;
  // When set, every command found run in a text the plan follows (not the text's own
  // commands, and not text only handed to a program) is read into it as well.
  danger::Parsed* found = nullptr;
  // Collecting what runs: some text runs a guarded program in a way that cannot be read.
  bool found_unknown = false;
  // Collecting what runs: the shell texts it was found in.
  std::vector<std::string> found_texts;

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

inline std::size_t bytes_of(const Words& texts, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += texts[i].size() + 1;
  return n;
}


// Where the commands of a text stand when a compose command runs: the folder after
// the text's cd commands and the COMPOSE_* variables set before it.
struct ComposeSetting {
  std::optional<std::string> dir;
  bool dir_unknown = false;
  std::vector<std::string> env;  // "NAME=value", in the order set
  bool env_unknown = false;
};

// The word is a file of the shell's own choosing ($, substitutions, backquotes).
inline bool dynamic_word(std::string_view w) {
  return w.find('$') != std::string_view::npos || w.find('`') != std::string_view::npos ||
         w.find(kEllipsis) != std::string_view::npos;
}

enum class Finder : std::uint8_t { Pkill, Pgrep, Killall, Pidof };

// The longest process name the kernel keeps; longer names are matched on their start.
inline constexpr std::size_t kCommLength = 15;

// The words of a command as one text: its program name and its arguments, each
// after `separator`.
inline std::string command_text(const Cmd& cmd, char separator = ' ') {
  std::string out = cmd.name;
  for (const auto& a : cmd.args) {
    out += separator;
    out += a;
  }
  return out;
}

// How a command of the text is started.
struct Launch {
  bool elevated = false;  // through sudo, doas, su, runuser or pkexec
  std::vector<std::pair<std::string, Words>> feeders;  // each xargs or parallel, outermost first, with its options
  friend bool operator==(const Launch&, const Launch&) = default;
};

struct Launches {
  // Every command that runs through a launcher, by its words, with how it is started;
  // none where the same command is started in two ways.
  std::unordered_map<std::string, std::optional<Launch>> known;
  bool obscured = false;  // a launcher spelled in a way the marking does not reach

  // The words of a command as one key (no word holds a NUL).
  static std::string key(const Cmd& cmd) { return command_text(cmd, '\0'); }

  void add(const Cmd& cmd, Launch launch) {
    auto [at, fresh] = known.try_emplace(key(cmd), launch);
    if (!fresh && at->second != launch) at->second.reset();
  }

  // How `cmd` is started; none when that cannot be told. Looked up, not searched: a
  // long pipeline asks this of every stage.
  std::optional<Launch> of(const Cmd& cmd) const {
    if (obscured) return std::nullopt;
    auto at = known.find(key(cmd));
    if (at == known.end()) return Launch{};
    return at->second;
  }
};

// Pipelines and their stages, cut at the operators outside quotes, parentheses and
// backquotes; `background[p]` says that pipeline p ended with a lone "&".
struct Pipelines {
  std::vector<Words> list;
  std::vector<bool> background;
};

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
  // as shell text, whether one is a program that may run it, and whether one is an
  // editor (ed, ex) that runs the lines beginning with "!".
  std::size_t readers_of = SIZE_MAX;
  struct LaterReaders {
    bool shell = false, program = false, editor = false;
  };
  std::vector<LaterReaders> later_readers;
  // The variables the text gives, for counting the stop names of its words; and the
  // names its readers have placed, read as data or handed on so far.
  stop_words::Census census;
  stop_words::Tally owned;
  // The text holds stop names to account for; without any, nothing need be counted.
  bool counting = false;
  // Package scripts the text sets (npm pkg set scripts.NAME=...): their names.
  std::vector<std::string> set_scripts;
  // The text writes package.json before this point, so the file read now is not what
  // a package script runs from.
  bool manifest_written = false;
};

// Counts the stop names of `text` among those the readers have accounted for.
inline void own(Context& ctx, std::string_view text) {
  if (ctx.counting) stop_words::count_names(text, ctx.census, ctx.owned);
}

// The same for one word among a program's words, counted as it is there: a word
// shaped NAME=VALUE is no assignment in that place.
inline void own_word(Context& ctx, std::string_view word) {
  if (ctx.counting) stop_words::count_names("- " + std::string(word), ctx.census, ctx.owned);
}


// Where a kill command stands among the pipelines.
struct Spot {
  std::size_t pipeline;
  std::size_t stage;
  const std::vector<Cmd>& stage_cmds;
  std::size_t cmd;  // position of the kill command in stage_cmds
};

inline bool stop_name(std::string_view n) { return stop_words::is_stop(n); }

// A process stop's bare name as the first word after another program is that
// program's own subcommand (pueue kill 42, pm2 kill): what it stops is the program's
// to say, and its words are no process ids or names of the kill program's. Not after
// the programs that run the command in their first words, as the shell's coproc does
// and the launchers the readers do not pass over.
inline bool stop_subcommand(std::string_view program, std::string_view word) {
  return !is_one_of(program, {"coproc", "nocorrect", "noglob", "niceload", "retry", "chronic", "rlwrap",
                              "eatmydata", "nocache", "daemonize", "fakechroot", "torify", "tsocks", "catchsegv",
                              "vglrun", "optirun", "primusrun", "prime-run", "gamemoderun", "mangohud",
                              "watchexec"}) &&
         is_one_of(unicode::ascii_lower(word), {"kill", "pkill", "killall", "skill", "slay"});
}

// What a package runner runs: a shell script (-c) or the words of a command, its
// program first.
struct PackageRun {
  std::optional<std::string> script;
  Words words;
};

// A word a shell reads as more than one plain word.
inline bool shell_syntax(std::string_view w) { return w.find_first_of(" \t\n;&|<>()$`") != std::string_view::npos; }

// How deep eval texts, aliases, variable command words and texts that other programs
// are handed are followed.
inline constexpr std::size_t kMaxNest = 4;

// ---- the sh plan (protect_sh.cpp) -------------------------------------------------------

// The plan follows eval texts and aliases itself, where they are run, so the commands
// the reader takes out of them at the place they are written are left out here.
std::vector<Cmd> read_sh(std::string_view text);
std::string_view skip_space(std::string_view s);
// The stage may give the variable a value: "NAME=", "NAME+=", "NAME[" or a command
// that sets the variables it names (read, printf -v, declare, ...).
bool sets_variable(std::string_view stage, std::string_view name);
// The first operand of each command named `names`, as a folder the text changes into.
void gather_dirs(const std::vector<Cmd>& cmds, std::initializer_list<std::string_view> names, Builder& b);
// The command may stop something that needs confirming: it is a stop, or it names
// one among words that it may run.
bool may_stop(const Cmd& cmd);
// The text may run a package's scripts by name (npm, yarn, pnpm, bun).
bool runs_packages(std::string_view raw);
// The file a stage reads its standard input from ("< app.pid"): none when it reads
// none, empty when the shell makes the name or the input is a here-document or a
// here-string.
std::optional<std::string> input_file(std::string_view stage);
Plan plan_sh(std::string_view text);
// The plan the reading built. Without `named` (the text names no stop program and
// only runs package scripts) just those scripts are kept, and whether they can be
// told; the folders changed into go when nothing is left.
Plan finished(Builder& b, bool named);

// ---- kill and its PID sources, pkill and killall (protect_pids.cpp) ----------------------

// `quiet`: named where it may be no command at all, so that without any pattern it
// stops nothing.
void by_pattern(const Cmd& cmd, Finder f, Builder& b, bool quiet);
// `named`: the kill was found among another program's words, which runs the kill
// program rather than the shell's: a word is then a process name (util-linux).
void kill_operand(const std::string& w, const Spot& at, const Context& ctx, Builder& b, bool named = false);
void kill(const Cmd& cmd, const Spot& at, const Context& ctx, Builder& b, bool named);

// ---- stop programs given ports, ids or names (protect_stops.cpp) -------------------------

// kill-port, killport and fkill; false for any other command. `quiet`: named where
// it may be no command at all, so that without any port or name it stops nothing.
bool port_tool(const Cmd& cmd, Builder& b, bool quiet = false);
// fuser stops the processes it finds with -k in any cluster, or --kill however far it
// is written out.
bool fuser_kills(const Words& args);
// What fuser -k stops: the processes on a port ("3000/tcp", "-n tcp 3000") are those
// that hold it; those using a file or a mount cannot be confirmed.
void fuser_targets(const Words& args, Builder& b);
// tskill and pskill: process ids and names; another computer or session, or a name
// the shell completes, cannot be confirmed.
void windows_killer(const Cmd& cmd, Builder& b, bool quiet);

// ---- how commands are started (protect_launch.cpp) ---------------------------------------

Launches launches(std::string_view text);
// What a package runner (npx, npm exec, pnpm dlx, bunx...) runs; none when the
// command runs no package.
std::optional<PackageRun> package_run(const Cmd& cmd);
// A package script run by name: its name, the package folder the manager's options
// give, whether every package of a workspace runs it, the words handed to it, and,
// where the manager may start a program of that name instead (yarn tsc), that
// program's words.
struct ScriptRun {
  std::string name;
  std::optional<std::string> dir;
  bool workspaces = false;
  Words args;
  std::optional<Words> program;
};
std::optional<ScriptRun> package_script(const Cmd& cmd);
// Whether something may be stopped when an option parallel does not know takes the
// word after it as its value.
bool stops_past_unknown_option(const Cmd& cmd);
// `cmd` is started by a parallel that met an option it does not know.
bool past_unknown_parallel_option(const Cmd& cmd, const Launches& started);

// ---- tmux (protect_tmux.cpp) -------------------------------------------------------------

// A tmux command that kills (kill-server, kill-session, killp...).
bool tmux_kills(const Cmd& cmd);
void tmux(const Cmd& cmd, const Spot& at, const Context& ctx, Builder& b);

// ---- containers, volumes and compose (protect_docker.cpp) ---------------------------------

void change_dir(ComposeSetting& at, const Words& args, bool windows);
// "NAME=value" of a COMPOSE_* variable; false when the word sets none.
bool compose_assignment(std::string_view word, ComposeSetting& at);
void docker(const Cmd& cmd, const ComposeSetting& at, Builder& b);

// ---- the Windows plan (protect_win.cpp) --------------------------------------------------

Plan plan_windows(std::string_view text, Shell shell, std::size_t depth = 0);

}  // namespace quor_remote::protect::detail
