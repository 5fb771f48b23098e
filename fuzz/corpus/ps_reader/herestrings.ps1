echo @"
$(Get-Date) `n
"@
@'
verbatim
'@ <# c #> # x