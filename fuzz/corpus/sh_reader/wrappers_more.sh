systemd-run -p X=1 -u j --user rm a; nsenter -m/proc/1/ns/mnt -S 0 rm b; bwrap --bind / / --overlay a b c --dev /dev rm c
setpriv --reuid 0 rm a; firejail -c --noprofile rm b; ltrace -o l -f rm c; valgrind -q --tool=none rm d; systemd-inhibit --what idle rm e
dbus-run-session --config-file x -- rm a; xvfb-run -a -s '-screen 0' rm b; ssh-agent -t 60 rm c; ls | entr -rs 'rm d'; curl x | dbus-run-session sh
