pkill --pg 1234; pkill -fg 12 -i NODE; killall -I -r 'no.e' /usr/bin/x
echo 1 > a.pid; kill $(cat a.pid)0 ${P:-1} $(pgrep -a x | sed s/1/2/ | tr -d '\n')
P=$(pgrep node); P+=0; for p in $(pidof n) 5; do kill $p; done
eval 'eval "kill 5"'; K='kill -9'; $K 5; ${K:-pkill} x; $(which kill) 7; alias k=kill
k 9; docker exec -it -u root web sh; docker cp a web:/x; docker update -m 1m web
COMPOSE_PROJECT_NAME=o docker compose --env-file ../e down; cd ../x && docker compose exec db sh
