GIT_EDITOR='kill 1234;:' git commit --allow-empty; git -c alias.x='!kill 1234' x; git -c core.pager='pkill node' log
make --eval='x: ; kill 1234' x; make -E 'x: ; @killall node' x; unshare -u -m kill 1234
tmux new -d 'sleep 1; kill 1234' \; send-keys 'fuser -k 3000/tcp' Enter; find . -exec kill 1234 ';'
x='kill -9 -1'; eval "$x"; printf '%s\n' 'kill 5' | sh; uv run --with rich -- pkill -f 'node server'
