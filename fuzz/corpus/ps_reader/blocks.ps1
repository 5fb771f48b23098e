$x = @{ a = $(Remove-Item x); b = [IO.File]::Delete("C:\\a") }
foreach ($f in $l) { & $f }