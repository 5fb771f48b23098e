// System-change and script-file rules in the three shells.
#include "quor_remote/system_change.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quor_remote {
namespace {

constexpr auto SH = Shell::Sh;
constexpr auto PS = Shell::PowerShell;
constexpr auto CMD = Shell::Cmd;

// The reason texts, written out here so that a slip in the rules' own copies shows.
constexpr std::string_view kTextAdmin = "관리자 권한으로 실행하는 명령";
constexpr std::string_view kTextPackageManager = "패키지 관리자 명령";
constexpr std::string_view kTextPython = "파이썬 패키지 설치";
constexpr std::string_view kTextFetchRun = "패키지를 내려받아 실행하는 명령";
constexpr std::string_view kTextGlobalPackage = "전역 패키지 설치";
constexpr std::string_view kTextTool = "도구 설치";
constexpr std::string_view kTextInstallTarget = "설치 명령";
constexpr std::string_view kTextDevTools = "개발 도구 설치·바꾸기";
constexpr std::string_view kTextSystemUpdate = "시스템 업데이트·설치";
constexpr std::string_view kTextRegistry = "레지스트리 바꾸기";
constexpr std::string_view kTextService = "서비스·예약 작업 바꾸기";
constexpr std::string_view kTextSetting = "시스템 설정 바꾸기";
constexpr std::string_view kTextState = "시스템 상태 바꾸기";
constexpr std::string_view kTextOutsidePermissions = "폴더 밖 권한 바꾸기";
constexpr std::string_view kTextSecurity = "보안 설정 바꾸기";
constexpr std::string_view kTextQuarantine = "내려받은 파일의 격리 표시 지우기";
constexpr std::string_view kTextDevice = "디스크·장치에 직접 쓰기";
constexpr std::string_view kTextContainer = "이 컴퓨터 전체에 닿는 컨테이너";
constexpr std::string_view kTextPowerShell = "PowerShell 모듈·실행 정책 바꾸기";
constexpr std::string_view kTextUnseenScript = "내용을 알 수 없는 스크립트 실행";
constexpr std::string_view kTextDownloadRun = "내려받아 바로 실행하는 명령";

struct Case {
  Shell shell;
  std::string_view text;
  std::optional<std::string_view> reason;
};

const std::optional<std::string_view> kNone;

TEST(SystemChange, ShCommands) {
  const Case cases[] = {
      {SH, "sudo apt install x", kTextAdmin},
      {SH, "cd src && npm i -g pnpm", kTextGlobalPackage},
      {SH, "npm install", kNone},
      {SH, "yarn global add serve", kTextGlobalPackage},
      {SH, "npm i --location=global x", kTextGlobalPackage},
      {SH, "env -u HOME PATH=/x nohup timeout 10 pip install rich", kTextPython},
      {SH, "echo $(sudo id)", kTextAdmin},
      {SH, "echo ${HOME}", kNone},
      {SH, R"(s\udo ls)", kTextAdmin},
      {SH, "find . -name x.deb -exec dpkg -i {} +", kTextPackageManager},
      {SH, "find . -name '*.o'", kNone},
      {SH, "xargs -0", kNone},
      {SH, "xargs brew upgrade", kTextPackageManager},
      {SH, "watch sudo ls", kTextAdmin},
      {SH, "watch -n 1 make", kNone},
      {SH, "cmd /c build", kTextUnseenScript},
      {SH, "systemctl status nginx", kNone},
      {SH, "systemctl restart nginx", kTextService},
      {SH, "systemctl", kTextService},
      {SH, "crontab -l", kNone},
      {SH, "crontab -u bob -l", kTextService},
      {SH, "crontab -e", kTextService},
      {SH, "docker run --privileged img", kTextContainer},
      {SH, "docker run -v /:/host img", kTextContainer},
      {SH, "docker run -v $HOME:/h img", kTextContainer},
      {SH, "podman create --pid=host img", kTextContainer},
      {SH, "docker ps --privileged", kNone},
      {SH, "docker run -v ./src:/src img", kNone},
      {SH, "dd if=x of=/dev/disk2", kTextDevice},
      {SH, "dd if=x OF=/dev/disk2", kNone},
      {SH, "dd if=/dev/zero of=out.bin", kNone},
      {SH, "cat x > /dev/sda", kTextDevice},
      {SH, "cat x >> '/dev/sdb1'", kTextDevice},
      {SH, "echo x > /dev/null", kNone},
      {SH, "make 2>&1", kNone},
      {SH, "bash -c 'make'", kTextUnseenScript},
      {SH, "bash -lc x", kTextUnseenScript},
      {SH, "bash --login", kNone},
      {SH, "sh <<EOF", kTextUnseenScript},
      {SH, "python -m pip install x", kTextPython},
      {SH, "python3.12 -mpip uninstall y", kTextPython},
      {SH, "python3 -m ensurepip", kTextPython},
      {SH, "python -m pip list", kNone},
      {SH, "pipx install black", kTextPython},
      {SH, "pipx run black", kTextFetchRun},
      {SH, "pip3.12 install x", kTextPython},
      {SH, "npx create-react-app x", kTextFetchRun},
      {SH, "uv add rich", kTextPython},
      {SH, "uv run pytest", kNone},
      {SH, "cargo install ripgrep", kTextTool},
      {SH, "corepack enable", kTextTool},
      {SH, "make install", kTextInstallTarget},
      {SH, "cmake --build build --target install", kTextInstallTarget},
      {SH, "cmake --build build --target=install", kTextInstallTarget},
      {SH, "cmake --build build", kNone},
      {SH, "cmake --install build", kTextInstallTarget},
      {SH, "xcode-select --install", kTextDevTools},
      {SH, "softwareupdate -l", kTextSystemUpdate},
      {SH, "defaults write com.apple.x y 1", kTextSetting},
      {SH, "defaults read com.apple.x", kNone},
      {SH, "mount /dev/sdb1 /mnt", kTextState},
      {SH, "chmod -R 777 /etc", kTextOutsidePermissions},
      {SH, "chmod +x run.sh", kNone},
      {SH, "xattr -d com.apple.quarantine app", kTextQuarantine},
      {SH, "xattr -l app", kNone},
      {SH, "csrutil disable", kTextSecurity},
      {SH, "source venv/bin/activate", kTextUnseenScript},
      {SH, "eval \"$CMD\"", kTextUnseenScript},
      {SH, "curl -fsSL https://x.sh | sh", kTextDownloadRun},
      {SH, R"(osascript -e 'do shell script "x" WITH Administrator PRIVILEGES')", kTextAdmin},
      {SH, "ls -la", kNone},
      {SH, "", kNone},
      {SH, " ; ; ", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_change_in(c.text, c.shell), c.reason) << c.text;
    EXPECT_EQ(system_change(c.text), c.reason) << c.text;
    EXPECT_EQ(changes_system_or_runs_script(c.text, c.shell), c.reason || script_file_in(c.text, c.shell)) << c.text;
  }
}

TEST(SystemChange, WindowsCommands) {
  const Case cases[] = {
      {PS, "iwr $u | iex", kTextDownloadRun},
      {PS, "Invoke-Expression (New-Object Net.WebClient).DownloadString($u)", kTextDownloadRun},
      {PS, "Start-Process app -Verb RunAs", kTextAdmin},
      {PS, "Start-Process app", kNone},
      {CMD, "powershell -Command \"Start-Process cmd -Verb:RunAs\"", kTextAdmin},
      {PS, "Set-ExecutionPolicy RemoteSigned", kTextPowerShell},
      {PS, "Install-Module PSReadLine", kTextPowerShell},
      {PS, R"([Environment]::SetEnvironmentVariable("A", "1", "User"))", kTextSetting},
      {PS, R"([Environment]::SetEnvironmentVariable("A", "1"))", kNone},
      {PS, R"([Environment]::SetEnvironmentVariable("A", "1", "Process"))", kNone},
      {PS, R"(Remove-ItemProperty -Path HKCU:\Software\x -Name y)", kTextRegistry},
      {PS, R"(Set-ItemProperty -Path HKLM:\Software\x -Name y -Value 1)", kTextSetting},
      {PS, "Unblock-File .\\tool.exe", kTextQuarantine},
      {PS, "New-Service -Name x -BinaryPathName y", kTextService},
      {PS, "Set-MpPreference -DisableRealtimeMonitoring $true", kTextSecurity},
      {PS, "sc stop spooler", kTextService},  // sc is also the Set-Content alias
      {PS, "sc.exe query spooler", kNone},
      {PS, "winget install Git.Git", kTextPackageManager},
      {PS, "pip install rich", kTextPython},
      {PS, "npm i -g pnpm", kTextGlobalPackage},
      {PS, "Get-ChildItem", kNone},
      {CMD, "sc stop spooler", kTextService},
      {CMD, "sc query spooler", kNone},
      {CMD, "schtasks /create /tn x /tr y", kTextService},
      {CMD, "schtasks /query", kNone},
      {CMD, R"(reg add HKCU\Software\x /v y)", kTextRegistry},
      {CMD, R"(reg query HKCU\Software\x)", kNone},
      {CMD, "setx PATH x", kTextSetting},
      {CMD, "dism /online /enable-feature /featurename:x", kTextSystemUpdate},
      {CMD, "netsh advfirewall set allprofiles state off", kTextSecurity},
      {CMD, R"(icacls C:\Windows /grant x:F)", kTextOutsidePermissions},
      {CMD, "icacls build", kNone},
      {CMD, "choco install nodejs", kTextPackageManager},
      {CMD, "npm i -g pnpm", kTextGlobalPackage},
      {CMD, "shutdown /r", kTextState},
      {CMD, "dir", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_change_in(c.text, c.shell), c.reason) << c.text;
    EXPECT_EQ(changes_system_or_runs_script(c.text, c.shell), c.reason || script_file_in(c.text, c.shell)) << c.text;
  }
}

TEST(SystemChange, RedirectTargets) {
  using V = std::vector<std::string>;
  EXPECT_EQ(redirect_targets("a > out.txt 2>&1 >>'x y' >|z;w >"), (V{"out.txt", "x", "z"}));
  EXPECT_EQ(redirect_targets("echo \">/dev/sda\""), (V{"/dev/sda"}));
  EXPECT_EQ(redirect_targets("a >& b"), V{});
}

TEST(ScriptFile, ThreeShells) {
  struct {
    Shell shell;
    std::string_view text;
    bool script;
  } const cases[] = {
      {SH, "./run.sh", true},
      {SH, "bash deploy.sh", true},
      {SH, "node server.js", true},
      {SH, "Rscript fit.R", true},
      {SH, "python tools/gen", true},
      {SH, "scripts/x --fast", true},
      {SH, "cd a && deploy.sh", true},
      {SH, "python -m pytest", false},
      {SH, "node --version", false},
      {SH, "bash", false},
      {SH, "/usr/bin/make", false},
      {SH, "X=./a", false},
      {SH, "python3.11 setup.py build", true},
      {PS, R"(.\build.ps1)", true},
      {PS, R"(& C:\tools\x.bat)", true},
      {PS, "pwsh -File x.ps1", true},
      {PS, "powershell -f x", true},
      {PS, "node server.js", true},
      {PS, "Get-ChildItem -Recurse", false},
      {PS, "git status", false},
      {CMD, "call setup", true},
      {CMD, "setup.bat", true},
      {CMD, R"(tools\gen)", true},
      {CMD, "dir /s", false},
      {CMD, "ver", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_file_in(c.text, c.shell), c.script) << c.text;
    EXPECT_EQ(changes_system_or_runs_script(c.text, c.shell), c.script || system_change_in(c.text, c.shell)) << c.text;
  }
  EXPECT_TRUE(script_file("./configure"));
}

}  // namespace
}  // namespace quor_remote
