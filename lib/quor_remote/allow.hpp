#pragma once
// The allow list and the run decision: whether a command may run without asking the
// user under the folder's permission mode, the built-in rules, the making of a rule
// from a command text and the matching of rules against a command; also the process
// ids that a plain kill command names, so the worker can stop its own background
// jobs itself. Pure functions of texts and rule lists.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/mode.hpp"
#include "quor_remote/rule.hpp"

namespace quor_remote {

struct DecisionReading;

// Refusal of prefix_rule for a word that looks like a path outside the folder.
inline constexpr std::string_view kOutsideWordInRule = "폴더 밖 경로처럼 보이는 낱말은 규칙에 쓸 수 없습니다";

// read_only: never; auto: unless the command is never-run; ask and allowlist: when
// a rule of effective_rules allows it.
bool runs_without_asking(Mode mode, Shell shell, const std::vector<Rule>& configured,
                         const std::vector<Rule>& remembered, std::string_view command);
// The same over the readings of the command that the caller made for the other
// rules of its decision, decision_reading(command, shell).
bool runs_without_asking(Mode mode, Shell shell, const std::vector<Rule>& configured,
                         const std::vector<Rule>& remembered, std::string_view command,
                         const DecisionReading& reading);

// ask: the remembered rules; allowlist: built-in, configured, remembered; else none.
std::vector<Rule> effective_rules(Mode mode, Shell shell, const std::vector<Rule>& configured,
                                  const std::vector<Rule>& remembered);

// The built-in rules for the shell, in order.
std::vector<Rule> default_rules(Shell shell);

// A prefix rule of the words of one plain command, or the refusal text.
std::expected<Rule, std::string> prefix_rule(std::string_view text, Shell shell);

// Some rule allows the command.
bool allowed(const std::vector<Rule>& rules, std::string_view command, Shell shell);

// The words rules are matched against, or none when no rule may allow the command
// (cmd, system changes, script files, must-ask commands, anything but one plain
// command).
std::optional<std::vector<std::string>> allow_words(std::string_view command, Shell shell);
// The same over the shared readings of a decision, decision_reading(command, shell).
std::optional<std::vector<std::string>> allow_words(std::string_view command, Shell shell,
                                                    const DecisionReading& reading);

// With `windows` the program word is compared without case and without ".exe"; the
// other words always byte for byte.
bool rule_matches(const Rule& rule, const std::vector<std::string>& words, bool windows);

// The process ids a plain kill command names, when it names nothing else.
std::optional<std::vector<std::uint32_t>> kill_pids(std::string_view command, Shell shell);

}  // namespace quor_remote
