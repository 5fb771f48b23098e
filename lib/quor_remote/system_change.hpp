#pragma once
// Two questions the allow list asks of a command before any rule may let it run
// unasked: does it change the computer outside the project (installs, administrator
// rights, services, registry, security or system settings, devices, privileged
// containers, the download quarantine mark, code whose content cannot be seen), and
// does it run a script file. Pure functions of the text and the runner's shell.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/forbidden.hpp"
#include "quor_remote/mode.hpp"

namespace quor_remote {

// Reason texts.
inline constexpr std::string_view kChangeAdmin = "관리자 권한으로 실행하는 명령";
inline constexpr std::string_view kChangePackageManager = "패키지 관리자 명령";
inline constexpr std::string_view kChangePython = "파이썬 패키지 설치";
inline constexpr std::string_view kChangeFetchRun = "패키지를 내려받아 실행하는 명령";
inline constexpr std::string_view kChangeGlobalPackage = "전역 패키지 설치";
inline constexpr std::string_view kChangeTool = "도구 설치";
inline constexpr std::string_view kChangeInstallTarget = "설치 명령";
inline constexpr std::string_view kChangeDevTools = "개발 도구 설치·바꾸기";
inline constexpr std::string_view kChangeSystemUpdate = "시스템 업데이트·설치";
inline constexpr std::string_view kChangeRegistry = "레지스트리 바꾸기";
inline constexpr std::string_view kChangeService = "서비스·예약 작업 바꾸기";
inline constexpr std::string_view kChangeSetting = "시스템 설정 바꾸기";
inline constexpr std::string_view kChangeState = "시스템 상태 바꾸기";
inline constexpr std::string_view kChangeOutsidePermissions = "폴더 밖 권한 바꾸기";
inline constexpr std::string_view kChangeSecurity = "보안 설정 바꾸기";
inline constexpr std::string_view kChangeQuarantine = "내려받은 파일의 격리 표시 지우기";
inline constexpr std::string_view kChangeDevice = "디스크·장치에 직접 쓰기";
inline constexpr std::string_view kChangeContainer = "이 컴퓨터 전체에 닿는 컨테이너";
inline constexpr std::string_view kChangePowerShell = "PowerShell 모듈·실행 정책 바꾸기";
inline constexpr std::string_view kChangeUnseenScript = "내용을 알 수 없는 스크립트 실행";
inline constexpr std::string_view kChangeDownloadRun = "내려받아 바로 실행하는 명령";

// The system-change reason of a command in the runner's shell, or none.
std::optional<std::string_view> system_change_in(std::string_view text, Shell shell);
// The same over the shared readings of a decision, decision_reading(text, shell).
std::optional<std::string_view> system_change_in(std::string_view text, Shell shell, const DecisionReading& reading);
// The same for a sh text.
std::optional<std::string_view> system_change(std::string_view text);
// The same over the one reading of what the text runs: its sh reading at depth 0 and
// danger::runs_of(text, reading).
std::optional<std::string_view> system_change(std::string_view text, const danger::Parsed& reading,
                                              const danger::Runs& runs);
// The command runs a script file.
bool script_file_in(std::string_view text, Shell shell);
bool script_file(std::string_view text);
// system_change_in or script_file_in, reading the text once per reader (the allow
// list asks both and needs only yes or no).
bool changes_system_or_runs_script(std::string_view text, Shell shell);
// The same with the text's reading in the runner's shell, parsed(text, shell), at hand.
bool changes_system_or_runs_script(std::string_view text, Shell shell, const danger::Parsed& reading);
// The same for a sh text over the one reading of what it runs.
bool changes_system_or_runs_script(std::string_view text, const danger::Parsed& reading, const danger::Runs& runs);

// The checks on the whole text (all shells): administrator wording, download and run,
// writes redirected to a device.
std::optional<std::string_view> text_change(std::string_view text);
// The change table for one program call: its name, arguments as written, program word
// as written (sh only; empty for the Windows readers) and whether the Windows rows
// apply.
std::optional<std::string_view> change_reason(std::string_view name, const std::vector<std::string>& args,
                                              std::string_view word, bool windows);
// The Windows-only rows of the table.
std::optional<std::string_view> cmdlet_change(std::string_view name, const std::vector<std::string>& args,
                                              const std::vector<std::string>& lowered);
// The words named by output redirections ("> file", ">> file"), quotes left out, in
// text order.
std::vector<std::string> redirect_targets(std::string_view text);

}  // namespace quor_remote
