#include "quor_remote/allow.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>

#include "quor_remote/danger.hpp"
#include "quor_remote/forbidden.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/must_ask.hpp"
#include "quor_remote/pid_list.hpp"
#include "quor_remote/ps.hpp"
#include "quor_remote/system_change.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/win.hpp"

namespace quor_remote {
namespace {

constexpr std::array<std::string_view, 8> kCommonDefaults = {"git status",    "java -version",    "mvn -v",
                                                             "mvn --version", "gradle --version", "node --version",
                                                             "npm --version", "python3 --version"};

// The program word as the Windows shells find it: no ".exe" (any case); the caller
// compares without case.
std::string_view without_exe(std::string_view word) {
  if (word.size() >= 4 && unicode::ascii_iequals(word.substr(word.size() - 4), ".exe")) word.remove_suffix(4);
  return word;
}

// One id of a sh kill: an optional "+", decimal digits, within 32 bits, at least 2;
// no comma lists.
std::optional<std::uint32_t> sh_pid(std::string_view word) {
  auto step = pid_list_step(word);
  if (step.rest) return std::nullopt;
  return step.pid;
}

bool signal_word(std::string_view word) {
  for (char c : word.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The words of one plain command as the allow list sees them, or none (cmd never).
std::optional<std::vector<std::string>> plain_words(std::string_view command, Shell shell) {
  if (shell == Shell::Cmd) return std::nullopt;
  auto words = split_simple(command, shell);
  if (!words) return std::nullopt;
  if (shell == Shell::Sh) return std::move(*words);
  auto simple = ps::simple(command);
  if (!simple) return std::nullopt;
  return std::move(*simple);
}

// Commands no rule may allow: system changes, script files, must-ask commands.
bool beyond_rules(std::string_view command, Shell shell, const DecisionReading& reading) {
  // Both rules read the one reading of what the text runs, made once.
  if (shell == Shell::Sh)
    return changes_system_or_runs_script(command, reading.parsed, reading.runs) ||
           danger::must_ask(command, reading.parsed, reading.runs);
  return changes_system_or_runs_script(command, shell, reading.parsed) || must_ask_in(command, shell, reading.parsed);
}

// The readings are made only for a command that a rule matches; `given` is used
// where the caller made them already.
bool beyond_rules(std::string_view command, Shell shell, const DecisionReading* given) {
  if (given != nullptr) return beyond_rules(command, shell, *given);
  return beyond_rules(command, shell, decision_reading(command, shell));
}

// The built-in rules of a shell, made once and never destroyed: job threads may still
// decide on a command while the process exits.
const std::vector<Rule>& builtin_rules(Shell shell) {
  static const auto& sh = *new std::vector<Rule>(default_rules(Shell::Sh));
  static const auto& ps = *new std::vector<Rule>(default_rules(Shell::PowerShell));
  static const auto& cmd = *new std::vector<Rule>(default_rules(Shell::Cmd));
  return shell == Shell::Sh ? sh : shell == Shell::PowerShell ? ps : cmd;
}

// allowed() over the rules of several lists in turn, so that the lists of a mode need
// not be copied into one. The cheap parts come first: most commands are no plain
// command or match no rule, and then the full readings of the text are not needed.
bool allowed_in(std::initializer_list<const std::vector<Rule>*> lists, std::string_view command, Shell shell,
                const DecisionReading* reading = nullptr) {
  if (std::ranges::all_of(lists, [](const std::vector<Rule>* l) { return l->empty(); })) return false;
  auto words = plain_words(command, shell);
  if (!words) return false;
  for (std::size_t i = 1; i < words->size(); ++i)
    if (outside_path_word((*words)[i])) return false;
  bool windows = shell.windows();
  bool match = std::ranges::any_of(lists, [&](const std::vector<Rule>* l) {
    return std::ranges::any_of(*l, [&](const Rule& rule) { return rule_matches(rule, *words, windows); });
  });
  return match && !beyond_rules(command, shell, reading);
}

bool decide_without_asking(Mode mode, Shell shell, const std::vector<Rule>& configured,
                           const std::vector<Rule>& remembered, std::string_view command,
                           const DecisionReading* reading) {
  switch (mode) {
    case Mode::ReadOnly:
      return false;
    case Mode::Auto: {
      if (reading == nullptr) {
        auto made = decision_reading(command, shell);
        return decide_without_asking(mode, shell, configured, remembered, command, &made);
      }
      return !forbidden_in(command, shell, *reading) && !runs_unreadable(command, shell, *reading);
    }
    case Mode::Ask:
      return allowed_in({&remembered}, command, shell, reading);
    case Mode::Allowlist:
      // The rules of effective_rules, in its order, without the copy.
      return allowed_in({&builtin_rules(shell), &configured, &remembered}, command, shell, reading);
  }
  return false;
}

}  // namespace

bool runs_without_asking(Mode mode, Shell shell, const std::vector<Rule>& configured,
                         const std::vector<Rule>& remembered, std::string_view command) {
  return decide_without_asking(mode, shell, configured, remembered, command, nullptr);
}

bool runs_without_asking(Mode mode, Shell shell, const std::vector<Rule>& configured,
                         const std::vector<Rule>& remembered, std::string_view command,
                         const DecisionReading& reading) {
  return decide_without_asking(mode, shell, configured, remembered, command, &reading);
}

std::vector<Rule> effective_rules(Mode mode, Shell shell, const std::vector<Rule>& configured,
                                  const std::vector<Rule>& remembered) {
  if (mode == Mode::Ask) return remembered;
  if (mode != Mode::Allowlist) return {};
  std::vector<Rule> rules = default_rules(shell);
  rules.insert(rules.end(), configured.begin(), configured.end());
  rules.insert(rules.end(), remembered.begin(), remembered.end());
  return rules;
}

std::vector<Rule> default_rules(Shell shell) {
  std::vector<std::string_view> texts(kCommonDefaults.begin(), kCommonDefaults.end());
  switch (shell) {
    case Shell::Sh:
      texts.insert(texts.end(), {"pwd", "uname"});
      break;
    case Shell::PowerShell:
      texts.insert(texts.end(), {"Get-Location", "pwd"});
      break;
    case Shell::Cmd:
      texts.push_back("ver");
      break;
  }
  std::vector<Rule> rules;
  for (auto text : texts)
    if (auto rule = prefix_rule(text, shell)) rules.push_back(std::move(*rule));
  return rules;
}

std::expected<Rule, std::string> prefix_rule(std::string_view text, Shell shell) {
  auto words = split_simple(text, shell);
  if (!words) return std::unexpected(std::move(words.error()));
  for (const auto& w : *words)
    if (outside_path_word(w)) return std::unexpected(std::string(kOutsideWordInRule));
  return Rule{std::move(*words), true};
}

std::optional<std::vector<std::string>> allow_words(std::string_view command, Shell shell) {
  auto words = plain_words(command, shell);
  if (!words || beyond_rules(command, shell, nullptr)) return std::nullopt;
  return words;
}

std::optional<std::vector<std::string>> allow_words(std::string_view command, Shell shell,
                                                    const DecisionReading& reading) {
  auto words = plain_words(command, shell);
  if (!words || beyond_rules(command, shell, reading)) return std::nullopt;
  return words;
}

bool allowed(const std::vector<Rule>& rules, std::string_view command, Shell shell) {
  return allowed_in({&rules}, command, shell);
}

bool rule_matches(const Rule& rule, const std::vector<std::string>& words, bool windows) {
  std::size_t n = rule.tokens.size();
  std::size_t m = words.size();
  if (n == 0 || n > m || (n < m && !rule.prefix)) return false;
  if (windows ? !unicode::ascii_iequals(without_exe(rule.tokens[0]), without_exe(words[0]))
              : rule.tokens[0] != words[0])
    return false;
  for (std::size_t i = 1; i < n; ++i)
    if (rule.tokens[i] != words[i]) return false;
  return true;
}

std::optional<std::vector<std::uint32_t>> kill_pids(std::string_view command, Shell shell) {
  auto words = split_simple(command, shell);
  if (!words) return std::nullopt;
  if (shell.windows()) return win::kill_pids(*words);
  const auto& w = *words;
  if (w.size() < 2 || !unicode::ascii_iequals(w[0], "kill")) return std::nullopt;
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "-s" || word == "-n") {
      if (i + 1 >= w.size()) return std::nullopt;
      ++i;
    } else if (word == "--") {
      continue;
    } else if (word.empty()) {
      return std::nullopt;
    } else if (word.starts_with('-')) {
      if (word == "-" || !ids.empty() || !signal_word(word)) return std::nullopt;
    } else {
      auto id = sh_pid(word);
      if (!id) return std::nullopt;
      ids.push_back(*id);
    }
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace quor_remote
