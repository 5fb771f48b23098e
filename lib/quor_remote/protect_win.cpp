// The plan of a PowerShell or cmd text: taskkill, Stop-Process and the commands piped
// into it, Start-Process, Kill() methods, WMI's Terminate, and the aliases and
// variables that make a command word a stop.
#include "quor_remote/protect_detail.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::protect::detail {

namespace {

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
    if (i == 0 && b.found == nullptr && stop_subcommand(c.name, a[i])) continue;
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

}  // namespace

Plan plan_windows(std::string_view text, Shell shell, std::size_t depth) {
  bool named = stop_words::held(text, shell);
  if (!named && !runs_packages(text)) return {};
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
    } else if (auto run = package_script(c)) {
      // A package script: the manager runs it with cmd.exe, in the package's folder.
      if (w.at.dir_unknown) {
        b.mark(Unknown::Processes);
        b.scripts_unknown = true;
        continue;
      }
      auto dir = w.at.dir;
      if (run->dir) dir = dir && !run->dir->starts_with('/') && !(run->dir->size() > 1 && (*run->dir)[1] == ':')
                               ? *dir + "/" + *run->dir
                               : *run->dir;
      b.add(Target::Script{run->name, dir, run->workspaces, !run->program, run->args, Shell::Cmd});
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
  return finished(b, named);
}

}  // namespace quor_remote::protect::detail
