tmux -uS /tmp/s -L w kill-session -C -at=dev \; killw -t dev:1; tmux killp -a -t %3
tmux has -t dev && tmux kill-ses -t dev 2>/dev/null; tmux new -d -s dev 'npm run dev'
TMUX_TMPDIR=/x tmux kill-server & tmux kill-session -t 'a\;' \; kill-server
