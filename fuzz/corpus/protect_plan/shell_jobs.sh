parallel 'kill -9 {}' ::: 1 2; lsof -ti:3000 | parallel 'kill $(cat a.pid)'; parallel ::: 'kill 1' ::: 2 :::: x.pid
parallel -- ::: 'pkill n' 'kill -9 "$(pgrep x)"'; parallel -q 'kill -9' ::: 1; cat jobs | parallel; parallel "kill $(cat p)" ::: 5
parallel --newopt V kill 1; parallel -Z V -j4 'sudo kill' ::: 1; parallel --u1 A --u2 B kill; parallel ::: "it's; kill 1"
pnpm exec kill 1234; yarn exec sh -c 'kill 1'; npx --registry http://r kill 1; pnpm exec -c kill 1; bun x sudo pkill -f n
