parallel --arg-file ../o/x.pid kill; parallel --ARG-F=x kill -9 ::: 1 :::+ 2 :::: a.pid ::::+ -; parallel -ka- kill
lsof -ti:3000 | parallel -l -i -- kill {} ; parallel --seqreplace N -l2k --halt now,fail=1 kill N; parallel -Z kill
su -c 'kill $(lsof -ti:3000)'; kill $(su - bob --command='cat a.pid'); runuser -u b -- lsof -ti:1 | xargs kill
pkexec --user root xargs -a p kill; kill $("s"u -c 'pgrep n'); su
pnpm dlx kill-port 3000; pnpm exec --shell-mode 'fkill :1'; pnpx killport 2; yarn dlx -q kill-port; bun x fkill-cli n; bunx kill-port@2 $P
