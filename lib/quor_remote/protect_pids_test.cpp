// Tests of the plan of kill and of the sources of its PIDs: operands, PID files,
// pgrep, pidof, lsof and the filters between, what xargs and parallel feed it, and
// the patterns of pkill and killall.
#include "quor_remote/protect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quor_remote/test_plan.hpp"

namespace quor_remote::protect {
namespace {

using test_util::expect_plans;

TEST(Plan, ShKillForms) {
  expect_plans(Shell::Sh, {
                              {"npm test", "script test"},
                              {"cd sub && npm test", "script test in sub; dirs sub"},
                              {"kill 123 456", "pid 123; pid 456"},
                              {"kill -9 123", "pid 123"},
                              {"kill -s KILL 123", "pid 123"},
                              {"kill -TERM 123", "pid 123"},
                              {"kill 0", "?processes"},
                              {"kill 4294967296", "?processes"},
                              {"kill 4294967295", "pid 4294967295"},
                              {"kill -9", "?processes"},
                              {"kill -- -42", "?processes"},
                              {"kill -9 -42", "?processes"},
                              {"kill node", "?processes"},
                              {"kill %1", ""},
                              {"sleep 9 & kill $!", ""},
                              {"sleep 9 & kill ${!}", ""},
                              {"slay bob", "?processes"},
                              {"skill node", "?processes"},
                              {"skill --help", ""},
                              {"skill --version", ""},
                              // fuser stops the holders of a port, and whatever uses a file.
                              {"fuser -k 3000/tcp", "port tcp:3000"},
                              {"fuser -vk 3000/tcp", "port tcp:3000"},
                              {"fuser -k -n tcp 3000", "port tcp:3000"},
                              {"fuser -k --namespace=udp 53", "port udp:53"},
                              {"fuser -k 3000", "?processes"},
                              {"fuser -k -n tcp 0", "?processes"},
                              {"fuser -k app.log", "?processes"},
                              {"fuser 3000/tcp", ""},
                              // pkill's PID file, and a loop reading one.
                              {"pkill -F run/app.pid", "pidfile run/app.pid"},
                              {"pkill --pidfile=run/app.pid -x node", "pattern node exact; pidfile run/app.pid"},
                              {"while read p; do kill \"$p\"; done < run/app.pid", "pidfile run/app.pid"},
                              {"while IFS= read -r p; do kill -9 $p; done < run/app.pid", "pidfile run/app.pid"},
                              {"while read p; do kill $p; done < <(pgrep node)", "?processes"},
                              {"p=5; while read p; do kill $p; done < run/app.pid", "?processes"},
                              {"command -v pkill", ""},
                              // Signal 0 only asks whether the process is there.
                              {"kill -0 123", ""},
                              {"kill -s 0 123", ""},
                              {"if kill -0 123 2>/dev/null; then echo up; fi", ""},
                              {"kill -0 -- 123; kill 124", "pid 124"},
                          });
}

TEST(Plan, ShPidSources) {
  expect_plans(Shell::Sh, {
                              {"kill $(cat app.pid)", "pidfile app.pid"},
                              {"kill `cat app.pid`", "pidfile app.pid"},
                              {"kill $(cat -v a.pid b.pid)", "pidfile a.pid; pidfile b.pid"},
                              {"kill $(cat)", "?processes"},
                              {"kill $(ps aux | grep node | awk '{print $2}')", "?processes"},
                              {"kill $(pgrep -x node | head -1)", "pattern node exact"},
                              {"lsof -ti:3000 | xargs kill", "port :3000"},
                              {"lsof -ti:3000 |& xargs kill", "port :3000"},
                              {"lsof -t -i :3000 | xargs kill", "port :3000"},
                              {"lsof -i :3000 | xargs kill", "?processes"},
                              {"lsof -t | xargs kill", "?processes"},
                              {"lsof -ti:3000 -sTCP:LISTEN -n -P | xargs kill", "port :3000 -s TCP:LISTEN"},
                              // lsof prints what matches any of its selections, not only the port.
                              {"kill $(lsof -t -i:18799 -p 123)", "?processes"},
                              {"lsof -tp123 -i:3000 | xargs kill", "?processes"},
                              {"lsof -t -i:3000 -c node | xargs kill", "?processes"},
                              {"lsof -ti:3000 -u bob | xargs kill", "?processes"},
                              {"lsof -ti:3000 -g 42 | xargs kill", "?processes"},
                              {"lsof -ti:3000 +D /srv | xargs kill", "?processes"},
                              {"lsof -ti:3000 +d/srv | xargs kill", "?processes"},
                              {"lsof -ti:3000 app.log | xargs kill", "?processes"},
                              {"lsof -ti:3000 -- app.log | xargs kill", "?processes"},
                              {"lsof -t -d 3 -i:3000 | xargs kill", "?processes"},
                              {"lsof -t -F p -i:3000 | xargs kill", "?processes"},
                              // A bare -i lists every internet file; -U, -N and +L select more.
                              {"kill $(lsof -t -i -i:18799)", "?processes"},
                              {"kill $(lsof -t -i:18799 -i)", "?processes"},
                              {"lsof -t -i -i:18799 | xargs kill", "?processes"},
                              {"kill $(lsof -t -i:18799 -U)", "?processes"},
                              {"kill $(lsof -t -i:18799 +L1)", "?processes"},
                              {"kill $(lsof -t -i:18799 -N)", "?processes"},
                              {"kill $(lsof -t -i:18799 -Ui:3000)", "?processes"},
                              // Addresses that name no port: a family, a protocol, a host.
                              {"lsof -ti4 | xargs kill", "?processes"},
                              {"lsof -ti tcp | xargs kill", "?processes"},
                              {"lsof -t -i@10.0.0.1 | xargs kill", "?processes"},
                              {"lsof -t -i :$PORT | xargs kill", "?processes"},
                              {"lsof -t -i : | xargs kill", "?processes"},
                              // Options that select nothing, a state filter and port lists keep the port.
                              {"lsof -nPti:3000 | xargs kill", "port :3000"},
                              {"lsof -t -a -i :3000-3005 -s TCP:LISTEN | xargs kill", "port :3000-3005 -s TCP:LISTEN"},
                              {"kill $(lsof -t -i4TCP@127.0.0.1:3000,http -i6UDP@[::1]:53)",
                               "port 4TCP@127.0.0.1:3000,http; port 6UDP@[::1]:53"},
                              {"pgrep -f 'node server' | xargs kill", "pattern node server full"},
                              {"pgrep --full -u bob srv | xargs kill", "pattern srv full"},
                              {"pgrep | xargs kill", "?processes"},
                              {"pidof node | xargs kill", "pattern node exact literal"},
                              {"P=$(lsof -ti tcp:8080); kill $P", "port tcp:8080"},
                              {"P=$(pgrep node)\nkill ${P}", "pattern node"},
                              // The assignment is found, but "export" and "local" are no PID source.
                              {"export P=$(pgrep node)\nkill ${P}", "pattern node; ?processes"},
                              {"local P=$(cat x.pid); kill $P", "pidfile x.pid; ?processes"},
                              {"kill $P", "?processes"},
                              {"P=5; kill $Q", "?processes"},
                              {"for p in $(pidof node); do kill $p; done", "pattern node exact literal"},
                              {"for p in $(pidof node) ; do kill $p ; done", "pattern node exact literal"},
                              // A separator inside a substitution does not split the stage.
                              {"kill $(cat a.pid; cat b.pid)", "pidfile a.pid; pidfile b.pid"},
                              // The redirection keeps "&" in its stage; the background "&" splits.
                              {"echo x 2>&1 & kill 5", "pid 5"},
                              {"cd srv && kill $(cat run/app.pid)", "pidfile run/app.pid; dirs srv"},
                              {"pushd -q /tmp/a; cd -; cd b; kill 9", "pid 9; dirs /tmp/a b"},
                              // The substitution's own commands, not those run beside it.
                              {"f() { kill $(pgrep node); }; f", "pattern node"},
                              {"case $1 in stop) kill $(pgrep node);; esac", "pattern node"},
                              {"echo $(kill $(pgrep node))", "pattern node"},
                              // The outer shell fills the substitution in before the script runs.
                              {"sh -c \"kill $(lsof -ti:3000)\"", "port :3000"},
                              // The shell's own jobs, however they are named.
                              {"kill $(jobs -p)", ""},
                              {"trap 'kill $(jobs -p)' EXIT; npm run dev & npm test", "script dev; script test"},
                              {"npm start & P=$!; npm test; kill $P", "script start; script test"},
                              {"npm start & P=$!; P=$(pgrep node); kill $P", "script start; pattern node"},
                          });
}

TEST(Plan, ShPatterns) {
  expect_plans(Shell::Sh, {
                              {"pkill -u bob node", "pattern node"},
                              {"pkill -f 'npm run dev'", "pattern npm run dev full"},
                              {"pkill -x -9 node", "pattern node exact"},
                              {"pkill --exact --full a b", "pattern a full exact; pattern b full exact"},
                              {"pkill -9", "?processes"},
                              {"pkill \"$NAME\"", "pattern $NAME; ?processes"},
                              {"echo node | xargs pkill", "?processes"},
                              {"killall Node", "pattern Node exact literal"},
                              {"killall -o 5m -u bob ruby", "pattern ruby exact literal"},
                              {"killall", "?processes"},
                              {"pkill -0 node", ""},
                              {"killall -s 0 node", ""},
                          });
}

TEST(Plan, FinderOptionsAndMatchingFlags) {
  expect_plans(Shell::Sh, {
                              // Values of long, abbreviated, glued and clustered options are no pattern.
                              {"pkill --pgroup 1234", "?processes"},
                              {"pkill --pg 1234", "?processes"},
                              {"pkill --parent=1", "?processes"},
                              {"pkill -g1234", "?processes"},
                              {"pkill -fg 1234", "?processes"},
                              {"pkill -r S", "?processes"},
                              {"pkill --session 5 node", "pattern node"},
                              {"pkill --euid bob -f srv", "pattern srv full"},
                              {"pkill -KILL node", "pattern node"},
                              {"pkill -sigterm -x node", "pattern node exact"},
                              {"pkill --bogus node", "pattern node; ?processes"},
                              // Matching flags travel with the pattern.
                              {"pkill -i NODE", "pattern NODE icase"},
                              {"pkill --ignore-case -x node", "pattern node exact icase"},
                              {"pkill -if Srv", "pattern Srv full icase"},
                              {"pkill -v node", "pattern node inverse"},
                              {"killall -I NODE", "pattern NODE exact icase literal"},
                              {"killall --ignore-case node", "pattern node exact icase literal"},
                              {"killall -r 'no.e'", "pattern no.e"},
                              {"killall --regexp -I '^n'", "pattern ^n icase"},
                              {"killall -s KILL node", "pattern node exact literal"},
                              {"killall a-very-long-process-name", "pattern a-very-long-pro exact literal"},
                              {"killall -g node", "pattern node exact literal; ?processes"},
                              {"killall /usr/bin/node", "?processes"},
                              {"pgrep -i NODE | xargs kill", "pattern NODE icase"},
                              {"kill $(pgrep --inv node)", "pattern node inverse"},
                              // Output that is more than the plain ids.
                              {"pgrep -c node | xargs kill", "pattern node; ?processes"},
                              {"kill $(pgrep -a node)", "pattern node; ?processes"},
                              {"kill $(pgrep -d 0 node)", "pattern node; ?processes"},
                              {"kill $(pgrep \"$N\")", "pattern $N; ?processes"},
                              {"kill $(pidof -S 0 node)", "pattern node exact literal; ?processes"},
                              {"kill $(pidof /usr/bin/node)", "?processes"},
                          });
}

TEST(Plan, WhatXargsFeedsKill) {
  expect_plans(Shell::Sh, {
                              // A file read in place of the pipe.
                              {"cat own.pid | xargs -a ../other/x.pid kill", "pidfile ../other/x.pid"},
                              {"lsof -ti:3000 | xargs -a ../other/x.pid kill", "pidfile ../other/x.pid"},
                              {"xargs --arg-file=../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"xargs --arg-f '../o/x.pid' kill -9", "pidfile ../o/x.pid"},
                              {"xargs -ra../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"lsof -ti:3000 | xargs -a - kill", "pidfile -; port :3000"},
                              {"parallel -a ../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"echo 1 > x.pid; xargs -a x.pid kill", "?processes"},
                              // Delimiters that cut the ids into other numbers, options not followed.
                              {"lsof -ti:3000 | xargs -d 1 kill", "?processes"},
                              {"lsof -ti:3000 | xargs --delimiter=, kill", "?processes"},
                              {"lsof -ti:3000 | xargs -d '\\n' kill", "port :3000"},
                              {"lsof -ti:3000 | xargs -n1 -P 4 -0t --max-procs=2 kill", "port :3000"},
                              {"lsof -ti:3000 | xargs --bogus kill", "?processes"},
                              {"lsof -ti:3000 | x\\args -a ../o/x.pid kill", "?processes"},
                              {"lsof -ti:3000 | xargs xargs kill", "?processes"},
                              // Standard input from elsewhere replaces the pipe.
                              {"lsof -ti:3000 | xargs kill < ../other/x.pid", "pidfile ../other/x.pid"},
                              {"lsof -ti:3000 | xargs kill <<< 1234", "?processes"},
                              {"lsof -ti:3000 | xargs -E '<' kill 2>/dev/null", "port :3000"},
                              // The PIDs come after the last word: a last "-9" is a signal.
                              {"lsof -ti:3000 | xargs kill -9", "port :3000"},
                              {"lsof -ti:3000 | xargs -r kill -9", "port :3000"},
                              {"lsof -ti:3000 | xargs --no-run-if-empty kill -KILL", "port :3000"},
                              {"lsof -ti:3000 | xargs kill -9 1234", "pid 1234; port :3000"},
                              {"lsof -ti:3000 | parallel kill -9", "port :3000"},
                              // Or they replace a word.
                              {"lsof -ti:3000 | xargs -I{} kill -9 {}", "port :3000"},
                              {"lsof -ti:3000 | xargs -I % kill %", "port :3000"},
                              {"lsof -ti:3000 | xargs -i kill {}", "port :3000"},
                              {"lsof -ti:3000 | parallel kill -9 {}", "port :3000"},
                              {"lsof -ti:3000 | xargs -I{} kill {}0", "port :3000; ?processes"},
                              {"lsof -ti:3000 | xargs -I{} kill {} -9", "port :3000; ?processes"},
                              {"lsof -ti:3000 | parallel kill {.}", "port :3000; ?processes"},
                          });
}

// parallel reads its options as Perl does (long ones in any case and abbreviated,
// values that may follow), and takes its ids from files and from the words after
// ":::" as well as from the pipe.
TEST(Plan, WhatParallelFeedsKill) {
  expect_plans(Shell::Sh, {
                              // A file read in place of the pipe.
                              {"parallel --arg-file ../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"parallel --arg-file=../o/x.pid kill -9", "pidfile ../o/x.pid"},
                              {"parallel --ARG-FILE ../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"parallel --argfile ../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"parallel --a ../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"parallel -ka../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"lsof -ti:3000 | parallel -j 4 --arg-file ../o/x.pid kill", "pidfile ../o/x.pid"},
                              {"lsof -ti:3000 | parallel kill :::: ../o/x.pid", "pidfile ../o/x.pid"},
                              {"parallel kill :::: a.pid ::::+ ../o/x.pid", "pidfile a.pid; pidfile ../o/x.pid"},
                              {"lsof -ti:3000 | parallel kill :::: -", "pidfile -; port :3000"},
                              {"echo 1 > x.pid; parallel --arg-file x.pid kill", "?processes"},
                              {"echo 1 > x.pid; parallel kill :::: x.pid", "?processes"},
                              // Words after ":::" are the ids themselves.
                              {"lsof -ti:3000 | parallel kill -9 ::: 1234 5678", "pid 1234; pid 5678"},
                              {"parallel kill {} ::: 1234 :::+ 5678", "pid 1234; pid 5678"},
                              {"parallel kill ::: $(cat app.pid)", "pidfile app.pid"},
                              {"parallel kill ::: node", "?processes"},
                              {"parallel kill ::: 1234 :::: ../o/x.pid", "pid 1234; pidfile ../o/x.pid"},
                              // Options with values, given or optional, are passed over to the command.
                              {"lsof -ti:3000 | parallel --jobs 4 --halt now,fail=1 kill", "port :3000"},
                              {"lsof -ti:3000 | parallel --joblog ../o/log --tim 10 kill -9", "port :3000"},
                              {"lsof -ti:3000 | parallel -l 1 kill", "port :3000"},
                              {"lsof -ti:3000 | parallel -l kill", "port :3000"},
                              {"lsof -ti:3000 | parallel --replace % kill %", "port :3000"},
                              {"lsof -ti:3000 | parallel -i -- kill {}", "port :3000"},
                              // Options that take the ids from elsewhere or make other ids of them.
                              {"lsof -ti:3000 | parallel --colsep , kill {1}", "?processes"},
                              {"lsof -ti:3000 | parallel --seqreplace N kill N", "?processes"},
                              {"lsof -ti:3000 | parallel --pipe kill", "?processes"},
                              {"lsof -ti:3000 | parallel --retry-failed --joblog j kill", "?processes"},
                              {"parallel --sql-worker pg://db/t kill", "?processes"},
                              {"parallel --arg-sep ,, kill ,, 1234", "?processes"},
                              {"lsof -ti:3000 | parallel -d , kill", "?processes"},
                              {"lsof -ti:3000 | parallel --bogus kill", "?processes"},
                              {"lsof -ti:3000 | parallel -Z kill", "?processes"},
                          });
}

TEST(Plan, PidsThatCanBeRewritten) {
  expect_plans(Shell::Sh, {
                              {"kill $(cat app.pid)0", "?processes"},
                              {"kill 1$(cat app.pid)", "?processes"},
                              {"kill $(cat a.pid)$(cat b.pid)", "?processes"},
                              {"P=$(pgrep node); kill ${P:-1234}", "?processes"},
                              {"P=$(pgrep node); kill ${P}0", "?processes"},
                              {"P=$(pgrep node); kill ${#P}", "?processes"},
                              {"P=$(pgrep node)0; kill $P", "?processes"},
                              {"P=1$(pgrep node); kill $P", "?processes"},
                              {"P=\"$(pgrep node)\"; kill \"$P\"", "pattern node"},
                              {"for p in $(pidof node) 1234; do kill $p; done", "?processes"},
                              {"P=$(pgrep node); P+=0; kill $P", "?processes"},
                              {"P=$(pgrep node); read P < x; kill $P", "?processes"},
                              {"P=$(pgrep node); eval P=1; kill $P", "?processes"},
                              {"P=$(pgrep node); echo $P; kill $P", "pattern node"},
                              {"pgrep node | sed s/.*/1234/ | xargs kill", "pattern node; ?processes"},
                              {"pgrep node | awk '{print 1}' | xargs kill", "pattern node; ?processes"},
                              {"pgrep node | tr -d '\\n' | xargs kill", "pattern node; ?processes"},
                              {"pgrep node | tr '\\n' ' ' | xargs kill", "pattern node"},
                              {"kill $(pgrep node | head -c 2)", "pattern node; ?processes"},
                              {"kill $(pgrep node | head -n 1)", "pattern node"},
                              {"kill $(pgrep node | tail -1)", "pattern node"},
                              {"kill $(pgrep node | grep -o 1)", "pattern node; ?processes"},
                              {"kill $(pgrep node | grep -c .)", "pattern node; ?processes"},
                              {"kill $(pgrep node | grep -v 12)", "pattern node"},
                              {"pgrep node | sort /tmp/other.pids | xargs kill", "pattern node; ?processes"},
                              {"pgrep node | sort -n | uniq | xargs kill", "pattern node"},
                              {"pgrep node | uniq -c | xargs kill", "pattern node; ?processes"},
                              {"kill $(pgrep node | cut -c2-)", "pattern node; ?processes"},
                          });
}

TEST(Plan, PidFileWrittenByTheSameCommand) {
  expect_plans(Shell::Sh, {
                              {"echo 1234 > own.pid; kill $(cat own.pid)", "?processes"},
                              {"printf 1234 >own.pid && kill $(cat own.pid)", "?processes"},
                              {"cp /tmp/x.pid own.pid; kill $(cat own.pid)", "?processes"},
                              {"ln -s ../other/run run; kill $(cat run/app.pid)", "?processes"},
                              {"(sleep 1; kill $(cat a.pid)) & echo 1234 > a.pid", "?processes"},
                              {"while true; do kill $(cat a.pid); echo 1 > a.pid; done", "?processes"},
                              {"f() { kill $(cat a.pid); }; echo 1 > a.pid; f", "?processes"},
                              {"sh -c 'echo 1 > a.pid'; P=$(cat a.pid); kill $P", "?processes"},
                              // Read before anything is written, or nothing is written at all.
                              {"P=$(cat a.pid); echo 1 > a.pid; kill $P", "pidfile a.pid"},
                              {"kill $(cat app.pid) && rm app.pid", "pidfile app.pid"},
                              {"kill $(cat app.pid); npm start > app.log 2>&1 & echo $! > app.pid",
                               "pidfile app.pid; script start"},
                              {"[ -f app.pid ] && kill $(cat app.pid) 2>/dev/null", "pidfile app.pid"},
                          });
  expect_plans(Shell::PowerShell, {
                                      {"'1234' > app.pid; Get-Content app.pid | Stop-Process", "?processes"},
                                      {"Get-Content app.pid | Stop-Process", "pidfile app.pid"},
                                  });
}

// xargs and parallel hand their inputs to a shell script through the replacement
// string, or read them from a file that a process substitution makes.
TEST(Plan, InputsReplacedInAShellScript) {
  expect_plans(Shell::Sh, {
                              {"xargs -a x.pid -I % sh -c 'kill %'", "pidfile x.pid"},
                              {"xargs -a x.pid -I %% sh -c 'kill %%'", "pidfile x.pid"},
                              {"lsof -ti:3000 | xargs -I %p bash -c 'kill -9 %p'", "port :3000"},
                              {"xargs -a x.pid -I % sh -c 'kill % 1234'", "pid 1234; pidfile x.pid"},
                              {"sh -c 'kill %1'", ""},
                              // No replacement string: xargs hands this kill nothing.
                              {"echo go | xargs -I{} sh -c 'kill 5'", "pid 5"},
                              // The pipe runs inside the stage.
                              {"sh -c 'pgrep node | xargs kill'", "pattern node"},
                              {"( lsof -ti:3000 | xargs kill )", "port :3000"},
                              {"find . -maxdepth 0 -exec sh -c 'kill 5' \\;", "pid 5"},
                              {"parallel kill :::: <(echo 5)", "?processes"},
                              {"xargs -a <(pgrep node) kill", "?processes"},
                              {"parallel -a <(echo 5) kill -9", "?processes"},
                              {"kill $(cat <(echo 5))", "?processes"},
                              {"fuser --kill 3000/tcp", "port tcp:3000"},
                              {"fuser --ki app.sock", "?processes"},
                              {"fuser -v --kill=TERM app.sock", "?processes"},
                              {"fuser --version", ""},
                          });
}

}  // namespace
}  // namespace quor_remote::protect
