// Arbitrary bytes into the run decision under every mode and shell, the rule maker, the
// kill-id reader and the Windows name tests: they must return, never crash or hang. A
// rule made from a text must allow that very text whenever the allow list reads the
// same words from it; the combined system-change and script-file question must agree
// with the two; the decision in the ask and allowlist modes must agree with allowed()
// over effective_rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quor_remote/allow.hpp"
#include "quor_remote/system_change.hpp"
#include "quor_remote/win.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quor_remote;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Shell shell : {Shell(Shell::Sh), Shell(Shell::PowerShell), Shell(Shell::Cmd)}) {
    std::vector<Rule> rules;
    if (auto rule = prefix_rule(text, shell)) {
      if (rule->tokens.empty() || !rule->prefix) std::abort();
      rules.push_back(*rule);
      // A made rule covers its own text when the allow list reads the same words from
      // it (PowerShell keeps the empty words of doubled spaces), and nothing covers a
      // text the allow list does not read at all.
      auto words = allow_words(text, shell);
      bool covered = allowed(rules, text, shell);
      if (words ? (*words == rule->tokens && !covered) : covered) std::abort();
    }
    // The decision walks the rule lists of a mode in place; it must agree with the
    // rules effective_rules lists for that mode.
    for (Mode mode : {Mode(Mode::ReadOnly), Mode(Mode::Ask), Mode(Mode::Allowlist), Mode(Mode::Auto)}) {
      bool runs = runs_without_asking(mode, shell, rules, rules, text);
      if ((mode == Mode::Ask || mode == Mode::Allowlist) &&
          runs != allowed(effective_rules(mode, shell, rules, rules), text, shell))
        std::abort();
    }
    if (auto ids = kill_pids(text, shell))
      for (auto id : *ids)
        if (id < 2) std::abort();
    bool either = system_change_in(text, shell).has_value() || script_file_in(text, shell);
    if (changes_system_or_runs_script(text, shell) != either) std::abort();
  }
  (void)win::is_root_or_home(text);
  (void)win::is_agent_file(text);
  (void)win::process_program(text);
  (void)win::kills_self(parsed(text, Shell::PowerShell), {std::string(text)});
  return 0;
}
