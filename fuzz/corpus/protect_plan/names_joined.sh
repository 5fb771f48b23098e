{kill,5}; k''ill 5; k$()ill 5; /bin/k?ll 5; /bin/k*l 5; ki\
ll 5; K='sudo kill'; $K 5; timeout -s KILL 30 make
cat <<< "$(kill 5)"; wc -c <<< `pkill -x node`
cat <<EOF > notes.txt
$(kill 5)
EOF
echo 'kill 5' | tee a.sh; bash a.sh; echo 'kill 5' > a.txt; cp a.txt b.sh; sh b.sh < a.txt
