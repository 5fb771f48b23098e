cat own.pid | xargs -a ../other/x.pid kill; lsof -ti:3000 -sTCP:LISTEN | xargs -r kill -9
lsof -ti:3000 | xargs -I{} kill -9 {}; xargs -d 1 kill; parallel kill {.}; x\args --arg-f=f kill
sudo kill -9 $(sudo lsof -ti:3000); kill $(doas -u r cat a.pid); P=$("su"do pgrep n); kill $P
npx -y kill-port@latest 3000 8080; npm exec -- killport 1 -s x; npx -c 'fkill :3000 Node 12'
tmux -L w kill-server; find /proc -exec sudo kill {} \; ; S='sudo kill'; $S 5
