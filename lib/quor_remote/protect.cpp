#include "quor_remote/protect.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "quor_remote/check_util.hpp"
#include "quor_remote/danger.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/must_ask.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::protect {
namespace {

using check_util::lowered_args;
using danger::Cmd;
using Words = std::vector<std::string>;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

bool dash_word(std::string_view w) { return !w.empty() && w.front() == '-'; }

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

// ---- containers, volumes and compose ------------------------------------------------

void compose(const Words& args, std::size_t from, Builder& b) {
  Target::Compose c;
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (!dash_word(w)) {
      auto sub = unicode::ascii_lower(w);
      if (is_one_of(sub, {"rm", "up", "down", "stop", "kill", "pause", "create", "restart"})) b.add(std::move(c));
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
  }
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
    bool dynamic = w.find('$') != std::string::npos || w.find(kEllipsis) != std::string::npos ||
                   (!volumes && w.find('*') != std::string::npos);
    if (dynamic) {
      b.mark(Unknown::Containers);
      continue;
    }
    if (volumes)
      b.add(Target::Volume{w});
    else
      b.add(Target::Container{w});
  }
}

void docker(const Cmd& cmd, Builder& b) {
  if (cmd.name == "docker-compose") {
    compose(cmd.args, 0, b);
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
  } else if (sub == "container") {
    auto what = next();
    if (is_one_of(what, {"rm", "stop", "kill", "pause", "remove", "restart"}))
      named_objects(cmd, i + 2, false, b);
    else if (what == "prune")
      b.mark(Unknown::Prune);
  } else if (sub == "volume") {
    auto what = next();
    if (what == "prune")
      b.mark(Unknown::Prune);
    else if (what == "rm" || what == "remove")
      named_objects(cmd, i + 2, true, b);
  } else if (sub == "system") {
    if (next() == "prune") b.mark(Unknown::Prune);
  } else if (sub == "compose") {
    compose(args, i + 1, b);
  }
}

// ---- processes, sh ------------------------------------------------------------------

// The pattern words of pkill, killall, pgrep and pidof.
Words pattern_words(const Words& args, bool killall) {
  Words out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& w = args[i];
    if (is_one_of(w, {"-u", "-U", "-g", "-G", "-P", "-s", "-t", "-F", "--signal", "--pidfile"}) ||
        (killall && is_one_of(w, {"-o", "-y", "-Z"}))) {
      ++i;
      continue;
    }
    if (dash_word(w)) continue;
    out.push_back(w);
  }
  return out;
}

// A short option word that holds `letter` after its dash, or the long word itself.
bool has_flag(const Words& args, char letter, std::string_view long_word) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& w) {
    return w == long_word || (short_option(w) && w.find(letter, 1) != std::string::npos);
  });
}

// One command of a PID source; answers whether the name is known to the table.
void source_command(const Cmd& cmd, Builder& b) {
  const auto& args = cmd.args;
  const auto& n = cmd.name;
  if (n == "cat") {
    for (const auto& w : args)
      if (!dash_word(w)) b.add(Target::PidFile{w});
  } else if (n == "lsof") {
    Words specs;
    bool terse = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& w = args[i];
      if (!dash_word(w)) continue;
      if (w.find('t') != std::string::npos) terse = true;
      if (w.starts_with("--")) continue;
      auto at = w.find('i');
      if (at == std::string::npos) continue;
      if (at + 1 < w.size()) {
        specs.push_back(w.substr(at + 1));
      } else if (i + 1 < args.size() && !dash_word(args[i + 1])) {
        specs.push_back(args[++i]);
      }
    }
    if (!specs.empty() && terse)
      for (auto& s : specs) b.add(Target::Port{std::move(s)});
    else
      b.mark(Unknown::Processes);
  } else if (n == "pgrep" || n == "pidof") {
    bool pgrep = n == "pgrep";
    auto words = pattern_words(args, false);
    if (words.empty()) b.mark(Unknown::Processes);
    bool full = pgrep && has_flag(args, 'f', "--full");
    bool exact = !pgrep || has_flag(args, 'x', "--exact");
    for (auto& w : words) b.add(Target::Pattern{std::move(w), full, exact});
  } else if (is_one_of(n, {"tr", "cd", "for", "awk", "sed", "cut", "head", "tail", "sort", "uniq", "grep", "true",
                           "egrep", "xargs", "sleep"})) {
    // passes the ids through
  } else {
    b.mark(Unknown::Processes);
  }
}

// A list of commands whose output gives the PIDs: it must give at least one target.
void pid_source(const std::vector<Cmd>& cmds, Builder& b) {
  if (!b.charge(cmds.size() + 1)) return;
  auto before = b.plan.targets.size();
  for (const auto& c : cmds) source_command(c, b);
  if (b.plan.targets.size() == before) b.mark(Unknown::Processes);
}

using Pipelines = std::vector<Words>;

// Pipelines and their stages, cut at the operators outside quotes, parentheses and
// backquotes.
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
  auto end_pipeline = [&]() {
    end_stage();
    if (!pipeline.empty()) out.push_back(std::move(pipeline));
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
      end_pipeline();
    } else if (c == U'&') {
      if (after == U'&') {
        end_pipeline();
        ++i;
      } else if ((i > 0 && (chars[i - 1] == U'<' || chars[i - 1] == U'>')) || after == U'>') {
        stage += c;
      } else {
        end_pipeline();
      }
    } else if (c == U'|') {
      if (after == U'|') {
        end_pipeline();
        ++i;
      } else {
        if (after == U'&') ++i;
        end_stage();
      }
    } else {
      stage += c;
    }
  }
  end_pipeline();
  return out;
}

std::vector<Cmd> read_sh(std::string_view text) {
  danger::Parsed p;
  danger::parse(text, 0, p);
  return std::move(p.cmds);
}

// Where a kill command stands among the pipelines.
struct Spot {
  const Pipelines& pipelines;
  std::size_t pipeline;
  std::size_t stage;
  const std::vector<Cmd>& stage_cmds;
  std::size_t cmd;  // position of the kill command in stage_cmds
};

// The stage assigns the variable (or loops over it).
bool assigns(std::string_view stage, std::string_view name) {
  auto skip_space = [](std::string_view s) {
    std::size_t at = 0;
    while (at < s.size()) {
      auto step = unicode::next(s, at);
      if (!unicode::is_white_space(step.cp)) break;
      at += step.len;
    }
    return s.substr(at);
  };
  // `text` begins with `head`, then the name, then `tail`.
  auto begins = [name](std::string_view text, std::string_view head, std::string_view tail) {
    if (!text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    if (!text.starts_with(name)) return false;
    return text.substr(name.size()).starts_with(tail);
  };
  auto s = skip_space(stage);
  if (s.starts_with("export ")) s = skip_space(s.substr(7));
  return begins(s, "", "=") || begins(s, "local ", "=") || begins(s, "for ", " in ");
}

void variable_operand(std::string_view word, const Spot& at, Builder& b) {
  std::string_view rest = word.substr(1);
  while (!rest.empty() && (rest.front() == '{' || rest.front() == '}')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '{' || rest.back() == '}')) rest.remove_suffix(1);
  auto name = ident_prefix(rest);
  if (!name.empty()) {
    for (std::size_t back = 0; back <= at.pipeline; ++back) {
      const auto& stages = at.pipelines[at.pipeline - back];
      for (std::size_t s = 0; s < stages.size(); ++s) {
        if (!b.charge(1)) return;
        if (!assigns(stages[s], name)) continue;
        if (!b.charge(bytes_of(stages, s, stages.size()))) return;
        pid_source(sh_commands(Words(stages.begin() + static_cast<std::ptrdiff_t>(s), stages.end())), b);
        return;
      }
    }
  }
  b.mark(Unknown::Processes);
}

void kill_operand(const std::string& w, const Spot& at, Builder& b) {
  if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (auto pid = sh_pid(w))
      b.add(Target::Pid{*pid});
    else
      b.mark(Unknown::Processes);
    return;
  }
  if (w.starts_with("%") || w == "$!" || w == "${!}") return;
  if (w.find(danger::kPlaceholder) != std::string::npos) {
    if (!b.charge(at.stage_cmds.size())) return;
    std::vector<Cmd> inner;
    for (std::size_t i = 0; i < at.stage_cmds.size(); ++i)
      if (i != at.cmd) inner.push_back(at.stage_cmds[i]);
    pid_source(inner, b);
    return;
  }
  if (w.starts_with("$")) {
    variable_operand(w, at, b);
    return;
  }
  b.mark(Unknown::Processes);
}

Words kill_operands(const Words& args) {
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
      bool digits = std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || i + 1 < args.size()) {
        options = false;
        continue;
      }
    }
    out.push_back(w);
  }
  return out;
}

void kill(const Spot& at, Builder& b) {
  const Cmd& cmd = at.stage_cmds[at.cmd];
  for (const auto& w : kill_operands(cmd.args)) kill_operand(w, at, b);
  if (cmd.via_xargs) {
    const auto& stages = at.pipelines[at.pipeline];
    if (!b.charge(bytes_of(stages, 0, at.stage))) return;
    pid_source(sh_commands(Words(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(at.stage))), b);
  }
}

void by_pattern(const Cmd& cmd, bool killall, Builder& b) {
  auto words = pattern_words(cmd.args, killall);
  bool full = !killall && has_flag(cmd.args, 'f', "--full");
  bool exact = killall || has_flag(cmd.args, 'x', "--exact");
  bool dynamic = false;
  for (auto& w : words) {
    dynamic = dynamic || w.find('$') != std::string::npos;
    b.add(Target::Pattern{std::move(w), full, exact});
  }
  if (words.empty() || cmd.via_xargs || dynamic) b.mark(Unknown::Processes);
}

void gather_dirs(const std::vector<Cmd>& cmds, std::initializer_list<std::string_view> names, Builder& b) {
  for (const auto& c : cmds) {
    if (!is_one_of(c.name, names)) continue;
    auto first = std::find_if(c.args.begin(), c.args.end(), [](const std::string& w) { return !dash_word(w); });
    if (first != c.args.end()) b.plan.dirs.push_back(*first);
  }
}

Plan plan_sh(std::string_view text) {
  auto whole = read_sh(text);
  bool stops = std::any_of(whole.begin(), whole.end(), [](const Cmd& c) {
    return is_one_of(c.name, {"kill", "slay", "spps", "pkill", "skill", "fuser", "docker", "killall", "taskkill",
                              "stop-process", "docker-compose"});
  });
  if (!stops) return {};
  Builder b;
  gather_dirs(whole, {"cd", "pushd"}, b);
  auto pipelines = split_pipelines(text);
  for (std::size_t p = 0; p < pipelines.size(); ++p) {
    for (std::size_t s = 0; s < pipelines[p].size(); ++s) {
      auto cmds = read_sh(pipelines[p][s]);
      for (std::size_t c = 0; c < cmds.size() && !b.spent; ++c) {
        const Cmd& cmd = cmds[c];
        const auto& n = cmd.name;
        if (n == "kill") {
          kill(Spot{pipelines, p, s, cmds, c}, b);
        } else if (n == "slay" || n == "skill") {
          b.mark(Unknown::Processes);
        } else if (n == "fuser") {
          if (std::any_of(cmd.args.begin(), cmd.args.end(),
                          [](const std::string& w) { return short_option(w) && w.find('k') != std::string::npos; }))
            b.mark(Unknown::Processes);
        } else if (n == "pkill" || n == "killall") {
          by_pattern(cmd, n == "killall", b);
        } else if (is_one_of(n, {"taskkill", "stop-process", "spps"})) {
          if (cmd.args.empty() || !danger::stops_by_pid(lowered_args(cmd.args))) b.mark(Unknown::Processes);
        } else if (n == "docker" || n == "docker-compose") {
          docker(cmd, b);
        }
      }
    }
  }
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

// The PIDs that the other commands of a piped Stop-Process give; false when some
// command is not one whose output can be followed.
bool stop_process_sources(const std::vector<const Cmd*>& others, Builder& b) {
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
      auto ids = values(args, {"-id"});
      auto names = values(args, {"-name"});
      for (const auto& w : args)
        if (!dash_word(w) && std::find(ids.begin(), ids.end(), w) == ids.end()) names.push_back(w);
      if (ids.empty() && names.empty()) return false;
      for (const auto& id : ids) {
        auto pid = win_pid(id);
        if (!pid) return false;
        b.add(Target::Pid{*pid});
      }
      for (auto& name : names) {
        if (name.find('$') != std::string::npos) return false;
        b.add(Target::Pattern{std::move(name), false, true});
      }
    } else if (n == "get-content") {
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

void stop_process(const Cmd& cmd, const std::vector<const Cmd*>& others, Builder& b) {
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
  if (piped && (!b.charge(others.size() + 1) || !stop_process_sources(others, b))) unconfirmable = true;
  if (unconfirmable || (ids.empty() && names.empty() && !piped)) b.mark(Unknown::Processes);
}

bool windows_stop_name(std::string_view n) {
  return is_one_of(n, {"docker", "taskkill", "stop-process", "docker-compose"});
}

Plan plan_windows(std::string_view text, Shell shell) {
  auto reading = quor_remote::parsed(text, shell);
  const auto& cmds = reading.cmds;
  if (std::none_of(cmds.begin(), cmds.end(), [](const Cmd& c) { return windows_stop_name(c.name); })) return {};
  Builder b;
  gather_dirs(cmds, {"cd", "pushd", "set-location"}, b);
  std::vector<const Cmd*> others;
  for (const auto& c : cmds)
    if (!windows_stop_name(c.name)) others.push_back(&c);
  for (const auto& c : cmds) {
    if (b.spent) break;
    if (c.name == "docker" || c.name == "docker-compose")
      docker(c, b);
    else if (c.name == "taskkill")
      taskkill(lowered_args(c.args), b);
    else if (c.name == "stop-process")
      stop_process(c, others, b);
  }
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
  auto name = probe.compose_name({}, std::nullopt);
  if (project == compose_default(root)) return std::nullopt;
  if (const auto* found = std::get_if<Found<std::string>>(&name); found && found->facts == project) return std::nullopt;
  if (probe.made(project)) return std::nullopt;
  return refusal(kOthers, with_value(project, " 프로젝트는 이 폴더의 것이 아님"), kAdviceA);
}

std::optional<std::string> check_container(const std::string& written, const std::string& root, Probe& probe) {
  auto answer = probe.container(written);
  if (std::holds_alternative<Absent>(answer)) return std::nullopt;
  if (std::holds_alternative<Unsure>(answer))
    return refusal("컨테이너가 이 폴더에서 만든 것인지 확인하지 못해 막았습니다", written, kAdviceA);
  const auto& facts = std::get<Found<ContainerFacts>>(answer).facts;
  if (facts.workdir && under(*facts.workdir, root)) return std::nullopt;
  std::string_view bare = facts.name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  if (probe.made(facts.id) || probe.made(bare) || probe.made(written)) return std::nullopt;
  return refusal(kOthers, with_value(written, " 은 이 폴더 밖에서 만든 것"), kAdviceA);
}

std::optional<std::string> check_volume(const std::string& name, const std::string& root, Probe& probe) {
  auto answer = probe.volume_project(name);
  if (std::holds_alternative<Absent>(answer)) return std::nullopt;
  if (std::holds_alternative<Unsure>(answer))
    return refusal("볼륨이 이 폴더에서 만든 것인지 확인하지 못해 막았습니다", name, kAdviceA);
  const auto& project = std::get<Found<std::optional<std::string>>>(answer).facts;
  if (project) return check_project(*project, root, true, probe);
  if (probe.made(name)) return std::nullopt;
  return refusal(kOthers, with_value(name, " 은 이 폴더에서 만든 볼륨이 아님"), kAdviceA);
}

std::optional<std::string> check_compose(const Target::Compose& c, const std::string& root, Probe& probe) {
  bool outside =
      std::any_of(c.files.begin(), c.files.end(), [](const std::string& f) { return outside_path_word(f); }) ||
      (c.project_dir && outside_path_word(*c.project_dir));
  if (outside) return refusal(kOthers, "이 폴더 밖의 compose 파일", kAdviceA);
  std::string project;
  if (c.project) {
    project = *c.project;
  } else {
    auto name = probe.compose_name(c.files, c.project_dir);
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

// ---- path forms -----------------------------------------------------------------------

std::string path_form(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("//?/UNC/"))
    p = "//" + p.substr(8);
  else if (p.starts_with("//?/"))
    p.erase(0, 4);
  bool drive = p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':';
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
            auto found = probe.pattern_pids(t.pattern, t.full, t.exact);
            if (!found)
              refused = refusal(kProcessLookup, t.pattern, advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          } else {
            auto found = probe.port_pids(t.spec);
            if (!found)
              refused = refusal(kProcessLookup, t.spec, advice_c(shell));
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
