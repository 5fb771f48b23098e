// The Windows command rules, judged on commands as the PowerShell and cmd readers give
// them, so that the rules and the readers are checked together.
#include "quor_remote/win.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::win {
namespace {

using Ids = std::vector<std::uint32_t>;

constexpr auto PS = Shell::PowerShell;
constexpr auto CMD = Shell::Cmd;

// The reason texts, written out here so that a slip in the rules' own copies shows.
constexpr std::string_view kTextKillsSystem = "이 러너나 시스템 프로세스를 끄는 명령";
constexpr std::string_view kTextKillsAll = "모든 프로세스를 끄는 명령";
constexpr std::string_view kTextPower = "컴퓨터를 끄거나 다시 켜는 명령";
constexpr std::string_view kTextRestorePoints = "시스템 복구 지점·부팅 설정을 지우는 명령";
constexpr std::string_view kTextWipesDisk = "디스크를 지우는 명령";
constexpr std::string_view kTextRootOrHome = "루트나 홈 폴더를 통째로 지우는 명령";
constexpr std::string_view kTextUnseen = "내용을 알 수 없는 명령";
constexpr std::string_view kTextStopsService = "서비스를 멈추는 명령";
constexpr std::string_view kTextRegistryValues = "레지스트리 값을 지우는 명령";
constexpr std::string_view kTextRecycleBin = "휴지통을 비우는 명령";
constexpr std::string_view kTextEmptiesFile = "파일 내용을 비우는 명령";
constexpr std::string_view kTextDeletesOutside = "폴더 밖의 파일을 지우는 명령";
constexpr std::string_view kTextAgentFile = "에이전트 지침 파일을 바꾸는 명령";

std::vector<std::string> lower(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(unicode::ascii_lower(a));
  return out;
}

// What the never-run check asks of these rules: each command, then the pipelines.
std::optional<std::string_view> never_run(std::string_view text, Shell shell) {
  auto p = parsed(text, shell);
  for (const auto& c : p.cmds)
    if (auto r = forbidden(c, lower(c.args))) return r;
  return forbidden_script(p);
}

std::optional<std::string_view> ask(std::string_view text, Shell shell) {
  auto p = parsed(text, shell);
  for (const auto& c : p.cmds)
    if (auto r = must_ask(c, lower(c.args))) return r;
  return std::nullopt;
}

struct Case {
  Shell shell;
  std::string_view text;
  std::optional<std::string_view> reason;
};

const std::optional<std::string_view> kNone;

TEST(WinRules, NeverRunReasons) {
  const Case cases[] = {
      // Deleting a root or home folder whole needs the recursive switch and such a path.
      {PS, R"(Remove-Item -Recurse C:\)", kTextRootOrHome},
      {CMD, R"(rd /s "C:\Users\bob\")", kTextRootOrHome},
      {CMD, R"(rd /s/q C:\Users\bob\src)", kNone},
      {PS, R"(Remove-Item C:\)", kNone},
      {PS, R"(Remove-Item -Path $HOME -Recurse -Force)", kTextRootOrHome},
      {PS, R"(ri -r -fo 'C:\Program Files')", kTextRootOrHome},
      {PS, R"(Remove-Item -Recurse .\build)", kNone},
      {CMD, R"(rmdir /S /Q D:\)", kTextRootOrHome},
      {CMD, R"(del /s /q C:\Windows\*)", kTextRootOrHome},
      {PS, R"([IO.Directory]::Delete('C:\Users\bob', $true))", kTextRootOrHome},
      {PS, R"([IO.Directory]::Delete('C:\Users\bob', $false))", kNone},
      {PS, R"([IO.Directory]::Delete('C:\Users\bob'))", kNone},
      // Disks, power, restore points.
      {PS, "Clear-Disk -Number 1 -RemoveData", kTextWipesDisk},
      {PS, "Format-Volume -DriveLetter D", kTextWipesDisk},
      {CMD, "diskpart", kTextWipesDisk},
      {CMD, R"(cipher /w:C:\)", kTextWipesDisk},
      {CMD, "cipher /e secret", kNone},
      {CMD, "logoff", kTextPower},
      {CMD, "vssadmin delete shadows /all /quiet", kTextRestorePoints},
      {CMD, "vssadmin list shadows", kNone},
      {CMD, "wbadmin DELETE catalog", kTextRestorePoints},
      {CMD, "bcdedit /deletevalue safeboot", kTextRestorePoints},
      {CMD, "bcdedit /enum", kNone},
      // Stopping every process or a system process by name.
      {CMD, "taskkill /F /IM node.exe", kNone},
      {CMD, "taskkill /IM *", kTextKillsAll},
      {CMD, "taskkill /IM lsass.exe", kTextKillsSystem},
      {CMD, R"(taskkill /FI "USERNAME eq bob")", kTextKillsAll},
      {CMD, R"(taskkill /f /fi "SESSION eq 1")", kTextKillsAll},
      {PS, "taskkill /im node.exe,winlogon.exe", kTextKillsSystem},
      {PS, "Stop-Process -Name *", kTextKillsAll},
      {PS, "Stop-Process -Name csrss", kTextKillsSystem},
      {PS, "Stop-Process -Name node -Force", kNone},
      {PS, "spps -Id 4242", kNone},
      // Across a pipeline.
      {PS, "Get-Process | Stop-Process", kTextKillsAll},
      {PS, "Get-Process * | Stop-Process -Force", kTextKillsAll},
      {PS, "Get-Process -Name * | Stop-Process", kTextKillsAll},
      {PS, "Get-Process node | Stop-Process", kNone},
      {PS, R"(Get-ChildItem C:\ | Remove-Item -Recurse)", kTextRootOrHome},
      {PS, R"(gci $env:USERPROFILE | Remove-Item -Recurse -Force)", kTextRootOrHome},
      {PS, R"(Get-ChildItem C:\ | Remove-Item)", kNone},
      {PS, R"(Get-ChildItem .\out | Remove-Item -Recurse)", kNone},
      {PS, "Get-ChildItem $home; Remove-Item $_ -Recurse", kTextRootOrHome},
      {PS, R"(Get-ChildItem $home; Remove-Item .\build -Recurse)", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(never_run(c.text, c.shell), c.reason) << c.text;
}

TEST(WinRules, MustAskReasons) {
  const Case cases[] = {
      {PS, R"(Set-Content -Path .\AGENTS.md x)", kTextAgentFile},
      {PS, "Out-File CLAUDE.md.", kTextAgentFile},
      {PS, "Set-Content README.md x", kNone},
      {PS, "Set-Content agents.md:stream x", kTextAgentFile},
      {PS, "Add-Content -Value AGENTS.md notes.txt", kNone},
      {PS, "New-Item -ItemType File docs/Claude.MD", kTextAgentFile},
      {PS, "Rename-Item notes.md AGENTS.md", kTextAgentFile},
      {PS, "Rename-Item notes.md README.md", kNone},
      {PS, "[IO.File]::WriteAllText('CLAUDE.md', 'x')", kTextAgentFile},
      {PS, "[IO.File]::WriteAllText('notes.md', 'AGENTS.md')", kNone},
      {PS, "Start-Job -ScriptBlock { npm test }", kTextUnseen},
      {PS, "Invoke-Command -ComputerName srv -ScriptBlock { hostname }", kTextUnseen},
      {PS, "Clear-Content log.txt", kTextEmptiesFile},
      {PS, "Restart-Service spooler", kTextStopsService},
      {PS, "Clear-RecycleBin -Force", kTextRecycleBin},
      {PS, R"(Remove-ItemProperty -Path HKCU:\Software\x -Name y)", kTextRegistryValues},
      {PS, R"([IO.File]::Delete('C:\x.txt'))", kTextDeletesOutside},
      {PS, R"([IO.File]::Delete('..\x.txt'))", kTextDeletesOutside},
      {PS, "[IO.File]::Delete('x.txt')", kNone},
      {PS, "Get-ChildItem", kNone},
      {CMD, "dir", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.text, c.shell), c.reason) << c.text;
}

TEST(WinRules, RootOrHome) {
  for (std::string_view yes :
       {"${env:USERPROFILE}", R"($HOME\*)", "~/", R"(D:\)", R"(C:\Program Files (x86))", "/mnt/c/Users/bob",
        R"(HKLM:\Software)", "/", R"(\*)", "'C:'", R"(\\?\C:\)", R"(\\?\UNC\C:\Users\bob)", "%SystemRoot%",
        "$Env:HomeDrive$Env:HomePath", "c:/users", "/mnt/d", "/mnt/c/users/bob/", "Registry::HKEY_LOCAL_MACHINE",
        // The same folders in other spellings: doubled separators, "." and "..".
        R"(C:\Users\\bob)", R"(C:\Windows\..)", R"(C:\.\Users\bob\src\..)", R"(\.\)"}) {
    EXPECT_TRUE(is_root_or_home(yes)) << yes;
  }
  for (std::string_view no : {R"(C:\Windows\System32)", "/mnt/c/work", "", "''", ".", "build", R"(C:\Users\bob\src)",
                              "/mnt/", "/mnt/cd", "HKLM:\\Software\\Vendor", "c:work"}) {
    EXPECT_FALSE(is_root_or_home(no)) << no;
  }
}

TEST(WinRules, AgentFileAndCriticalNames) {
  for (std::string_view yes :
       {"AGENTS.md", "'.\\AGENTS.md'", "docs/claude.md", "agents.md:stream", "CLAUDE.md. . ", "\"C:\\x\\Agents.MD\""})
    EXPECT_TRUE(is_agent_file(yes)) << yes;
  for (std::string_view no : {"README.md", "agents.md.bak", ":agents.md", "agents", "", "x/agents.md/"})
    EXPECT_FALSE(is_agent_file(no)) << no;
  EXPECT_TRUE(is_critical_process("C:\\Windows\\System32\\LSASS.EXE"));
  EXPECT_TRUE(is_critical_process("kernel_task"));
  EXPECT_FALSE(is_critical_process("node.exe"));
}

TEST(WinRules, ProcessProgram) {
  EXPECT_EQ(process_program(R"("C:\Program Files\nodejs\node.exe" server.js)"), "node");
  EXPECT_EQ(process_program(R"("C:\Program Files\node\node.exe" --x)"), "node");
  EXPECT_EQ(process_program("/usr/local/bin/python3 -m venv env"), "python3");
  EXPECT_EQ(process_program("  C:\\quor\\Quor-Desktop.EXE --runner"), "quor-desktop");
  EXPECT_EQ(process_program("   "), "");
  EXPECT_EQ(own_program_names({"", "/opt/quor/quor-desktop --folder x", "  "}),
            (std::vector<std::string>{"quor-desktop"}));
}

TEST(WinRules, KillsOnlyPids) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(kills_only_pids(V{"-id", "1234,5678", "-force"}));
  EXPECT_TRUE(kills_only_pids(V{"/f", "/t", "/pid", "42"}));
  EXPECT_TRUE(kills_only_pids(V{"42", "-confirm", "$false", "-passthru"}));
  EXPECT_TRUE(kills_only_pids(V{"-confirm:$false", "-pid", "0,5"}));
  EXPECT_FALSE(kills_only_pids(V{"-name", "node"}));
  EXPECT_FALSE(kills_only_pids(V{"0"}));
  EXPECT_FALSE(kills_only_pids(V{}));
  EXPECT_FALSE(kills_only_pids(V{"-force"}));
  EXPECT_FALSE(kills_only_pids(V{"-id"}));
  EXPECT_FALSE(kills_only_pids(V{"1,,2"}));
  EXPECT_FALSE(kills_only_pids(V{"42", "-confirm"}));
  EXPECT_FALSE(kills_only_pids(V{"42", "/im", "node.exe"}));
}

TEST(WinRules, NamedPids) {
  struct {
    std::vector<std::string> words;
    std::optional<Ids> ids;
  } const cases[] = {
      {{"Stop-Process", "-Id", "4242"}, Ids{4242}},
      {{"taskkill", "/PID", "12", "/PID", "13", "/F"}, Ids{12, 13}},
      {{"kill", "1"}, std::nullopt},
      {{"taskkill", "/IM", "x.exe"}, std::nullopt},
      {{"spps", "-Id:7,+8", "-PassThru"}, Ids{7, 8}},
      {{"C:\\Windows\\System32\\taskkill.EXE", "/t", "/pid", "99"}, Ids{99}},
      {{"Stop-Process", "55", "66", "-Force"}, Ids{55, 66}},
      {{"Stop-Process", "-Id"}, std::nullopt},
      {{"Stop-Process", "-Force"}, std::nullopt},
      {{"Stop-Process"}, std::nullopt},
      {{"Stop-Process", "-Name", "node"}, std::nullopt},
      {{"taskkill", "/pid", "4294967296"}, std::nullopt},
      {{"taskkill", "/pid", "4294967295"}, Ids{4294967295u}},
      {{"tskill", "42"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kill_pids(c.words), c.ids) << c.words[0];
}

TEST(WinRules, KillsSelfByName) {
  const std::vector<std::string> own = {R"("C:\Program Files\Quor\quor-desktop.exe" --runner)"};
  struct {
    Shell shell;
    std::string_view text;
    bool hit;
  } const cases[] = {
      {CMD, "taskkill /F /IM quor-desktop.exe", true},
      {CMD, "taskkill /IM quor*", true},
      {CMD, R"(taskkill /IM "Quor-?esktop.EXE")", true},
      {PS, "Stop-Process -Name quor-[a-e]esktop", true},
      {PS, "Get-Process *desk* | Stop-Process", true},
      {PS, "Get-Process -Name node | Stop-Process", false},
      {PS, "Get-Process *desk*", false},
      {CMD, "taskkill /IM node.exe", false},
      {PS, "Stop-Process -Name []uor-desktop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kills_self(parsed(c.text, c.shell), own), c.hit) << c.text;
  EXPECT_FALSE(kills_self(parsed("taskkill /IM *", CMD), {"   "}));
}

TEST(WinRules, ArgumentHelpers) {
  using V = std::vector<std::string>;
  const V args = {"-name", "a, b,,", "-name", "-name", "c", "x,y", "-filter", "*.txt", "z", ""};
  EXPECT_EQ(option_values(args, {"-name"}), (V{"a", "b", "-name", "c"}));
  EXPECT_EQ(positional_values(args, {"-filter"}), (V{"a", "b", "c", "x", "y", "z"}));
  EXPECT_EQ(positional_values(args, {}), (V{"a", "b", "c", "x", "y", "*.txt", "z"}));
  EXPECT_EQ(path_values(V{"-path", "a,b", "-filter", "*.c", "d"}), (V{"a", "b", "d"}));
  EXPECT_TRUE(is_pid_list("0,5"));
  EXPECT_FALSE(is_pid_list("1,,2"));
  EXPECT_FALSE(is_pid_list("+5"));
  EXPECT_TRUE(is_true_value(" $TRUE "));
  EXPECT_FALSE(is_true_value("yes"));
}

}  // namespace
}  // namespace quor_remote::win
