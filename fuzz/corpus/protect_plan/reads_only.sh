sed -n '/fuser -k/p' NOTES.md; sed '1e kill 5' f; sed 's/x/kill 5/e' f; sed --sandbox -e 's/a/b/e'
awk '/pkill -f node/' NOTES.md; awk -v c='kill 5' 'BEGIN { system(c); "kill 6" | getline x; print | "kill 7" }'
less -p 'kill 1' NOTES.md; less '+!kill 5' f; jq 'select(contains("kill -9 1"))' package.json
python3 -c 'import os; p = 5; os.kill(p, 9); os.kill(int(open("app.pid").read()), 9); getattr(os, "kill")'
node -e 'process.kill(Number(process.argv[1])); require("child_process").spawn("kill", ["-9", pid])' 5
perl -ne 'print if /kill -9/; kill "TERM", 5'; ruby -e 'Process.kill 9, 5; `kill 6`'
pkill --version; killall --help; xargs kill < run/app.pid
