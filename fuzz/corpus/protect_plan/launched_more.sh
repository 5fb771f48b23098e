git rebase --exec='kill 1234' main; git bisect run pkill -x node; git submodule foreach --recursive 'fuser -k 3000/tcp'
git -c core.sshCommand='kill 1234;:' fetch; make SHELL='killall node;:' all; make 'X!=kill 5'; systemd-run --user --scope kill 1234
nsenter -t 1 -m kill 5; xvfb-run -a pkill node; dbus-run-session -- kill 5; ls | entr -s 'kill 5'; expect -c 'spawn kill 5; exec pkill -x node'
