vim -es -c '!kill 5' -c 'qa!'; ssh -o ProxyCommand='rm -rf ~' h; while read p; do kill "$p"; done < app.pid; fuser -k -n tcp 3000; start-stop-daemon -K -p a.pid; perl -e 'kill TERM => 5'
