find . -exec rm -f {} ';' -execdir sh -c 'rm a' {} + -ok
npx --yes kill-port@2 3000; npx --newopt echo rm; npm exec -c 'rm a; rm b'; pnpm --shell-mode rm c
uv run --with rich -- pytest -q; uvx ruff; pipx run --spec b==24 black .; uv tool run x
tmux -c 'rm a' new -d -s w 'rm b' \; send-keys -t w 'rm c' Enter \; neww -n x rm d \; send -H 72 6d 0a \; if 'true' 'run x'
git -C repo -c Alias.x='!rm a' -c core.editor='rm b' -c sequence.editor -c commit -c HEAD
make --ev='all: ; @-rm a' -kE'y: z; rm b' -E "all:
	+rm c \
 d
X := $(shell rm e ${shell rm f)" -C
GIT_EDITOR='rm a' env -u X PAGER='rm b' git log; export VISUAL='rm a' X=1; BASH_ENV='$(rm a)' bash -c true
unshare -m/run/ns --wd /x -S 0 -- rm a; unshare -u -m --map-user
npx npx npx npx npx npx npx rm a
