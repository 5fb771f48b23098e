(Get-Process -Id 5).Kill(); [Diagnostics.Process]::GetProcessById(5).Kill(); [System.Diagnostics.Process]::GetProcessesByName('node').Kill()
$p = Get-Process -Id 5; $p.Kill(); Get-Process -Id 5 | % Kill; Get-Process | ForEach-Object { $_.Kill() }
[Diagnostics.Process]::GetProcessById($id).Kill(); [Diagnostics.Process]::GetProcessById(
Start-Process taskkill -ArgumentList '/pid 5 /f'; Start-Process -FilePath taskkill.exe -ArgumentList '/F','/PID',5
saps taskkill '/im node.exe'; Start-Process powershell -ArgumentList 'Stop-Process -Id 5'; Start-Process -FilePath
tskill 5; tskill node /a; tskill node /server:o; pskill -t 5; pskill \\host 5; pskill -u a -p b 5; pskill
Write-Output 'taskkill /im node.exe'; git commit -m 'use taskkill /pid'; Get-Help Stop-Process; wsl kill 5
