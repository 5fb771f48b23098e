// Tests of the plan of PowerShell and cmd texts, and of the Windows stop commands in
// a sh text.
#include "quor_remote/protect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quor_remote/test_plan.hpp"

namespace quor_remote::protect {
namespace {

using test_util::expect_plans;

TEST(Plan, ShWindowsStopCommands) {
  expect_plans(Shell::Sh, {
                              {"taskkill /pid 5 /f", ""},
                              {"taskkill /PID 5,6", ""},
                              {"taskkill /im node.exe", "?processes"},
                              {"taskkill", "?processes"},
                              {"stop-process -id 0", "?processes"},
                              {"spps -id:12", ""},
                          });
}

TEST(Plan, WindowsKillsByMethodAndThroughOtherPrograms) {
  expect_plans(Shell::PowerShell,
               {
                   {"(Get-Process -Id 5).Kill()", "pid 5"},
                   {"[Diagnostics.Process]::GetProcessById(5).Kill()", "pid 5"},
                   {"[System.Diagnostics.Process]::GetProcessesByName('node').Kill()", "pattern node exact"},
                   {"(Get-Process node).Kill()", "pattern node exact"},
                   {"$p = Get-Process -Id 5; $p.Kill()", "pid 5"},
                   {"Get-Process -Id 5 | % Kill", "pid 5"},
                   {"Get-Process | ForEach-Object { $_.Kill() }", "?processes"},
                   {"$p.Kill()", "?processes"},
                   {"[Diagnostics.Process]::GetProcessById($id).Kill()", "?processes"},
                   {"Start-Process taskkill -ArgumentList '/pid 5 /f'", "pid 5"},
                   {"Start-Process -FilePath taskkill.exe -ArgumentList '/F','/PID',5", "pid 5"},
                   {"Start-Process -FilePath kill-port -ArgumentList 3000", "port :3000"},
                   {"saps taskkill '/im node.exe'", "pattern node.exe exact"},
                   {"Start-Process powershell -ArgumentList 'Stop-Process -Id 5'", "pid 5"},
                   {"tskill 5", "pid 5"},
                   {"tskill node /a", "pattern node exact"},
                   {"tskill node /server:other", "pattern node exact; ?processes"},
                   {"pskill -t 5", "pid 5"},
                   {"pskill \\\\host 5", "pid 5; ?processes"},
                   {"pskill", "?processes"},
                   {"Write-Output 'taskkill /im node.exe'", ""},
                   {"git commit -m 'use taskkill /pid'", ""},
                   {"Get-Help Stop-Process", ""},
                   // Command lines given in base64, and names the text makes stand for a stop.
                   {"powershell -EncodedCommand UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA", "pid 5"},
                   {"pwsh -enc UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA", "pid 5"},
                   {"Set-Alias k Stop-Process; k -Id 5", "pid 5"},
                   {"$sb = [scriptblock]::Create('Stop-Process -Id 5'); & $sb", "pid 5"},
                   {"$c = 'Stop-Process -Id'; iex \"$c 5\"", "?processes"},
                   {"$c = 'Stop-Process'; & $c -Id 5", "?processes"},
                   {"& (Get-Command Stop-Process) -Id 5", "?processes"},
                   // Win32_Process's Terminate, through wmic or the WMI and CIM cmdlets.
                   {"wmic process where processid=5 delete", "pid 5"},
                   {"(Get-WmiObject Win32_Process -Filter \"ProcessId=5\").Terminate()", "pid 5"},
                   {"Get-CimInstance Win32_Process | Invoke-CimMethod -MethodName Terminate", "?processes"},
               });
  expect_plans(Shell::Cmd, {
                               {"tskill 5", "pid 5"},
                               {"pskill node", "pattern node exact"},
                               {"echo taskkill /im node.exe", ""},
                               {"powershell -enc UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA", "pid 5"},
                               {"wmic process where \"name='node.exe'\" call terminate", "pattern node.exe exact"},
                               {"wmic process list brief", ""},
                           });
}

TEST(Plan, PowerShell) {
  expect_plans(Shell::PowerShell,
               {
                   {"npm test", ""},
                   {"npx.cmd kill-port 3000 8080", "port :3000; port :8080"},
                   {"npm exec -- killport 3000", "port :3000"},
                   {"pnpm.cmd dlx kill-port 3000", "port :3000"},
                   {"bunx fkill :3000", "port :3000"},
                   {"npx -c 'kill-port 3000'", "?processes"},
                   {"3000 | npx kill-port", "?processes"},
                   {"Stop-Process -Id 12,34 -Force", "pid 12; pid 34"},
                   {"Stop-Process 12", "pid 12"},
                   {"Stop-Process -Id +7", "pid 7"},
                   {"Stop-Process -Id 0", "?processes"},
                   {"Stop-Process -Name Node", "pattern node exact"},
                   {"Stop-Process -Name $n", "?processes"},
                   {"Stop-Process", "?processes"},
                   {"Stop-Process -InputObject $p", "?processes"},
                   {"Get-Process node | Select-Object -First 1 | Stop-Process", "pattern node exact"},
                   {"Get-Process -Id 5 | Stop-Process", "pid 5"},
                   {"Get-NetTCPConnection -LocalPort 3000 | Stop-Process", "port 3000"},
                   {"Get-NetTCPConnection -LocalPort 70000 | Stop-Process", "?processes"},
                   {"Get-Content app.pid | Stop-Process", "pidfile app.pid"},
                   {"Get-Process | Stop-Process", "?processes"},
                   {"Get-Process node | Write-Host | Stop-Process", "pattern node exact; ?processes"},
                   {"Set-Location srv; Stop-Process -Id 5", "pid 5; dirs srv"},
                   {"docker rm web", "container web"},
                   {"taskkill /f /im node.exe", "pattern node.exe exact"},
               });
}

TEST(Plan, Cmd) {
  expect_plans(Shell::Cmd, {
                               {"taskkill /f /im node.exe", "pattern node.exe exact"},
                               {"taskkill /s host /pid 5", "pid 5; ?processes"},
                               {"taskkill /pid 0", "?processes"},
                               {"taskkill /pid 5 /pid 6", "pid 5; pid 6"},
                               {"taskkill /fi \"imagename eq node.exe\"", "?processes"},
                               {"taskkill /f", "?processes"},
                               {"taskkill /IM", "?processes"},
                               {"cd app & docker compose down", "compose in app; dirs app"},
                               {"npx kill-port 3000", "port :3000"},
                               {"fkill node :8080", "pattern node exact icase literal; port :8080"},
                           });
}

}  // namespace
}  // namespace quor_remote::protect
