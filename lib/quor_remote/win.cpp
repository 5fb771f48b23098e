#include "quor_remote/win.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "quor_remote/check_util.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/must_ask.hpp"
#include "quor_remote/pid_list.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/protect.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::win {
namespace {

using Args = std::vector<std::string>;
using Names = std::vector<std::string_view>;

using check_util::lowered_args;
using check_util::one_of;

bool one_of(std::string_view text, const Names& set) { return std::find(set.begin(), set.end(), text) != set.end(); }

// Appends the comma pieces of `text`, trimmed, empty ones dropped.
void push_pieces(std::string_view text, std::vector<std::string>& out) {
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = unicode::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

std::string_view trim_quotes(std::string_view text) { return check_util::trim_chars(text, "\"'"); }

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> split_seps(std::string_view text, bool backslash_too) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || (backslash_too && text[i] == '\\')) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

constexpr std::array<std::string_view, 25> kRootWords = {
    "~",
    "$home",
    "%userprofile%",
    "$env:userprofile",
    "%homedrive%",
    "$env:homedrive",
    "%homedrive%%homepath%",
    "$env:homedrive$env:homepath",
    "%systemdrive%",
    "$env:systemdrive",
    "%windir%",
    "$env:windir",
    "%systemroot%",
    "$env:systemroot",
    "%programfiles%",
    "$env:programfiles",
    "%programdata%",
    "$env:programdata",
    "hkcu:",
    "hklm:",
    "hkcu:\\software",
    "hklm:\\software",
    "hklm:\\system",
    "registry::hkey_current_user",
    "registry::hkey_local_machine",
};

constexpr std::array<std::string_view, 5> kTopFolders = {"users", "windows", "program files", "program files (x86)",
                                                         "programdata"};

constexpr std::array<std::string_view, 12> kCriticalProcesses = {
    "init",    "sshd",     "csrss",    "lsass",       "launchd",     "systemd",
    "wininit", "winlogon", "services", "kernel_task", "loginwindow", "windowserver"};


bool is_get_to_stop(const danger::Parsed& parsed, const std::pair<std::size_t, std::size_t>& pipe) {
  return pipe.first < parsed.cmds.size() && pipe.second < parsed.cmds.size() &&
         parsed.cmds[pipe.first].name == "get-process" && parsed.cmds[pipe.second].name == "stop-process";
}

}  // namespace

std::vector<std::string> option_values(const Args& args, const Names& names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (one_of(args[i], names)) push_pieces(args[i + 1], out);
  return out;
}

std::vector<std::string> positional_values(const Args& args, const Names& value_options) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with('-')) {
      if (one_of(args[i], value_options)) ++i;
      continue;
    }
    push_pieces(args[i], out);
  }
  return out;
}

std::vector<std::string> path_values(const Args& args) {
  auto out = option_values(args, {"-path", "-literalpath"});
  auto rest =
      positional_values(args, {"-path", "-literalpath", "-filter", "-include", "-exclude", "-credential", "-stream"});
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

bool has_arg(const Args& args, std::string_view text) {
  return std::find(args.begin(), args.end(), text) != args.end();
}

bool is_pid_list(std::string_view text) { return danger::pid_list(text); }

bool is_true_value(std::string_view text) {
  std::string lower = unicode::ascii_lower(unicode::trim(text));
  return lower == "1" || lower == "$true";
}

bool is_agent_file(std::string_view path) {
  std::string_view name = trim_quotes(path);
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  std::string lower = unicode::ascii_lower(name);
  return lower == "agents.md" || lower == "claude.md";
}

bool is_critical_process(std::string_view program) { return one_of(danger::program_name(program), kCriticalProcesses); }

std::string process_program(std::string_view line) {
  std::string_view rest = unicode::trim(line);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  std::string lower = unicode::ascii_lower(rest);
  if (auto exe = lower.find(".exe"); exe != std::string::npos) return danger::program_name(rest.substr(0, exe + 4));
  std::size_t end = 0;
  while (end < rest.size()) {
    auto step = unicode::next(rest, end);
    if (unicode::is_white_space(step.cp)) break;
    end += step.len;
  }
  return danger::program_name(rest.substr(0, end));
}

bool is_root_or_home(std::string_view path) {
  std::string_view trimmed = trim_quotes(path);
  std::string text = unicode::to_lower(trimmed);
  replace_all(text, "${env:", "$env:");
  std::erase(text, '}');
  std::string_view s = text;
  if (s.starts_with("\\\\?\\unc\\")) {
    s.remove_prefix(8);
  } else if (s.starts_with("\\\\?\\")) {
    s.remove_prefix(4);
  }
  for (bool changed = true; changed;) {
    changed = false;
    if (s.ends_with("\\*") || s.ends_with("/*")) {
      s.remove_suffix(2);
      changed = true;
    }
    while (!s.empty() && is_sep(s.back())) {
      s.remove_suffix(1);
      changed = true;
    }
  }
  if (s.empty()) return !trimmed.empty() && is_sep(trimmed.front());
  if (one_of(s, kRootWords)) return true;
  if (is_sep(s.front()) && lexical_parts(s, "/\\").parts.empty()) return true;  // "\.\", "/x/.."
  if (s.size() >= 2 && unicode::ascii_letter(s[0]) && s[1] == ':') {
    // The same folder once "." and ".." parts are resolved: C:\Windows\.. is C:\.
    auto normal = lexical_parts(s.substr(2), "/\\");
    if (normal.parts.empty()) return true;
    if (normal.parts.size() == 1) return one_of(normal.parts[0], kTopFolders);
    if (normal.parts.size() == 2 && normal.parts[0] == "users") return true;
    std::string_view rest = s.substr(2);
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return true;
    auto parts = split_seps(rest, true);
    if (parts.size() == 1) return one_of(parts[0], kTopFolders);
    return parts.size() == 2 && parts[0] == "users";
  }
  if (s.starts_with("/mnt/")) {
    auto parts = split_seps(s.substr(5), false);
    if (parts.empty() || parts[0].size() != 1) return false;
    if (parts.size() == 1) return true;
    return (parts.size() == 2 || parts.size() == 3) && parts[1] == "users";
  }
  return false;
}

bool kills_only_pids(const Args& args) {
  static constexpr std::array<std::string_view, 6> kSkipped = {"/f",     "-f",        "/t",
                                                               "-force", "-passthru", "-confirm:$false"};
  bool seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (one_of(a, kSkipped)) continue;
    if (a == "-confirm" && i + 1 < args.size() && args[i + 1] == "$false") {
      ++i;
      continue;
    }
    if (a == "-id" || a == "/pid" || a == "-pid") {
      if (i + 1 >= args.size()) return false;
      ++i;
    }
    if (!is_pid_list(args[i])) return false;
    seen = true;
  }
  return seen;
}

std::optional<std::string_view> must_ask_reason(const danger::Cmd& cmd, const Args& args) {
  static constexpr std::array<std::string_view, 5> kWriters = {"out-file", "new-item", "set-item", "set-content",
                                                               "add-content"};
  static constexpr std::array<std::string_view, 4> kFileWrites = {
      "[io.file]::writealltext", "[io.file]::writealllines", "[io.file]::writeallbytes", "[io.file]::appendalltext"};
  const std::string& name = cmd.name;
  if (one_of(name, kWriters)) {
    auto targets = option_values(args, {"-path", "-literalpath", "-filepath"});
    auto rest = positional_values(
        args, {"-value", "-itemtype", "-encoding", "-inputobject", "-destination", "-stream", "-delimiter", "-width"});
    targets.insert(targets.end(), rest.begin(), rest.end());
    if (std::ranges::any_of(targets, [](const std::string& t) { return is_agent_file(t); })) return kAgentFile;
    return std::nullopt;
  }
  if (name == "rename-item") {
    std::vector<std::string> names;
    for (const auto& a : args)
      if (!a.starts_with('-')) push_pieces(a, names);
    if (std::ranges::any_of(names, [](const std::string& t) { return is_agent_file(t); })) return kAgentFile;
    return std::nullopt;
  }
  if (one_of(name, kFileWrites)) {
    if (!cmd.args.empty() && is_agent_file(cmd.args[0])) return kAgentFile;
    return std::nullopt;
  }
  if (name == "start-job" || name == "start-threadjob" || name == "invoke-command") return kUnseen;
  if (name == "clear-item" || name == "clear-content") return kEmptiesFile;
  if (name == "remove-service" || name == "suspend-service" || name == "restart-service") return kStopsService;
  if (name == "clear-recyclebin") return kRecycleBin;
  if (name == "remove-itemproperty") return kRegistryValues;
  if (name == "[io.file]::delete" || name == "[io.directory]::delete") {
    if (!cmd.args.empty() && outside_path_word(cmd.args[0])) return kDeletesOutside;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> never_run_reason(const danger::Cmd& cmd, const Args& args) {
  static constexpr std::array<std::string_view, 5> kDeleters = {"rd", "del", "rmdir", "erase", "remove-item"};
  static constexpr std::array<std::string_view, 5> kDiskWipers = {"diskpart", "clear-disk", "format-volume",
                                                                  "initialize-disk", "remove-partition"};
  const std::string& name = cmd.name;
  if (one_of(name, kDeleters)) {
    if (!has_arg(args, "-recurse") && !has_arg(args, "/s")) return std::nullopt;
    auto paths = path_values(args);
    if (std::ranges::any_of(paths, [](const std::string& p) { return is_root_or_home(p); })) return kRootOrHome;
    return std::nullopt;
  }
  if (name == "[io.directory]::delete") {
    if (cmd.args.size() >= 2 && is_root_or_home(cmd.args[0]) && is_true_value(cmd.args[1])) return kRootOrHome;
    return std::nullopt;
  }
  if (one_of(name, kDiskWipers)) return kWipesDisk;
  if (name == "cipher") {
    if (std::ranges::any_of(args, [](const std::string& a) { return a.size() >= 2 && a.starts_with("/w"); }))
      return kWipesDisk;
    return std::nullopt;
  }
  if (name == "logoff") return kPower;
  if (name == "wbadmin" || name == "vssadmin") {
    if (has_arg(args, "delete")) return kRestorePoints;
    return std::nullopt;
  }
  if (name == "bcdedit") {
    if (has_arg(args, "/delete") || has_arg(args, "/set") || has_arg(args, "/deletevalue")) return kRestorePoints;
    return std::nullopt;
  }
  if (name == "taskkill") {
    auto filters = option_values(args, {"/fi"});
    auto images = option_values(args, {"/im"});
    if (std::ranges::any_of(
            filters, [](const std::string& f) { return f.starts_with("username") || f.starts_with("session"); }) ||
        has_arg(images, "*"))
      return kKillsAll;
    if (std::ranges::any_of(images, [](const std::string& i) { return is_critical_process(i); })) return kKillsSystem;
    return std::nullopt;
  }
  if (name == "stop-process") {
    auto names = option_values(args, {"-name"});
    if (has_arg(names, "*")) return kKillsAll;
    if (std::ranges::any_of(names, [](const std::string& n) { return is_critical_process(n); })) return kKillsSystem;
    return std::nullopt;
  }
  return std::nullopt;
}

bool lists_root(const danger::Cmd& cmd) {
  if (cmd.name != "get-childitem") return false;
  auto paths = path_values(lowered_args(cmd.args));
  return std::ranges::any_of(paths, [](const std::string& p) { return is_root_or_home(p); });
}

bool lists_recursively(const danger::Cmd& cmd) {
  // -Recurse, any abbreviation of it, and its alias -s.
  return cmd.name == "get-childitem" && std::ranges::any_of(cmd.args, [](const std::string& a) {
           std::string low = unicode::ascii_lower(a);
           return low == "-s" || (low.size() >= 2 && std::string_view("-recurse").starts_with(low));
         });
}

bool removes_recursively(const danger::Cmd& cmd) {
  if (cmd.name != "remove-item") return false;
  return std::ranges::any_of(cmd.args, [](const std::string& a) { return unicode::ascii_iequals(a, "-recurse"); });
}

std::optional<std::string_view> pipeline_never_run(const danger::Parsed& parsed) {
  const auto& cmds = parsed.cmds;
  for (const auto& pipe : parsed.pipes) {
    if (!is_get_to_stop(parsed, pipe)) continue;
    auto args = lowered_args(cmds[pipe.first].args);
    auto names = option_values(args, {"-name"});
    if (args.empty() || (names.size() == 1 && names[0] == "*") || (args.size() == 1 && args[0] == "*"))
      return kKillsAll;
  }
  for (const auto& [from, to] : parsed.pipes) {
    if (from >= cmds.size() || to >= cmds.size() || !lists_root(cmds[from])) continue;
    if (removes_recursively(cmds[to])) return kRootOrHome;
    // The recursion may stand on the sending side: every file and folder under the
    // root or home is listed, and each is removed.
    if (cmds[to].name == "remove-item" && lists_recursively(cmds[from])) return kRootOrHome;
  }
  if (std::ranges::any_of(cmds, [](const danger::Cmd& c) { return lists_root(c); })) {
    bool listed_recursively =
        std::ranges::any_of(cmds, [](const danger::Cmd& c) { return lists_root(c) && lists_recursively(c); });
    for (const auto& cmd : cmds) {
      if (cmd.name != "remove-item" || (!removes_recursively(cmd) && !listed_recursively)) continue;
      auto paths = path_values(lowered_args(cmd.args));
      if (std::ranges::any_of(paths,
                              [](const std::string& p) { return p.starts_with("$_") || p.starts_with("$psitem"); }))
        return kRootOrHome;
    }
  }
  return std::nullopt;
}

bool kills_self_by_name(const danger::Parsed& parsed, const Args& own_lines) {
  auto own = own_program_names(own_lines);
  if (own.empty()) return false;
  std::vector<std::string> targets;
  for (const auto& cmd : parsed.cmds) {
    if (cmd.name == "taskkill") {
      auto v = option_values(lowered_args(cmd.args), {"/im"});
      targets.insert(targets.end(), v.begin(), v.end());
    } else if (cmd.name == "stop-process") {
      auto v = option_values(lowered_args(cmd.args), {"-name"});
      targets.insert(targets.end(), v.begin(), v.end());
    }
  }
  for (const auto& pipe : parsed.pipes) {
    if (!is_get_to_stop(parsed, pipe)) continue;
    auto args = lowered_args(parsed.cmds[pipe.first].args);
    auto v = option_values(args, {"-name"});
    auto p = positional_values(args, {"-name", "-id", "-inputobject"});
    targets.insert(targets.end(), v.begin(), v.end());
    targets.insert(targets.end(), p.begin(), p.end());
  }
  for (const auto& raw : targets) {
    std::string target = unicode::ascii_lower(trim_quotes(raw));
    if (target.size() > 3 && target.ends_with(".exe")) target.resize(target.size() - 4);
    for (const auto& name : own)
      if (protect::glob(target, name)) return true;
  }
  return false;
}

std::optional<std::vector<std::uint32_t>> named_pids(const Args& words) {
  if (words.size() < 2) return std::nullopt;
  std::string program = danger::program_name(words[0]);
  bool stop = program == "kill" || program == "spps" || program == "stop-process";
  if (!stop && program != "taskkill") return std::nullopt;
  std::vector<std::uint32_t> ids;
  auto take = [&ids](std::string_view list) {
    auto got = pid_list(list);
    if (!got) return false;
    ids.insert(ids.end(), got->begin(), got->end());
    return true;
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string w = unicode::ascii_lower(words[i]);
    if (stop) {
      if (w == "-f" || w == "-force" || w == "-passthru") continue;
      if (w == "-id") {
        if (i + 1 >= words.size() || !take(words[++i])) return std::nullopt;
      } else if (w.starts_with("-id:")) {
        if (!take(std::string_view(w).substr(4))) return std::nullopt;
      } else if (!take(w)) {
        return std::nullopt;
      }
    } else {
      if (w == "/t" || w == "/f") continue;
      if (w != "/pid" || i + 1 >= words.size() || !take(words[++i])) return std::nullopt;
    }
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace quor_remote::win

namespace quor_remote {

std::vector<std::string> own_program_names(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    std::string name = win::process_program(line);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace quor_remote
