#pragma once
// The Windows command rules of the command safety policy: which PowerShell and cmd
// commands wipe disks, delete restore points, stop every process or a system process,
// delete a drive, home or system folder whole, empty files or the recycle bin, stop
// services, rewrite the agent instruction files or stop this runner itself, and which
// stop commands name nothing but process ids.
//
// Every test is a pure function of its inputs. "Lowered arguments" are a command's
// `args` with ASCII letters lower-cased; the callers make them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"

namespace quor_remote::win {

// Reason texts.
inline constexpr std::string_view kKillsSystem = "이 러너나 시스템 프로세스를 끄는 명령";
inline constexpr std::string_view kKillsAll = "모든 프로세스를 끄는 명령";
inline constexpr std::string_view kPower = "컴퓨터를 끄거나 다시 켜는 명령";
inline constexpr std::string_view kRestorePoints = "시스템 복구 지점·부팅 설정을 지우는 명령";
inline constexpr std::string_view kWipesDisk = "디스크를 지우는 명령";
inline constexpr std::string_view kRootOrHome = "루트나 홈 폴더를 통째로 지우는 명령";
inline constexpr std::string_view kUnseen = "내용을 알 수 없는 명령";
inline constexpr std::string_view kStopsService = "서비스를 멈추는 명령";
inline constexpr std::string_view kRegistryValues = "레지스트리 값을 지우는 명령";
inline constexpr std::string_view kRecycleBin = "휴지통을 비우는 명령";
inline constexpr std::string_view kEmptiesFile = "파일 내용을 비우는 명령";
inline constexpr std::string_view kDeletesOutside = "폴더 밖의 파일을 지우는 명령";
inline constexpr std::string_view kAgentFile = "에이전트 지침 파일을 바꾸는 명령";

// Argument helpers (over lowered arguments).

// For every argument equal to one of `names`: the next argument split at commas,
// pieces trimmed, empty pieces dropped. The walk goes on right after the option.
std::vector<std::string> option_values(const std::vector<std::string>& args,
                                       const std::vector<std::string_view>& names);
// The comma pieces of every argument that is not an option ("-..."); an option named
// in `value_options` takes the next argument with it.
std::vector<std::string> positional_values(const std::vector<std::string>& args,
                                           const std::vector<std::string_view>& value_options);
// The paths a file cmdlet names: -Path and -LiteralPath values, then positionals.
std::vector<std::string> path_values(const std::vector<std::string>& args);
bool has_arg(const std::vector<std::string>& args, std::string_view text);
// Non-empty, not "0", every comma piece a non-empty run of ASCII digits.
bool is_pid_list(std::string_view text);
// "1" or "$true", case and surrounding white space ignored.
bool is_true_value(std::string_view text);

// Name tests.

// AGENTS.md or CLAUDE.md by Windows file-name rules (stream suffix, trailing dots and
// blanks, case).
bool is_agent_file(std::string_view path);
bool is_critical_process(std::string_view program);
// The program name of a process command line ("" when there is none).
std::string process_program(std::string_view line);
// A drive root, home, users, system or program folder, or a registry hive root, in
// Windows, PowerShell, cmd or WSL spelling.
bool is_root_or_home(std::string_view path);

// Command tests.

// Arguments of taskkill or Stop-Process that name process ids and nothing else.
bool kills_only_pids(const std::vector<std::string>& args);
std::optional<std::string_view> must_ask_reason(const danger::Cmd& cmd, const std::vector<std::string>& args);
std::optional<std::string_view> never_run_reason(const danger::Cmd& cmd, const std::vector<std::string>& args);
std::optional<std::string_view> pipeline_never_run(const danger::Parsed& parsed);
// Get-ChildItem of a root or home folder.
bool lists_root(const danger::Cmd& cmd);
// Remove-Item -Recurse.
bool removes_recursively(const danger::Cmd& cmd);
// Get-ChildItem -Recurse.
bool lists_recursively(const danger::Cmd& cmd);
// A taskkill /IM, Stop-Process -Name or Get-Process | Stop-Process whose name or
// pattern matches one of the runner's own programs.
bool kills_self_by_name(const danger::Parsed& parsed, const std::vector<std::string>& own_lines);
// The ids a Windows kill command (its words, program first) names when it names
// nothing else.
std::optional<std::vector<std::uint32_t>> named_pids(const std::vector<std::string>& words);

// The same tests under the names the rest of the policy calls them by.
inline std::optional<std::vector<std::uint32_t>> kill_pids(const std::vector<std::string>& words) {
  return named_pids(words);
}
inline std::optional<std::string_view> forbidden(const danger::Cmd& cmd, const std::vector<std::string>& args) {
  return never_run_reason(cmd, args);
}
inline std::optional<std::string_view> forbidden_script(const danger::Parsed& parsed) {
  return pipeline_never_run(parsed);
}
inline bool protected_root(std::string_view word) { return is_root_or_home(word); }
inline bool kills_self(const danger::Parsed& parsed, const std::vector<std::string>& own_lines) {
  return kills_self_by_name(parsed, own_lines);
}
inline std::optional<std::string_view> must_ask(const danger::Cmd& cmd, const std::vector<std::string>& args) {
  return must_ask_reason(cmd, args);
}
inline bool pids_only(const std::vector<std::string>& args) { return kills_only_pids(args); }
inline bool agent_file(std::string_view word) { return is_agent_file(word); }

}  // namespace quor_remote::win

namespace quor_remote {

// process_program of each of the runner's own process lines, empty names dropped.
std::vector<std::string> own_program_names(const std::vector<std::string>& lines);

}  // namespace quor_remote
