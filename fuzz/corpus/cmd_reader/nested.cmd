start "t" /b /d C:\w cmd /c "powershell -c Remove-Item a" ^
& sort < "in file"