#include "quor_remote/system_change.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "quor_remote/check_util.hpp"
#include "quor_remote/danger.hpp"
#include "quor_remote/forbidden.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/must_ask.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote {
namespace {

using Args = std::vector<std::string>;
using Reason = std::optional<std::string_view>;

using namespace check_util;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "-m" directly followed by an argument that satisfies `pred`.
template <typename Pred>
bool after_m(const Args& lowered, Pred pred) {
  for (std::size_t i = 0; i + 1 < lowered.size(); ++i)
    if (lowered[i] == "-m" && pred(lowered[i + 1])) return true;
  return false;
}

std::string join(const Args& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (i > from) out += ' ';
    out += args[i];
  }
  return out;
}

constexpr std::array<std::string_view, 6> kAdmin = {"su", "sudo", "doas", "runas", "gsudo", "pkexec"};
constexpr std::array<std::string_view, 19> kPackageManagers = {
    "apt",  "apt-get", "aptitude", "yum",    "dnf",    "rpm",    "apk",     "brew",    "dpkg",   "snap",
    "port", "choco",   "scoop",    "zypper", "pacman", "winget", "flatpak", "msiexec", "nix-env"};
constexpr std::array<std::string_view, 6> kPythonInstallers = {"uv", "pip", "pip3", "conda", "mamba", "micromamba"};
constexpr std::array<std::string_view, 5> kFetchRunners = {"uvx", "npx", "pipx", "bunx", "pnpx"};
constexpr std::array<std::string_view, 2> kInstallWords = {"install", "uninstall"};
constexpr std::array<std::string_view, 3> kInstallAddWords = {"install", "uninstall", "add"};
constexpr std::array<std::string_view, 7> kServiceTools = {"sc",        "schtasks",    "systemctl", "launchctl",
                                                           "chkconfig", "update-rc.d", "service"};
constexpr std::array<std::string_view, 18> kReadOnlyWords = {
    "qc",        "cat",       "show",       "list",       "print",       "blame",
    "query",     "status",    "/query",     "--list",     "version",     "queryex",
    "is-active", "is-failed", "list-units", "is-enabled", "list-timers", "list-unit-files"};
constexpr std::array<std::string_view, 11> kShells = {"sh",   "bash", "dash", "zsh",  "ksh",       "csh",
                                                      "tcsh", "fish", "cmd",  "pwsh", "powershell"};

bool host_wide_option(std::string_view a) {
  return a.starts_with("--pid=host") || a == "--pid" || a.starts_with("/:") || a.starts_with("--volume=/:") ||
         a.starts_with("-v/:") || a.starts_with("~:") || a.starts_with("$home:");
}

bool inline_script(std::string_view name, const Args& lowered) {
  bool ps = name == "powershell" || name == "pwsh";
  return std::ranges::any_of(lowered, [&](const std::string& a) {
    if (a == "/c" || a == "/k" || a == "-command" || a == "-encodedcommand") return true;
    if (ps && a == "-e") return true;
    if (a.size() >= 2 && a.starts_with("<<")) return true;
    return a.size() >= 2 && a.starts_with('-') && !a.starts_with("--") && contains(std::string_view(a).substr(1), "c");
  });
}

// The first table: administrator rights, package managers, Python installs and
// packages fetched and run on the fly.
Reason first_table(std::string_view name, const Args& lowered) {
  if (one_of(name, kAdmin)) return kChangeAdmin;
  if (one_of(name, kPackageManagers)) return kChangePackageManager;
  if (one_of(name, kPythonInstallers)) {
    if (has_any(lowered, kInstallAddWords)) return kChangePython;
  } else if (name.starts_with("pip") && has_any(lowered, kInstallWords)) {
    return kChangePython;
  }
  if (one_of(name, kFetchRunners)) return kChangeFetchRun;
  if (python_name(name)) {
    if (after_m(lowered, [](const std::string& a) { return a == "ensurepip"; }) || has(lowered, "-mensurepip"))
      return kChangePython;
    bool pip =
        after_m(lowered, [](const std::string& a) { return a.size() >= 3 && a.starts_with("pip"); }) ||
        std::ranges::any_of(lowered, [](const std::string& a) { return a.size() >= 5 && a.starts_with("-mpip"); });
    if (pip && has_any(lowered, kInstallWords)) return kChangePython;
  }
  return std::nullopt;
}

Reason second_table(std::string_view name, const Args& args, const Args& lowered) {
  if (name == "go" || name == "gem" || name == "cargo" || name == "dotnet") {
    if (has(lowered, "install")) return kChangeTool;
  } else if (name == "sdk" || name == "asdf" || name == "rustup") {
    if (has(lowered, "install") || has(lowered, "add")) return kChangeTool;
  } else if (name == "corepack") {
    if (has(lowered, "enable") || has(lowered, "install")) return kChangeTool;
  } else if (name == "npm" || name == "bun" || name == "pnpm" || name == "yarn") {
    if (has(lowered, "-g") || has(lowered, "--global") || has(lowered, "global") ||
        std::ranges::any_of(lowered, [](const std::string& a) { return a.starts_with("--location=global"); }))
      return kChangeGlobalPackage;
  } else if (name == "make" || name == "gmake" || name == "ninja") {
    if (has_any(lowered, kInstallWords)) return kChangeInstallTarget;
  } else if (name == "cmake") {
    if (has(lowered, "--install")) return kChangeInstallTarget;
    bool target = has(lowered, "--target=install");
    for (std::size_t i = 0; i + 1 < lowered.size(); ++i)
      if (lowered[i] == "--target" && lowered[i + 1] == "install") target = true;
    if ((has(lowered, "--build") || has(lowered, "-b")) && target) return kChangeInstallTarget;
  } else if (name == "xcode-select") {
    if (has_any(lowered, std::array<std::string_view, 5>{"--install", "-s", "--switch", "-r", "--reset"}))
      return kChangeDevTools;
  } else if (name == "pkgutil" || name == "installer" || name == "softwareupdate") {
    return kChangeSystemUpdate;
  } else if (name == "reg") {
    if (has_any(lowered, std::array<std::string_view, 3>{"add", "delete", "import"})) return kChangeRegistry;
  } else if (one_of(name, kServiceTools)) {
    if (!has_any(lowered, kReadOnlyWords)) return kChangeService;
  } else if (name == "crontab") {
    bool listing = has(lowered, "-l") &&
                   std::ranges::all_of(lowered, [](const std::string& a) { return a == "-l" || a.starts_with("-u"); });
    if (!listing && !has_any(lowered, kReadOnlyWords)) return kChangeService;
  } else if (name == "setx" || name == "set-itemproperty" || name == "new-itemproperty") {
    return kChangeSetting;
  } else if (name == "defaults") {
    if (has(lowered, "write") || has(lowered, "delete")) return kChangeSetting;
  } else if (one_of(name, std::array<std::string_view, 7>{"halt", "reboot", "shutdown", "mount", "umount", "mkfs",
                                                          "diskutil"})) {
    return kChangeState;
  } else if (one_of(name, std::array<std::string_view, 5>{"chmod", "chown", "chgrp", "icacls", "takeown"})) {
    if (std::ranges::any_of(args, [](const std::string& a) { return outside_path_word(a); }))
      return kChangeOutsidePermissions;
  } else if (name == "spctl" || name == "csrutil") {
    return kChangeSecurity;
  } else if (name == "xattr") {
    if (has(lowered, "-c") ||
        std::ranges::any_of(lowered, [](const std::string& a) { return contains(a, "quarantine"); }))
      return kChangeQuarantine;
  } else if (name == "dd") {
    if (std::ranges::any_of(args, [](const std::string& a) {
          return a.starts_with("of=") && device_path(std::string_view(a).substr(3));
        }))
      return kChangeDevice;
  } else if (name == "docker" || name == "podman" || name == "nerdctl") {
    if ((has(lowered, "run") || has(lowered, "create")) &&
        (has(lowered, "--privileged") ||
         std::ranges::any_of(lowered, [](const std::string& a) { return host_wide_option(a); })))
      return kChangeContainer;
  } else if (name == "start-process") {
    if (has(lowered, "-verb")) return kChangeAdmin;
  } else if (one_of(name, std::array<std::string_view, 4>{"install-module", "install-script", "install-package",
                                                          "set-executionpolicy"})) {
    return kChangePowerShell;
  } else if (one_of(name, std::array<std::string_view, 5>{".", "source", "eval", "iex", "invoke-expression"})) {
    return kChangeUnseenScript;
  } else if (one_of(name, kShells)) {
    if (inline_script(name, lowered)) return kChangeUnseenScript;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> redirect_targets(std::string_view text) {
  static constexpr std::string_view kStops = "&);<>|";
  std::vector<std::string> targets;
  std::size_t i = 0;
  while ((i = text.find('>', i)) != std::string_view::npos) {
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == '>' || text[j] == '|')) ++j;
    i = j;
    if (j >= text.size() || text[j] == '&') continue;
    while (j < text.size()) {
      auto step = unicode::next(text, j);
      if (!unicode::is_white_space(step.cp)) break;
      j += step.len;
    }
    std::string target;
    while (j < text.size()) {
      auto step = unicode::next(text, j);
      if (unicode::is_white_space(step.cp) ||
          (step.cp < 0x80 && kStops.find(static_cast<char>(step.cp)) != std::string_view::npos))
        break;
      if (step.cp != '"' && step.cp != '\'') target.append(text.substr(j, step.len));
      j += step.len;
    }
    if (!target.empty()) targets.push_back(std::move(target));
  }
  return targets;
}

std::optional<std::string_view> text_change(std::string_view text) {
  std::string lower = unicode::ascii_lower(text);
  if (contains(lower, "with administrator privileges")) return kChangeAdmin;
  bool runs_text = contains(lower, "iex") || contains(lower, "invoke-expression");
  bool downloads = contains(lower, "iwr") || contains(lower, "invoke-webrequest") || contains(lower, "irm") ||
                   contains(lower, "invoke-restmethod") || contains(lower, "downloadstring");
  if (pipes_into_interpreter(text) || (runs_text && downloads)) return kChangeDownloadRun;
  if (contains(lower, "-verb runas") || contains(lower, "-verb:runas")) return kChangeAdmin;
  if (download_then_run(text)) return kChangeDownloadRun;
  for (const auto& target : redirect_targets(text))
    if (device_path(target)) return kChangeDevice;
  return std::nullopt;
}

std::optional<std::string_view> cmdlet_change(std::string_view name, const Args& args, const Args& lowered) {
  if (one_of(name, std::array<std::string_view, 5>{"dism", "add-appxpackage", "remove-appxpackage",
                                                   "enable-windowsoptionalfeature", "disable-windowsoptionalfeature"}))
    return kChangeSystemUpdate;
  if (one_of(name,
             std::array<std::string_view, 4>{"netsh", "set-mppreference", "add-mppreference", "remove-mppreference"}))
    return kChangeSecurity;
  if (one_of(name, std::array<std::string_view, 4>{"new-service", "set-service", "register-scheduledtask",
                                                   "unregister-scheduledtask"}))
    return kChangeService;
  if (name == "unblock-file") return kChangeQuarantine;
  if (name == "remove-itemproperty") {
    if (std::ranges::any_of(lowered, [](const std::string& a) {
          return a.starts_with("hklm:") || a.starts_with("hkcu:") || (a.size() >= 10 && a.starts_with("registry::"));
        }))
      return kChangeRegistry;
    return std::nullopt;
  }
  if (name == "[environment]::setenvironmentvariable") {
    if (args.size() >= 3 && (lowered[2] == "machine" || lowered[2] == "user")) return kChangeSetting;
  }
  return std::nullopt;
}

std::optional<std::string_view> change_reason(std::string_view name, const Args& args, std::string_view word,
                                              bool windows) {
  Args lowered = lowered_args(args);
  // A program word written with backslashes ("s\udo") runs the same program in sh.
  std::string unescaped;
  if (!word.empty() && contains(word, "\\") && !contains(word, "/") && !contains(word, ":") && !word.starts_with('.') &&
      !word.starts_with('\\')) {
    for (char c : word)
      if (c != '\\') unescaped += c;
    unescaped = unicode::ascii_lower(unescaped);
    name = unescaped;
  }
  // Commands that run the rest of their words as a command of their own.
  std::optional<std::string> inner;
  if (name == "find") {
    auto it = std::ranges::find_if(
        lowered, [](const std::string& a) { return a == "-ok" || a == "-exec" || a == "-okdir" || a == "-execdir"; });
    if (it != lowered.end()) inner = join(args, static_cast<std::size_t>(it - lowered.begin()) + 1);
  } else if ((name == "xargs" || name == "watch" || name == "parallel") && !args.empty()) {
    std::size_t k = 0;
    while (k < args.size() && args[k].starts_with('-')) ++k;
    if (k < args.size()) inner = join(args, k);
  }
  if (inner) {
    if (auto r = system_change(*inner)) return r;
  }
  if (auto r = first_table(name, lowered)) return r;
  if (auto r = second_table(name, args, lowered)) return r;
  if (windows) return cmdlet_change(name, args, lowered);
  return std::nullopt;
}

namespace {

// The light reader keeps sudo, doas and su as programs of their own, which the one
// reading passes over to the command they run: both are judged.
Reason change_in_calls(const std::vector<Invocation>& calls) {
  for (const auto& call : calls)
    if (auto r = change_reason(call.name, call.args, call.word, false)) return r;
  return std::nullopt;
}

Reason change_in_reading(const danger::Parsed& reading) {
  for (const auto& cmd : reading.cmds) {
    if (auto r = change_reason(cmd.name, cmd.args, "", true)) return r;
    if (auto copy = alias_command(cmd)) {
      if (auto r = change_reason(copy->name, copy->args, "", true)) return r;
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 12> kInterpreters = {"python", "python3", "groovy", "bun",  "php",  "lua",
                                                            "node",   "deno",    "ruby",   "perl", "java", "rscript"};

bool script_in_calls(std::string_view text, const std::vector<Invocation>& calls) {
  if (calls.empty()) return false;
  for (const auto& call : calls) {
    // The file of the program word: its name has lost a ".bat" or ".cmd" ending.
    const std::string n = unicode::ascii_lower(call.word.substr(call.word.find_last_of("/\\") + 1));
    if (n.ends_with(".sh") || (n.size() >= 4 && (n.ends_with(".ps1") || n.ends_with(".bat") || n.ends_with(".cmd"))))
      return true;
  }
  // A relative path as the first word runs a file of the folder ("./configure").
  std::string_view first = first_word(text);
  if (first.find_first_of("/\\") != std::string_view::npos && !first.starts_with('/')) return true;
  for (const auto& call : calls) {
    auto op = std::ranges::find_if(call.args, [](const std::string& a) { return !a.starts_with('-'); });
    if (op == call.args.end()) continue;
    if (one_of(call.name, kShells)) return true;
    if ((one_of(call.name, kInterpreters) || python_name(call.name)) && op->find_first_of("./") != std::string::npos)
      return true;
  }
  return false;
}

bool script_in_reading(const danger::Parsed& reading) {
  static constexpr std::array<std::string_view, 8> kScriptEndings = {".ps1", ".psm1", ".bat", ".cmd",
                                                                     ".vbs", ".js",   ".sh",  ".py"};
  for (const auto& cmd : reading.cmds) {
    std::string word = unicode::ascii_lower(cmd.word);
    if (std::ranges::any_of(kScriptEndings, [&](std::string_view e) { return word.ends_with(e); }) ||
        word.starts_with('.') || word.find_first_of("/\\") != std::string::npos)
      return true;
    if (cmd.name == "call") return true;
    if (cmd.name == "powershell" || cmd.name == "pwsh") {
      for (const auto& a : cmd.args) {
        std::string l = unicode::ascii_lower(a);
        if (l == "-file" || l == "-f" || l.ends_with(".ps1")) return true;
      }
    }
  }
  return false;
}

// The commands the text runs through launchers, program code, shell escapes and the
// other routes of the one reading change the system as the text's own do.
Reason change_in_runs(const danger::Parsed& reading, const danger::Runs& runs) {
  for (const auto* p : {&danger::own_commands(runs, reading), &runs.found})
    for (const auto& cmd : p->cmds)
      if (auto r = change_reason(cmd.name, cmd.args, "", false)) return r;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> system_change(std::string_view text) {
  // The light readers first: the one reading of what the text runs is made only for
  // a text they find no change in.
  if (auto r = text_change(text)) return r;
  if (auto r = change_in_calls(unwrapped_commands(text))) return r;
  danger::Parsed reading;
  auto runs = danger::read_runs(text, reading);
  return change_in_runs(reading, runs);
}

std::optional<std::string_view> system_change(std::string_view text, const danger::Parsed& reading,
                                              const danger::Runs& runs) {
  if (auto r = text_change(text)) return r;
  if (auto r = change_in_calls(unwrapped_commands(text))) return r;
  return change_in_runs(reading, runs);
}

std::optional<std::string_view> system_change_in(std::string_view text, Shell shell) {
  if (shell == Shell::Sh) return system_change(text);
  if (auto r = text_change(text)) return r;
  return change_in_reading(parsed(text, shell));
}

std::optional<std::string_view> system_change_in(std::string_view text, Shell shell, const DecisionReading& reading) {
  if (shell == Shell::Sh) return system_change(text, reading.parsed, reading.runs);
  if (auto r = text_change(text)) return r;
  return change_in_reading(reading.parsed);
}

bool script_file(std::string_view text) { return script_in_calls(text, unwrapped_commands(text)); }

bool script_file_in(std::string_view text, Shell shell) {
  if (script_file(text)) return true;
  return shell != Shell::Sh && script_in_reading(parsed(text, shell));
}

bool changes_system_or_runs_script(std::string_view text, Shell shell) {
  return changes_system_or_runs_script(text, shell, parsed(text, shell));
}

bool changes_system_or_runs_script(std::string_view text, Shell shell, const danger::Parsed& reading) {
  if (shell == Shell::Sh) return changes_system_or_runs_script(text, reading, danger::runs_of(text, reading));
  if (text_change(text)) return true;
  auto calls = unwrapped_commands(text);
  return change_in_reading(reading) || script_in_calls(text, calls) || script_in_reading(reading);
}

bool changes_system_or_runs_script(std::string_view text, const danger::Parsed& reading, const danger::Runs& runs) {
  if (text_change(text)) return true;
  auto calls = unwrapped_commands(text);
  return change_in_calls(calls) || script_in_calls(text, calls) || change_in_runs(reading, runs);
}

}  // namespace quor_remote
