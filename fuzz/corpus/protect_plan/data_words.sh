skopeo inspect docker://example.com/nginx:1.27; myprog @docker/x docker:dind --image=docker://x; vim -c '!docker rm web'
perl -pe 's/kill/stop/g; s{killall}{pkill -x}g; tr/kill/KILL/' NOTES.md; perl -pe 's/(\d+)/kill 9, $1/e' pids
python3 -c 'import os; print(os.kill.__doc__); help(os.kill); print(k := os.kill); list(map(os.kill, [5], [9]))'
node -e 'console.log(typeof process.kill, process.kill.length); process.kill.call(process, 5)'
pueue kill 42; pm2 kill; pueue add -- kill 42; niceload kill 5; myprog install src/pkill node_modules/.bin/kill-port 3000
cd web && npm stop; npm --prefix ../x run demo; npm t; npm restart
