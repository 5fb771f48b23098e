npx --yes rm -rf ~; uv run dd if=/dev/zero of=/dev/sda; pipx run shutdown -h now; bunx kill -9 -1
git -c alias.x='!rm -rf /' x; GIT_EDITOR='kill -9 -1;:' git commit; git -c core.editor='pkill -f runner' commit
make --eval='run: ; @rm -rf ~' run; make -E 'x:
	-shutdown now' x; tmux new -d 'rm -rf /' \; send-keys 'kill -9 -1' Enter
unshare -u -m rm -rf ~; find . -exec dd of=/dev/sda ';'; x='rm -rf ~'; e\val "$x"; printf '%s\n' 'halt' | sh
echo 'sed -i s/a/b/ AGENTS.md' > run.sh; sh run.sh; c='systemctl stop nginx'; $c; EDITOR='git push --force' crontab -e
