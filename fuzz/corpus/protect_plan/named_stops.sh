systemd-run --user --scope kill 1234; uv run --with rich -- pkill -f 'node server'; perf stat -e x killall node
npx concurrently 'npm start' 'kill $(cat a.pid)'; nodemon --exec 'kill 5'; npm exec -- 'sleep 0; kill 5'
tmux new -d 'sleep 1; kill 1234'; tmux send-keys -t 0 'pkill -x node' Enter; screen -dmS j sh -c 'kill 5'
sudo -s 'kill 5'; sudo --login 'kill -9 5'; coproc kill 5; coproc j { kill 5; }; poetry run kill node
gdb -p $(pgrep node) -batch -ex kill; gdb --batch --pid=12 -ex 'attach 13' -ex kill --args kill 14
lldb --attach-pid 77 -o 'process kill'; fuser --kil -TERM x; fuser -v --kill=TERM a.sock
x='kill 1234'; eval "$x"; f=kill; eval "$f 1234"; $'\x6bill' 1234; $'\153\151ll' 5; k=ki; ${k}ll 1; a=kil; b=l; $a$b 2
xargs -a x.pid -I % sh -c 'kill %'; lsof -ti:3000 | xargs -I %p bash -c 'kill -9 %p'; parallel kill :::: <(echo 5)
xargs -a <(pgrep node) kill; kill $(cat <(echo 5)); eval "$(ssh-agent -s)"; $(command -v python3) -m pip; "$@"
git commit -m 'kill 1234'; npm i -D kill-port; gh pr create --title 'kill $PID' --body 'pkill'; make kill
