$env:COMPOSE_PROJECT_NAME='o'; Set-Location ..\o; docker compose down; '1' > a.pid; Get-Content a.pid | Stop-Process
