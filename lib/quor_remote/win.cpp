// STUB: placeholder bodies so callers can build against win.hpp; the real rules
// replace these shortly.
#include "quor_remote/win.hpp"

namespace quor_remote::win {

std::vector<std::string> option_values(const std::vector<std::string>&, const std::vector<std::string_view>&) {
  return {};
}
std::vector<std::string> positional_values(const std::vector<std::string>&, const std::vector<std::string_view>&) {
  return {};
}
std::vector<std::string> path_values(const std::vector<std::string>&) { return {}; }
bool has_arg(const std::vector<std::string>&, std::string_view) { return false; }
bool is_pid_list(std::string_view) { return false; }
bool is_true_value(std::string_view) { return false; }
bool is_agent_file(std::string_view) { return false; }
bool is_critical_process(std::string_view) { return false; }
std::string process_program(std::string_view) { return {}; }
bool is_root_or_home(std::string_view) { return false; }
bool kills_only_pids(const std::vector<std::string>&) { return false; }
std::optional<std::string_view> must_ask_reason(const danger::Cmd&, const std::vector<std::string>&) {
  return std::nullopt;
}
std::optional<std::string_view> never_run_reason(const danger::Cmd&, const std::vector<std::string>&) {
  return std::nullopt;
}
std::optional<std::string_view> pipeline_never_run(const danger::Parsed&) { return std::nullopt; }
bool lists_root(const danger::Cmd&) { return false; }
bool removes_recursively(const danger::Cmd&) { return false; }
bool kills_self_by_name(const danger::Parsed&, const std::vector<std::string>&) { return false; }
std::optional<std::vector<std::uint32_t>> named_pids(const std::vector<std::string>&) { return std::nullopt; }

}  // namespace quor_remote::win

namespace quor_remote {
std::vector<std::string> own_program_names(const std::vector<std::string>&) { return {}; }
}  // namespace quor_remote
