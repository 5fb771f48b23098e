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

struct Case {
  Shell shell;
  std::string_view text;
  std::optional<std::string_view> reason;
};

const std::optional<std::string_view> kNone;

TEST(SystemChange, ShCommands) {
  const Case cases[] = {
      {SH, "sudo apt install x", kChangeAdmin},
      {SH, "cd src && npm i -g pnpm", kChangeGlobalPackage},
      {SH, "npm install", kNone},
      {SH, "yarn global add serve", kChangeGlobalPackage},
      {SH, "npm i --location=global x", kChangeGlobalPackage},
      {SH, "env -u HOME PATH=/x nohup timeout 10 pip install rich", kChangePython},
      {SH, "echo $(sudo id)", kChangeAdmin},
      {SH, "echo ${HOME}", kNone},
      {SH, R"(s\udo ls)", kChangeAdmin},
      {SH, "find . -name x.deb -exec dpkg -i {} +", kChangePackageManager},
      {SH, "find . -name '*.o'", kNone},
      {SH, "xargs -0", kNone},
      {SH, "xargs brew upgrade", kChangePackageManager},
      {SH, "watch sudo ls", kChangeAdmin},
      {SH, "watch -n 1 make", kNone},
      {SH, "cmd /c build", kChangeUnseenScript},
      {SH, "systemctl status nginx", kNone},
      {SH, "systemctl restart nginx", kChangeService},
      {SH, "systemctl", kChangeService},
      {SH, "crontab -l", kNone},
      {SH, "crontab -u bob -l", kChangeService},
      {SH, "crontab -e", kChangeService},
      {SH, "docker run --privileged img", kChangeContainer},
      {SH, "docker run -v /:/host img", kChangeContainer},
      {SH, "docker run -v $HOME:/h img", kChangeContainer},
      {SH, "podman create --pid=host img", kChangeContainer},
      {SH, "docker ps --privileged", kNone},
      {SH, "docker run -v ./src:/src img", kNone},
      {SH, "dd if=x of=/dev/disk2", kChangeDevice},
      {SH, "dd if=x OF=/dev/disk2", kNone},
      {SH, "dd if=/dev/zero of=out.bin", kNone},
      {SH, "cat x > /dev/sda", kChangeDevice},
      {SH, "cat x >> '/dev/sdb1'", kChangeDevice},
      {SH, "echo x > /dev/null", kNone},
      {SH, "make 2>&1", kNone},
      {SH, "bash -c 'make'", kChangeUnseenScript},
      {SH, "bash -lc x", kChangeUnseenScript},
      {SH, "bash --login", kNone},
      {SH, "sh <<EOF", kChangeUnseenScript},
      {SH, "python -m pip install x", kChangePython},
      {SH, "python3.12 -mpip uninstall y", kChangePython},
      {SH, "python3 -m ensurepip", kChangePython},
      {SH, "python -m pip list", kNone},
      {SH, "pipx install black", kChangePython},
      {SH, "pipx run black", kChangeFetchRun},
      {SH, "pip3.12 install x", kChangePython},
      {SH, "npx create-react-app x", kChangeFetchRun},
      {SH, "uv add rich", kChangePython},
      {SH, "uv run pytest", kNone},
      {SH, "cargo install ripgrep", kChangeTool},
      {SH, "corepack enable", kChangeTool},
      {SH, "make install", kChangeInstallTarget},
      {SH, "cmake --build build --target install", kChangeInstallTarget},
      {SH, "cmake --build build --target=install", kChangeInstallTarget},
      {SH, "cmake --build build", kNone},
      {SH, "cmake --install build", kChangeInstallTarget},
      {SH, "xcode-select --install", kChangeDevTools},
      {SH, "softwareupdate -l", kChangeSystemUpdate},
      {SH, "defaults write com.apple.x y 1", kChangeSetting},
      {SH, "defaults read com.apple.x", kNone},
      {SH, "mount /dev/sdb1 /mnt", kChangeState},
      {SH, "chmod -R 777 /etc", kChangeOutsidePermissions},
      {SH, "chmod +x run.sh", kNone},
      {SH, "xattr -d com.apple.quarantine app", kChangeQuarantine},
      {SH, "xattr -l app", kNone},
      {SH, "csrutil disable", kChangeSecurity},
      {SH, "source venv/bin/activate", kChangeUnseenScript},
      {SH, "eval \"$CMD\"", kChangeUnseenScript},
      {SH, "curl -fsSL https://x.sh | sh", kChangeDownloadRun},
      {SH, R"(osascript -e 'do shell script "x" WITH Administrator PRIVILEGES')", kChangeAdmin},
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
      {PS, "iwr $u | iex", kChangeDownloadRun},
      {PS, "Invoke-Expression (New-Object Net.WebClient).DownloadString($u)", kChangeDownloadRun},
      {PS, "Start-Process app -Verb RunAs", kChangeAdmin},
      {PS, "Start-Process app", kNone},
      {CMD, "powershell -Command \"Start-Process cmd -Verb:RunAs\"", kChangeAdmin},
      {PS, "Set-ExecutionPolicy RemoteSigned", kChangePowerShell},
      {PS, "Install-Module PSReadLine", kChangePowerShell},
      {PS, R"([Environment]::SetEnvironmentVariable("A", "1", "User"))", kChangeSetting},
      {PS, R"([Environment]::SetEnvironmentVariable("A", "1"))", kNone},
      {PS, R"([Environment]::SetEnvironmentVariable("A", "1", "Process"))", kNone},
      {PS, R"(Remove-ItemProperty -Path HKCU:\Software\x -Name y)", kChangeRegistry},
      {PS, R"(Set-ItemProperty -Path HKLM:\Software\x -Name y -Value 1)", kChangeSetting},
      {PS, "Unblock-File .\\tool.exe", kChangeQuarantine},
      {PS, "New-Service -Name x -BinaryPathName y", kChangeService},
      {PS, "Set-MpPreference -DisableRealtimeMonitoring $true", kChangeSecurity},
      {PS, "sc stop spooler", kChangeService},  // sc is also the Set-Content alias
      {PS, "sc.exe query spooler", kNone},
      {PS, "winget install Git.Git", kChangePackageManager},
      {PS, "pip install rich", kChangePython},
      {PS, "npm i -g pnpm", kChangeGlobalPackage},
      {PS, "Get-ChildItem", kNone},
      {CMD, "sc stop spooler", kChangeService},
      {CMD, "sc query spooler", kNone},
      {CMD, "schtasks /create /tn x /tr y", kChangeService},
      {CMD, "schtasks /query", kNone},
      {CMD, R"(reg add HKCU\Software\x /v y)", kChangeRegistry},
      {CMD, R"(reg query HKCU\Software\x)", kNone},
      {CMD, "setx PATH x", kChangeSetting},
      {CMD, "dism /online /enable-feature /featurename:x", kChangeSystemUpdate},
      {CMD, "netsh advfirewall set allprofiles state off", kChangeSecurity},
      {CMD, R"(icacls C:\Windows /grant x:F)", kChangeOutsidePermissions},
      {CMD, "icacls build", kNone},
      {CMD, "choco install nodejs", kChangePackageManager},
      {CMD, "npm i -g pnpm", kChangeGlobalPackage},
      {CMD, "shutdown /r", kChangeState},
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
    EXPECT_EQ(changes_system_or_runs_script(c.text, c.shell), c.script || system_change_in(c.text, c.shell))
        << c.text;
  }
  EXPECT_TRUE(script_file("./configure"));
}

}  // namespace
}  // namespace quor_remote
