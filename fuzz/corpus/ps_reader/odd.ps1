((((( "$(`"x`")" ))))) --% rest
[ScriptBlock]::Create($s) –Recurse “q”