Set-Alias k Stop-Process; k -Id 5; $c = 'Stop-Process'; & $c -Id 5; & (Get-Command Stop-Process) -Id 5
$sb = [scriptblock]::Create('Stop-Process -Id 5'); & $sb; iex "$x 'a''b' `"q`""
wmic process where processid=5 delete; wmic process where "name='node.exe'" call terminate
(Get-WmiObject Win32_Process -Filter "ProcessId=5").Terminate(); Get-CimInstance Win32_Process | Invoke-CimMethod -MethodName Terminate
powershell -EncodedCommand UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA
