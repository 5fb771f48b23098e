parallel 'rm -rf' ::: /tmp/x "a'b"; parallel ::: 'rm -rf /tmp/x' ls ::: y; parallel -q 'rm -f' ::: x
parallel 'cd /; rm' x $(cat list) ::: y; parallel "rm '$(cat l)" ::: "'"; parallel ::: 'a' :::: f; parallel -a f
