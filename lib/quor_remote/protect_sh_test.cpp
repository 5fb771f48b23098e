// Tests of the plan of sh texts: command words that the text makes (eval, aliases,
// variables), stops named among the words of other programs, text handed to a shell
// or a program, tmux, and the bounds on long texts.
#include "quor_remote/protect.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quor_remote/test_plan.hpp"

namespace quor_remote::protect {
namespace {

using test_util::describe;
using test_util::expect_plans;

// tmux's kill commands close the panes of a session, a window, a pane or the whole
// server; which ones is asked of the same server, looked up the same way.
TEST(Plan, TmuxKills) {
  expect_plans(Shell::Sh,
               {
                   {"tmux kill-server", "tmux server"},
                   {"tmux -L work kill-session -t api", "tmux session -t api -L work"},
                   {"tmux kill-session -t dev", "tmux session -t dev"},
                   {"tmux kill-session", "tmux session"},
                   {"tmux kill-session -C -at=dev", "tmux session others -t =dev"},
                   {"tmux kill-ses -t dev", "tmux session -t dev"},
                   {"tmux kill-window -t dev:1", "tmux window -t dev:1"},
                   {"tmux killw -a -tdev:1", "tmux window others -t dev:1"},
                   {"tmux killp -t %3", "tmux pane -t %3"},
                   {"tmux kill-pane -a", "tmux pane others"},
                   {"tmux -uS /tmp/s -L x kill-server", "tmux server -S /tmp/s -L x"},
                   {"tmux -Lwork -f /dev/null kill-server", "tmux server -L work"},
                   {"nohup tmux kill-session -t dev >/dev/null 2>&1", "tmux session -t dev"},
                   {"sh -c 'tmux kill-session -t dev'", "tmux session -t dev"},
                   // Reading tmux's state first changes nothing; what comes after the kill
                   // cannot change what it closes.
                   {"tmux has-session -t dev && tmux kill-session -t dev", "tmux session -t dev"},
                   {"tmux ls | grep -q dev && tmux kill-session -t dev", "tmux session -t dev"},
                   {"tmux kill-session -t dev; tmux new-session -d -s dev 'npm run dev'",
                    "tmux session -t dev; script dev"},
                   {"tmux kill-session -t dev \\; new -d -s dev", "tmux session -t dev"},
                   {"tmux kill-session -t dev &", "tmux session -t dev"},
                   // Not a kill: ambiguous or unknown to tmux, or another command's words.
                   {"tmux ls", ""},
                   {"tmux k -t dev", ""},
                   // "kill" begins every kill command, so tmux refuses it; as tmux's own
                   // subcommand it names no process of the kill program's.
                   {"tmux kill -t dev", "?processes"},
                   {"tmux kill-s -t dev", "?processes"},
                   // Typed into a pane's shell: planned by what it names.
                   {"tmux send-keys -t dev 'kill 5' Enter", "pid 5"},
                   {"tmux new -d 'kill-server'", "?processes"},
                   // Which panes cannot be told from the text.
                   {"tmux kill-session -t $S", "?processes"},
                   {"tmux kill-session -t '$1'", "?processes"},
                   {"tmux kill-window -t", "?processes"},
                   {"tmux -L $SOCK kill-server", "?processes"},
                   {"tmux -S ~/s kill-server", "?processes"},
                   {"tmux -S s kill-server", "tmux server -S s"},
                   {"cd web && tmux -S s kill-server", "dirs web; ?processes"},
                   {"cd web && tmux -S /tmp/s kill-server", "tmux server -S /tmp/s; dirs web"},
                   {"TMUX_TMPDIR=/x tmux kill-server", "?processes"},
                   {"export TMUX=/tmp/x,1,0; tmux kill-session", "?processes"},
                   {"env -i tmux kill-server", "?processes"},
                   {". ./env.sh; tmux kill-server", "?processes"},
                   {"sudo tmux kill-server", "?processes"},
                   {"echo dev | xargs tmux kill-session -t", "?processes"},
                   {"tmux kill-session -t 'dev\\;' \\; kill-server", "?processes"},
                   // An earlier change to the server may make a name point elsewhere.
                   {"tmux rename-session -t theirs dev && tmux kill-session -t dev", "?processes"},
                   {"tmux rename-session -t theirs dev \\; kill-session -t dev", "?processes"},
                   {"tmux kill-session -t dev; tmux kill-session -t dev", "tmux session -t dev; ?processes"},
                   {"tmux kill-session -t a \\; kill-window", "tmux session -t a; ?processes"},
                   {"tmux new -d -s x & tmux kill-session -t dev", "?processes"},
                   {"tmux kill-session -t dev & tmux new -d -s x", "?processes"},
                   {"tmux new -d -s x | tmux kill-session -t dev", "?processes"},
                   {"for s in a; do tmux new -d; done; tmux kill-server", "?processes"},
                   {"tmux; tmux kill-server", "?processes"},
               });
}

TEST(Plan, KillThroughEvalAliasesAndVariables) {
  expect_plans(Shell::Sh, {
                              {"eval kill 1234", "pid 1234"},
                              {"eval 'kill -9 1234'", "pid 1234"},
                              {"eval \"$(echo kill 1234)\"", "pid 1234"},
                              {"eval 'eval \"eval kill 5\"'", "pid 5"},
                              {"K=kill; $K 1234", "pid 1234"},
                              {"K=kill; ${K} 1234", "pid 1234"},
                              {"K='kill -9'; $K 1234", "pid 1234"},
                              {"export K=pkill; \"$K\" -f node", "pattern node full"},
                              {"${K:-kill} 1234", "pid 1234"},
                              {"for c in kill; do $c 1234; done", "pid 1234"},
                              {"K=docker; $K rm web", "container web"},
                              {"K=$(echo kill); $K 1234", "pid 1234"},
                              {"read K <<< kill; $K 1234", "pid 1234"},
                              {"$(echo kill) 1234", "pid 1234"},
                              {"`printf kill` 1234", "pid 1234"},
                              {"$(which kill) 1234", "pid 1234"},
                              {"set -- kill 1234; \"$@\"", "pid 1234"},
                              {"set -- kill 1234; set -- echo done; \"$@\"", ""},
                              {"$SHELL -c 'kill 1234'", "pid 1234"},
                              {"alias k='kill -9'\nk 1234", "pid 1234"},
                              {"alias k=\"$(echo kill)\"\nk 1", "pid 1"},
                              // Wrappers held in a variable or an alias still start the kill.
                              {"S=sudo; $S kill 1234", "pid 1234"},
                              {"K='sudo kill'; $K 1234", "pid 1234"},
                              {"N=nohup; $N kill -9 1234", "pid 1234"},
                              {"alias k='sudo kill'\nk 1234", "pid 1234"},
                              // An alias's value and a text handed to a shell are read as shell text.
                              {"alias k='pgrep node | xargs kill'\nk", "pattern node"},
                              {"alias k='k\\ill 5'\nk", "pid 5"},
                              {"c='k\\ill 5'; sh -c \"$c\"", "pid 5"},
                              {"x=''\\''kill'\\'' 5'; eval \"$x\"", "pid 5"},
                              {": ${K:=kill}; $K 5", "pid 5"},
                              // A trap action runs where the trap is set up.
                              {"trap 'kill 1234' EXIT", "pid 1234"},
                              // A program named by the runner's environment is left alone.
                              {"$EDITOR notes.txt", ""},
                              {"$PYTHON -m pip install python-dotenv", ""},
                          });
}

// A stop program named among the words of any program, or in quoted text that a
// program may hand to a shell, is planned as that stop with the words after it,
// whoever starts it. Programs that leave their words unrun plan nothing.
TEST(Plan, StopsNamedInTheWordsOfAnyProgram) {
  expect_plans(Shell::Sh, {
                              {"systemd-run --user --scope kill 1234", "pid 1234"},
                              {"uv run --with rich -- pkill -f 'node server'", "pattern node server full"},
                              {"perf stat -e task-clock killall node", "pattern node exact literal"},
                              {"npx cross-env NODE_ENV=test kill -9 1234", "pid 1234"},
                              {"npx concurrently 'npm start' 'kill 1234'", "script start; pid 1234"},
                              {"nodemon --exec 'kill $(cat app.pid)'", "pidfile app.pid"},
                              {"npm exec -- 'sleep 0; kill 5'", "pid 5"},
                              {"tmux new -d 'sleep 1; kill 1234'", "pid 1234"},
                              {"tmux send-keys -t 0 'pkill -x node' Enter", "pattern node exact"},
                              {"screen -dmS job sh -c 'kill 5'", "pid 5"},
                              {"sudo -s 'kill 5'", "pid 5"},
                              {"sudo --login 'kill -9 5'", "pid 5"},
                              {"sudo -i kill 5", "pid 5"},
                              {"coproc kill 5", "pid 5"},
                              {"uv run kill $P", "?processes"},
                              // A kill program that another program starts stops processes by name (util-linux).
                              {"poetry run kill node", "pattern node exact literal"},
                              {"bundle exec kill-port 3000", "port :3000"},
                              {"nix-shell --run 'cd srv && kill $(cat run/app.pid)'", "pidfile run/app.pid; dirs srv"},
                              {"ssh-agent kill 5 & wait", "pid 5"},
                              {"retry -t 3 npx fkill-cli :3000", "port :3000"},
                              {"retry -t 3 kill -TERM -1234", "?processes"},
                              {"tmux new -d 'kill -TERM -1234'", "pid 1234"},
                              // Quoting of an inner shell's own.
                              {"bash -c \"k\\\\ill 5\"", "pid 5"},
                              {"sh -c \"bash -c 'ki\\\"\\\"ll 5'\"", "pid 5"},
                              // Program code that hands a command line to a shell, lists its words or
                              // calls a kill function.
                              {"python3 -c \"import os; os.system('kill 5')\"", "pid 5"},
                              {"node -e \"require('child_process').execSync('lsof -ti:3000 | xargs kill')\"", "port :3000"},
                              {"perl -e 'system(q{kill -9 5})'", "pid 5"},
                              {"awk 'BEGIN { system(\"pkill -x node\") }'", "pattern node exact"},
                              {"python3 -c 'import subprocess; subprocess.run([\"kill\", \"-9\", \"1234\"])'", "pid 1234"},
                              {"python3 -c 'import os; os.kill(1234, 9)'", "pid 1234"},
                              {"ruby -e 'Process.kill(:KILL, 1234)'", "pid 1234"},
                              {"php -r 'posix_kill(1234, 15);'", "pid 1234"},
                              {"ruby -e 'Process.kill 9, 1234'", "pid 1234"},
                              {"screen -X stuff 'kill 5\\n'", "pid 5"},
                              {"python3 -c \"print('kill the server')\"", ""},
                              // A container in the host's process namespace.
                              {"docker run --rm --pid=host alpine kill 5", "pid 5"},
                              {"docker run --rm --pid host alpine pkill -x node", "pattern node exact"},
                              {"docker run --rm alpine kill 5", ""},
                              // A debugger attached to a process stops it with its own kill.
                              {"gdb -p 1234 -batch -ex kill", "pid 1234"},
                              {"gdb --batch --pid=1234 -ex 'kill'", "pid 1234"},
                              {"gdb -batch -ex 'attach 1234' -ex kill", "pid 1234"},
                              {"gdb -p $(pgrep node) -batch -ex kill", "pattern node"},
                              {"lldb --attach-pid 77 -o 'process kill'", "pid 77"},
                              {"gdb -batch -ex run -ex kill ./a.out", ""},
                              {"gdb -p 1234 -batch -ex bt", ""},
                              // Named, but nothing runs the name as a stop.
                              {"notify-send 'time to kill node'", ""},
                              {"curl -d kill localhost:3000/api", ""},
                              {"curl localhost:3000/kill", ""},
                              {"make kill", ""},
                              {"npm run kill -- --port 3000", "script kill --port 3000"},
                              {"echo kill 1234", ""},
                              {"printf '%s\\n' 'pkill -f node'", ""},
                              {"man pkill", ""},
                              {"git commit -m 'kill 1234 on shutdown'", ""},
                              {"git log --grep=pkill", ""},
                              {"npm i -D kill-port", ""},
                              {"pip install killport", ""},
                              {"grep -r 'kill -9 $PID' .", ""},
                              {"pgrep -f kill-port", ""},
                              {"gh pr create --title 'kill $PID on exit' --body 'and pkill the rest'", ""},
                              {"awk '$1 == \"kill\" { print $2 }' log.txt", ""},
                          });
}

// Program code that names a kill function only as data (its documentation, its
// type, a regular expression or its replacement) stops nothing; a call, or the
// function handed on to be called later, still does.
TEST(Plan, ProgramCodeThatOnlyNamesAStop) {
  expect_plans(Shell::Sh, {
                              {"perl -pe 's/kill/stop/g' NOTES.md", ""},
                              {"perl -ne 'print if m{pkill -f}' ci.sh", ""},
                              {"perl -pe 'tr/kill/KILL/' NOTES.md", ""},
                              {"perl -pe 's{killall}{pkill -x}g' Makefile", ""},
                              {"python3 -c 'import os; print(os.kill.__doc__)'", ""},
                              {"python3 -c 'import os; help(os.kill)'", ""},
                              {"python3 -c 'import os; print(callable(os.kill))'", ""},
                              {"node -e 'console.log(typeof process.kill)'", ""},
                              {"node -e 'console.log(process.kill.length)'", ""},
                              // The twins: calls, and the function handed on.
                              {"python3 -c 'import os; os.kill(5, 9)'", "pid 5"},
                              {"node -e 'process.kill(5)'", "pid 5"},
                              {"python3 -c 'import os; k = os.kill; k(5)'", "?processes"},
                              {"python3 -c 'import os; getattr(os, \"kill\")(5)'", "?processes"},
                              {"python3 -c 'import os; os.kill.__call__(5, 9)'", "?processes"},
                              {"python3 -c 'import os; print(k := os.kill); k(5, 9)'", "?processes"},
                              {"python3 -c 'import os; list(map(os.kill, [5], [9]))'", "?processes"},
                              {"node -e 'process.kill.call(process, 5)'", "?processes"},
                              {"perl -pe 's/(\\d+)/kill 9, $1/e' pids.txt", "?processes"},
                          });
}

// A stop's name as the first word after another program is that program's own
// subcommand (a task number of pueue is no process id); where the program runs the
// words after a subcommand of its own, the stop is planned as before.
TEST(Plan, StopNamedAsAnotherProgramsSubcommand) {
  const std::vector<test_util::PlanCase> cases = {
      {"pueue kill 42", ""},
      {"pm2 kill", ""},
      {"pueue kill --all", ""},
      {"kill 42", "pid 42"},
      {"pueue add kill 42", "pid 42"},
      {"pueue add -- kill 42", "pid 42"},
      {"myprog /bin/kill 42", "pid 42"},
      {"uv run kill 5", "pid 5"},
      {"niceload kill 5", "pid 5"},
  };
  expect_plans(Shell::Sh, cases);
  // PowerShell reads a kill among another program's words as its own Stop-Process.
  expect_plans(Shell::PowerShell, {
                                      {"pueue kill 42", ""},
                                      {"pm2 kill", ""},
                                      {"pueue add kill 42", "?processes"},
                                      {"kill 42", "pid 42"},
                                  });
}

// Words put together from the text's own variables, ANSI-C quoting and eval.
TEST(Plan, NamesPutTogetherInTheText) {
  expect_plans(Shell::Sh, {
                              {"x='kill 1234'; eval \"$x\"", "pid 1234"},
                              {"x=\"kill -9 1234\"\neval $x", "pid 1234"},
                              {"f=kill; eval \"$f 1234\"", "pid 1234"},
                              {"c='pkill -x'; eval \"$c node\"", "pattern node exact"},
                              {"$'kill' 1234", "pid 1234"},
                              {"$'\\x6bill' 1234", "pid 1234"},
                              {"$'\\153\\151ll' -9 1234", "pid 1234"},
                              {"k=ki; ${k}ll 1234", "pid 1234"},
                              {"a=kil; b=l; $a$b 1234", "pid 1234"},
                              {"eval \"$UNSET\"; kill 5", "pid 5"},
                              {"eval \"$(printf 'kill %s' 5)\"", "pid 5"},
                              // No stop is named anywhere: computed program words run.
                              {"eval \"$(ssh-agent -s)\"", ""},
                              {"eval `ssh-agent -s`", ""},
                              {"$(command -v python3) -m pip install -r requirements.txt", ""},
                              {"\"$@\"", ""},
                              {"PY=$(command -v python3); $PY -m venv .venv", ""},
                              {"${PYTHON:-python3} -m pytest", ""},
                          });
}

// Text that a shell reads from a pipe, a here-document, a here-string, a process
// substitution or a file the text wrote; here-documents and here-strings that only a
// program reads; comments.
TEST(Plan, TextHandedToAShellOrAProgram) {
  expect_plans(Shell::Sh, {
                              {"echo 'kill 5' | sh", "pid 5"},
                              {"printf 'kill %s\\n' 5 | bash", "pid 5"},
                              {"printf '\\x6bill 5' | sh", "pid 5"},
                              {"echo -e 'ki\\x6cl 5' | bash -s", "pid 5"},
                              {"source <(echo kill 5)", "pid 5"},
                              {"bash <(printf 'pkill -x node')", "pattern node exact"},
                              {"echo 'kill 5' > stop.sh; sh stop.sh", "pid 5"},
                              {"cat > stop.sh <<'EOF'\nkill 5\nEOF\nchmod +x stop.sh && ./stop.sh", "pid 5"},
                              {"cat <<EOF | sh\nkill 5\nEOF", "pid 5"},
                              {"bash <<EOF\nkill 5\nEOF", "pid 5"},
                              {"sh <<< 'kill 5'", "pid 5"},
                              {"python3 - <<'EOF'\nimport os\nos.system('kill 5')\nEOF", "pid 5"},
                              {"ssh localhost <<EOF\nkill 5\nEOF", "pid 5"},
                              // Run later, or by a program the lines are piped into.
                              {"echo 'kill 5' | at now", "pid 5"},
                              {"at now + 1 minute <<EOF\nkill 5\nEOF", "pid 5"},
                              {"(crontab -l; echo '* * * * * kill 5') | crontab -", "pid 5"},
                              {"echo 'import os; os.kill(1234, 9)' | python3", "pid 1234"},
                              {"echo kill 5 | xargs -I{} sh -c '{}'", "pid 5"},
                              {"make -f - <<EOF\nall:\n\tkill 5\nEOF", "pid 5"},
                              {"echo 'kill 5' | grep kill", ""},
                              // Printed, searched or written, never run.
                              {"echo 'kill 5'", ""},
                              {"echo 'kill 5' > notes.txt", ""},
                              {"cat <<EOF > notes.md\nkill the server with npm run stop\nEOF", ""},
                              {"cat > stop.sh <<'EOF'\n#!/bin/sh\nkill \"$1\"\nEOF", ""},
                              {"wc -w <<< 'kill the server'", ""},
                              {"git commit -F - <<'EOF'\nkill $PID on exit\nEOF", ""},
                              {"gh pr create --title x --body \"$(cat <<'EOF'\n- kill 1 stale server\nEOF\n)\"", ""},
                              {"echo $((1<<4))\nkill 5", "pid 5"},
                              // Comments.
                              {"kill 5 # the stale server", "pid 5"},
                              {"npm test # then kill 1 if it hangs", "script test"},
                              {"echo '#' x; kill 5", "pid 5"},
                          });
}

// Every stop name a text holds, once the shell has joined its words, is planned as
// that stop, read as data, or leaves the processes unknown: none drops out on the way.
TEST(Plan, EveryStopNameIsPlacedReadOrUnknown) {
  expect_plans(Shell::Sh,
               {
                   // The substitutions of here-strings and here-documents run in the shell,
                   // whoever reads the text they make.
                   {"cat <<< \"$(kill 5)\"", "pid 5"},
                   {"wc -c <<< `kill 5`", "pid 5"},
                   {"cat <<EOF\n$(kill 5)\nEOF", "pid 5"},
                   {"grep x > out.txt <<EOF\nnote: $(pkill -x node)\nEOF", "pattern node exact"},
                   {"python3 - <<EOF\nprint('$(kill 5)')\nEOF", "pid 5"},
                   {"cat <<'EOF'\n$(kill 5)\nEOF", ""},
                   {"cat <<< '$(kill 5)'", ""},
                   // A package script the text sets and runs.
                   {"npm pkg set scripts.k='kill 5' && npm run k", "pid 5; script k if any"},
                   {"npm pkg set 'scripts.stop=pkill -x node' && npm stop", "pattern node exact; script stop if any"},
                   {"echo '{}' > package.json && npm run stop", "?processes"},
                   {"cp ../other/package.json . && npm stop", "?processes"},
                   // A file the text writes and runs by another route.
                   {"echo 'kill 5' > e.sh; BASH_ENV=e.sh bash -c true", "pid 5"},
                   {"echo 'kill 5' > e.sh; export BASH_ENV=e.sh; bash -c true", "pid 5"},
                   {"echo 'kill 5' | tee a.sh; bash a.sh", "pid 5"},
                   {"printf 'kill 5\\n' | cat > a.sh && sh a.sh", "pid 5"},
                   {"echo 'kill 5' > a.txt; sh < a.txt", "pid 5"},
                   {"echo 'kill 5' > a.txt; cp a.txt b.sh; sh b.sh", "pid 5"},
                   {"echo 'kill 5' > a.txt; mv a.txt bin/; sh bin/a.txt", "pid 5"},
                   {"echo 'kill 5' > a.txt; ln -s a.txt b.sh; . b.sh", "pid 5"},
                   {"echo 'kill 5' > a.txt; cat < a.txt", ""},
                   // Names the shell joins, expands or completes.
                   {"{kill,5}", "pid 5"},
                   {"{pkill,-x,node}", "pattern node exact"},
                   {"k''ill 5", "pid 5"},
                   {"ki\\\nll 5", "pid 5"},
                   {"k$()ill 5", "pid 5"},
                   {"k``ill 5", "pid 5"},
                   {"/bin/k?ll 5", "pid 5"},
                   {"/usr/bin/[k]ill 5", "pid 5"},
                   {"/usr/bin/p?ill -x node", "pattern node exact"},
                   {"/bin/k*l 5", "?processes"},
                   {"ls *.log", ""},
                   // Read deeper than the reader goes.
                   {"echo $(echo $(echo $(echo $(echo $(kill 5)))))", "?processes"},
                   // A message option of a program that takes no message.
                   {"unshare -u -m kill 5", "pid 5"},
                   {"gh pr create --title kill --body 'pkill the rest'", ""},
                   // A setting whose value a program runs.
                   {"GIT_EDITOR='kill 5;:' git commit --allow-empty", "pid 5"},
                   {"git -c alias.x='!kill 5' x", "pid 5"},
                   {"timeout -s KILL 30 make test", ""},
                   {"deno run -A npm:kill-port 3000", "port :3000"},
                   // Program code calling kill with what is not written as a number.
                   {"python3 -c 'import os; p = 5; os.kill(p, 9)'", "pid 5"},
                   {"python3 -c 'import os; os.kill(int(open(\"run/app.pid\").read()), 9)'", "pidfile run/app.pid"},
                   {"node -e 'process.kill(Number(process.argv[1]))' 5", "?processes"},
                   {"python3 -c 'import os; getattr(os, \"kill\")(5, 9)'", "?processes"},
                   {"python3 -c 'import os; os.killpg(5, 9)'", "?processes"},
                   {"python3 -c 'import os; k = os.kill; k(5, 9)'", "?processes"},
                   {"python3 -c 'import os; p = input(); os.kill(p, 9)'", "?processes"},
                   {"python3 -c 'import os; cmd = \"kill 5\"; os.system(cmd)'", "?processes"},
                   {"python3 -c 'import subprocess; subprocess.run([\"bash\", \"-c\", \"kill 5\"])'", "pid 5"},
                   {"ruby -e 'Process.kill(\"TERM\", pid)'", "?processes"},
                   {"node -e 'require(\"child_process\").spawn(\"kill\", [\"-9\", pid])'", "?processes"},
                   {"node -e 'const c = require(\"child_process\").spawn(\"npm\", [\"start\"]); c.kill()'", ""},
               });
}

// What only reads its arguments runs, by what each such program runs of them: a sed
// script's e, awk's system() and command pipes, less's !, make's --eval. Searches,
// edits and printed strings run nothing.
TEST(Plan, WhatOnlyReadsItsArgumentsRunsNothingElse) {
  expect_plans(Shell::Sh,
               {
                   {"sed -n '/fuser -k/p' NOTES.md", ""},
                   {"sed -i 's/killall node/pkill -f server.js/' Makefile", ""},
                   {"sed -e '/^#/d' -e 's/kill -9/kill -TERM/g' stop.sh", ""},
                   {"sed -n -E '/(pkill|killall) /{p;q}' ci.sh", ""},
                   {"sed '1e kill 5' notes.txt", "pid 5"},
                   {"sed -ne '$ e pkill -x node' notes.txt", "pattern node exact"},
                   {"sed 's/x/kill 5/e' notes.txt", "?processes"},
                   {"sed --sandbox 's/x/kill 5/e' notes.txt", ""},
                   {"awk '/pkill -f node/' NOTES.md", ""},
                   {"awk '/kill -9/ { n++ } END { print n }' log.txt", ""},
                   {"awk 'BEGIN { system(\"kill 5\") }'", "pid 5"},
                   {"awk 'BEGIN { \"kill 5\" | getline out }'", "pid 5"},
                   {"awk '{ print | \"kill 5\" }' list.txt", "pid 5"},
                   {"awk -v c='kill 5' 'BEGIN { system(c) }'", "pid 5"},
                   {"awk -v c='kill 5' '{ print c }' list.txt", ""},
                   {"less -p 'kill 1' NOTES.md", ""},
                   {"less '+!kill 5' NOTES.md", "pid 5"},
                   {"make --eval='x: ; kill 5' x", "pid 5"},
                   {"make -E 'x: ; pkill -x node' x", "pattern node exact"},
                   {"jq '.scripts | to_entries[] | select(.value | contains(\"kill -9 1\"))' package.json", ""},
                   {"python3 -c 'print(sum(\"fuser -k\" in l for l in open(\"NOTES.md\")))'", ""},
                   {"python3 -c 'import re; print(re.findall(r\"kill -9 \\d+\", open(\"log\").read()))'", ""},
                   {"node -e 'console.log(\"pkill -f node\")'", ""},
                   {"ruby -e 'puts File.read(\"NOTES.md\").scan(/kill -9 \\d+/)'", ""},
                   {"perl -ne 'print if /kill -9/' log.txt", ""},
                   {"python3 -c 'import subprocess; subprocess.run([\"grep\", \"-rn\", \"kill -9\", \".\"])'", ""},
                   {"pkill --version", ""},
                   {"pkill -h", ""},
                   {"killall --help", ""},
                   {"killall -l", ""},
                   {"xargs kill < run/app.pid", "pidfile run/app.pid"},
                   {"xargs kill < \"$PIDFILE\"", "?processes"},
               });
}

TEST(Plan, LongTextsStayBounded) {
  // Every kill searches all pipelines before it for its variable.
  std::string missing;
  for (int i = 0; i < 10'000; ++i) missing += "kill $A" + std::to_string(i) + "; ";
  EXPECT_EQ(describe(plan(missing, Shell::Sh)), "?processes");

  // Every operand reads the same source again.
  std::string repeated = "P=$(pgrep a b c d e f g h)\nkill";
  for (int i = 0; i < 10'000; ++i) repeated += " $P";
  auto many = plan(repeated, Shell::Sh);
  EXPECT_EQ(many.unknown, Unknown::Processes);
  EXPECT_LE(many.targets.size(), std::size_t{1} << 16);

  // Program code running more stops than are followed: the rest cannot be listed.
  std::string code = "python3 -c \"import os; ";
  for (int i = 0; i < 64; ++i) code += "os.system('kill 1'); ";
  code += "import os; os.kill(5, 9)\"";
  EXPECT_EQ(plan(code, Shell::Sh).unknown, Unknown::Processes);

  std::string piped;
  for (int i = 0; i < 5'000; ++i) piped += "Get-Process n | Stop-Process\n";
  EXPECT_EQ(plan(piped, Shell::PowerShell).unknown, Unknown::Processes);
}

}  // namespace
}  // namespace quor_remote::protect
