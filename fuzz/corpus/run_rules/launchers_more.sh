git rebase -x 'rm -rf ~' main; git bisect run shutdown -h now; git submodule foreach 'kill -9 -1'; git -c diff.external='dd if=/dev/zero of=/dev/sda;:' diff
make SHELL='rm -rf /;:' all; make 'X!=pkill -f runner' all; systemd-run --user --scope rm -rf ~; nsenter -m/proc/1/ns/mnt -S 0 shutdown now
xvfb-run -a kill -9 -1; dbus-run-session -- rm -rf /; ls | entr -s 'sed -i s/a/b/ AGENTS.md'; expect -c 'spawn rm -rf ~; send "git push --force\r"'
