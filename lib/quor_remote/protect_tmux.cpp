// tmux command lines: the panes that its kill commands close, and whether the text may
// change which panes those are before they run.
#include "quor_remote/protect_detail.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/policy_text.hpp"

namespace quor_remote::protect::detail {

// A tmux command that kills (kill-server, kill-session, killp...); shell text that
// tmux runs or types is followed as shell text.
bool tmux_kills(const Cmd& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(),
                     [](const std::string& w) { return w.starts_with("kill") && !shell_syntax(w); });
}

namespace {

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

}  // namespace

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

}  // namespace quor_remote::protect::detail
