// Tests of the protection plan, the verdict against a scripted host, the names a
// command made, and the path and wildcard helpers.
#include "quor_remote/protect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quor_remote::protect {
namespace {

// A pattern with the flags it is matched with.
std::string pattern_text(const Target::Pattern& v) {
  return v.pattern + (v.full ? " full" : "") + (v.exact ? " exact" : "") + (v.ignore_case ? " icase" : "") +
         (v.inverse ? " inverse" : "") + (v.literal ? " literal" : "");
}

// A compose target's files, project, project folder, env files, variables and folder.
std::string compose_text(const Target::Compose& v) {
  std::string out;
  for (const auto& f : v.files) out += " -f " + f;
  if (v.project) out += " -p " + *v.project;
  if (v.project_dir) out += " -d " + *v.project_dir;
  for (const auto& f : v.env_files) out += " --env-file " + f;
  for (const auto& e : v.env) out += " env " + e;
  if (v.dir) out += " in " + *v.dir;
  return out;
}

// The tmux panes a kill closes: what closes, -a, -t, and the server asked.
std::string panes_text(const Target::Panes& v) {
  static const std::map<Target::Panes::Scope, std::string> scopes{{Target::Panes::Scope::Server, "server"},
                                                                  {Target::Panes::Scope::Session, "session"},
                                                                  {Target::Panes::Scope::Window, "window"},
                                                                  {Target::Panes::Scope::Pane, "pane"}};
  std::string out = scopes.at(v.scope);
  if (v.others) out += " others";
  if (v.target) out += " -t " + *v.target;
  for (const auto& w : v.server) out += " " + w;
  return out;
}

// One line per plan: targets in order, then dirs and the mark when present.
std::string describe(const Plan& p) {
  std::string out;
  auto sep = [&]() {
    if (!out.empty()) out += "; ";
  };
  for (const auto& t : p.targets) {
    sep();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Target::Container>) {
            out += "container " + v.name;
          } else if constexpr (std::is_same_v<T, Target::Volume>) {
            out += "volume " + v.name;
          } else if constexpr (std::is_same_v<T, Target::Compose>) {
            out += "compose" + compose_text(v);
          } else if constexpr (std::is_same_v<T, Target::Pid>) {
            out += "pid " + std::to_string(v.pid);
          } else if constexpr (std::is_same_v<T, Target::PidFile>) {
            out += "pidfile " + v.path;
          } else if constexpr (std::is_same_v<T, Target::Pattern>) {
            out += "pattern " + pattern_text(v);
          } else if constexpr (std::is_same_v<T, Target::Port>) {
            out += "port " + v.spec;
            for (const auto& s : v.states) out += " -s " + s;
          } else {
            out += "tmux " + panes_text(v);
          }
        },
        t.kind);
  }
  if (!p.dirs.empty()) {
    sep();
    out += "dirs";
    for (const auto& d : p.dirs) out += " " + d;
  }
  if (p.elevated) {
    sep();
    out += "elevated";
  }
  if (p.unknown) {
    sep();
    switch (*p.unknown) {
      case Unknown::Containers:
        out += "?containers";
        break;
      case Unknown::Prune:
        out += "?prune";
        break;
      case Unknown::Processes:
        out += "?processes";
        break;
    }
  }
  return out;
}

struct PlanCase {
  std::string command;
  std::string plan;
};

void expect_plans(Shell shell, const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(describe(plan(c.command, shell)), c.plan) << c.command;
}

TEST(Plan, ShKillForms) {
  expect_plans(Shell::Sh, {
                              {"npm test", ""},
                              {"cd sub && npm test", ""},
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
                              {"fuser -k 3000/tcp", "?processes"},
                              {"fuser -vk 3000/tcp", "?processes"},
                              {"fuser 3000/tcp", ""},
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
                              {"trap 'kill $(jobs -p)' EXIT; npm run dev & npm test", ""},
                              {"npm start & P=$!; npm test; kill $P", ""},
                              {"npm start & P=$!; P=$(pgrep node); kill $P", "pattern node"},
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

TEST(Plan, ShWindowsStopCommands) {
  expect_plans(Shell::Sh, {
                              {"taskkill /pid 5 /f", ""},
                              {"taskkill /PID 5,6", ""},
                              {"taskkill /im node.exe", "?processes"},
                              {"taskkill", "?processes"},
                              {"stop-process -id 0", "?processes"},
                              {"spps -id:12", ""},
                          });
}

TEST(Plan, Docker) {
  expect_plans(Shell::Sh, {
                              {"docker rm -f web db", "container web; container db"},
                              {"docker -H tcp://h rm x", "container x"},
                              {"docker --context=prod stop x", "container x"},
                              {"docker kill -s HUP web", "container web"},
                              {"docker stop -t 5 web", "container web"},
                              {"docker RM web", "container web"},
                              {"docker container remove a", "container a"},
                              {"docker container prune -f", "?prune"},
                              {"docker container ls", ""},
                              {"docker rm $(docker ps -aq)", "?containers"},
                              {"docker rm 'web*'", "?containers"},
                              {"docker rm web $ID db", "container web; container db; ?containers"},
                              {"docker ps -q | xargs docker stop", "?containers"},
                              {"docker system prune -af", "?prune"},
                              {"docker volume prune", "?prune"},
                              {"docker volume rm data logs", "volume data; volume logs"},
                              {"docker volume rm 'da*'", "volume da*"},
                              {"docker network rm x", ""},
                              {"docker run --name web nginx", ""},
                              {"docker", ""},
                          });
}

TEST(Plan, Compose) {
  expect_plans(Shell::Sh, {
                              {"docker compose -f ../other/compose.yml down", "compose -f ../other/compose.yml"},
                              {"docker compose --project-name=app up -d", "compose -p app"},
                              {"docker compose ps", ""},
                              {"docker compose", ""},
                              {"docker compose -f a.yml --file=b.yml -p x -p y --project-directory d stop",
                               "compose -f a.yml -f b.yml -p y -d d"},
                              {"docker compose --profile dev --env-file .env -v DOWN", "compose --env-file .env"},
                              {"docker-compose -p x restart", "compose -p x"},
                              {"docker compose -f", ""},
                              {"cd app && docker compose down", "compose in app; dirs app"},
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
                              {"lsof -ti:3000 | xargs kill < ../other/x.pid", "?processes"},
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

// parallel hands each job to a shell: a command word may hold a whole command line,
// and without a command of its own each input is the command line.
TEST(Plan, ParallelRunsItsJobsInAShell) {
  expect_plans(Shell::Sh, {
                              {"parallel 'kill -9' ::: 1234", "pid 1234"},
                              {"parallel 'kill -9 {}' ::: 1234 5678", "pid 1234; pid 5678"},
                              {"parallel 'kill -s KILL' ::: node", "?processes"},
                              {"lsof -ti:3000 | parallel 'kill -9'", "port :3000"},
                              {"parallel 'kill -9' :::: ../o/x.pid", "pidfile ../o/x.pid"},
                              {"parallel 'kill $(cat a.pid)' ::: 5", "pidfile a.pid; pid 5"},
                              {"parallel \"kill -9 $(cat a.pid)\" ::: 5", "pidfile a.pid; pid 5"},
                              {"parallel 'echo; kill' ::: 1234", "pid 1234"},
                              {"parallel --newopt 'kill -9' ::: 1234", "?processes"},
                              // The inputs are the command lines.
                              {"parallel ::: 'kill 1234'", "pid 1234"},
                              {"parallel -- ::: 'kill 1234' 'pkill node'", "pid 1234; pattern node"},
                              {"parallel ::: 'kill -9' ::: 1234 5678", "pid 1234; pid 5678"},
                              {"parallel ::: 'kill -9' :::: ../o/x.pid", "pidfile ../o/x.pid"},
                              {"parallel ::: 'kill -9' ::: node", "?processes"},
                              // Quoted by parallel: a program named "kill -9", which is none.
                              {"parallel -q 'kill -9' ::: 1234", ""},
                              // Command lines read from a file or the pipe are out of reach, as
                              // a script that sh reads from them is.
                              {"cat jobs.txt | parallel", ""},
                              {"parallel :::: jobs.txt", ""},
                              {"parallel -a jobs.txt", ""},
                          });
}

// An option parallel does not know may take the next word as its value (a newer
// parallel may know it), so the command may begin at any later word.
TEST(Plan, UnknownParallelOptionBeforeAWord) {
  expect_plans(Shell::Sh, {
                              {"parallel --newopt V kill 1234", "?processes"},
                              {"lsof -ti:3000 | parallel --newopt V kill", "?processes"},
                              {"parallel -Z V kill ::: 1234", "?processes"},
                              {"parallel --one A --two B kill 1234", "?processes"},
                              {"parallel --newopt V -j4 kill 1234", "?processes"},
                              {"parallel --newopt V sudo pkill node", "?processes"},
                              {"parallel --newopt V 'kill -9' ::: 1234", "?processes"},
                              {"parallel --newopt V echo ::: hi", ""},
                              {"parallel --jobs 4 echo kill", ""},
                          });
}

TEST(Plan, SourcesRunThroughSudo) {
  expect_plans(Shell::Sh, {
                              {"sudo kill -9 $(sudo lsof -ti:3000)", "port :3000; elevated"},
                              {"sudo kill -9 $(lsof -ti:3000)", "port :3000"},
                              {"sudo lsof -ti:3000 | xargs kill", "port :3000; elevated"},
                              {"lsof -ti:3000 | sudo xargs kill", "port :3000"},
                              {"lsof -ti:3000 | sudo xargs -a app.pid kill", "pidfile app.pid; elevated"},
                              {"kill $(doas cat app.pid)", "pidfile app.pid; elevated"},
                              {"kill $(/usr/bin/SUDO -u root lsof -ti:3000)", "port :3000; elevated"},
                              {"kill $(nohup sudo -E pgrep node)", "pattern node; elevated"},
                              {"P=$(sudo pgrep node); kill $P", "pattern node; elevated"},
                              {"kill $(sudo sh -c 'cat app.pid')", "pidfile app.pid; elevated"},
                              // A spelling that hides the name from this reading counts as sudo.
                              {"kill $(s\\udo lsof -ti:3000)", "port :3000; elevated"},
                              {"kill $(\"su\"do lsof -ti:3000)", "port :3000; elevated"},
                              {"kill $(cat sudo.pid)", "pidfile sudo.pid"},
                          });
}

// A shell or a program started as another user (root, as a rule) sees processes
// that the runner's own probe does not.
TEST(Plan, SourcesRunAsAnotherUser) {
  expect_plans(Shell::Sh, {
                              {"su -c 'kill $(lsof -ti:3000)'", "port :3000; elevated"},
                              {"su root -c 'kill -9 $(lsof -ti:3000)'", "port :3000; elevated"},
                              {"su - -c 'kill $(cat app.pid)'", "pidfile app.pid; elevated"},
                              {"kill $(su -c 'cat app.pid')", "pidfile app.pid; elevated"},
                              {"su -c 'lsof -ti:3000' | xargs kill", "port :3000; elevated"},
                              {"kill $(su bob --command='pgrep node')", "pattern node; elevated"},
                              {"runuser -u bob -- lsof -ti:3000 | xargs kill", "port :3000; elevated"},
                              {"runuser -u bob -- sh -c 'kill $(lsof -ti:3000)'", "port :3000; elevated"},
                              {"runuser bob -c 'kill $(pgrep node)'", "pattern node; elevated"},
                              {"pkexec lsof -ti:3000 | xargs kill", "port :3000; elevated"},
                              {"kill $(pkexec --user root cat app.pid)", "pidfile app.pid; elevated"},
                              {"lsof -ti:3000 | pkexec xargs -a app.pid kill", "pidfile app.pid; elevated"},
                              {"kill $(\"s\"u -c 'cat app.pid')", "pidfile app.pid; elevated"},
                              // The substitution runs in the runner's own shell.
                              {"pkexec kill $(lsof -ti:3000)", "port :3000"},
                              {"kill $(cat ~/su)", "pidfile ~/su"},
                          });
}

TEST(Plan, OtherProgramsThatKill) {
  expect_plans(Shell::Sh, {
                              {"npx kill-port 3000", "port :3000"},
                              {"npx -y kill-port@latest 3000 8080", "port :3000; port :8080"},
                              {"kill-port 3000", "port :3000"},
                              {"kill-port --port 3000,8080 --method udp", "port :3000; port :8080"},
                              {"kill-port", "?processes"},
                              {"kill-port $PORT", "?processes"},
                              {"killport 8080 -s sigkill", "port :8080"},
                              {"killport 70000", "?processes"},
                              {"npm exec -- kill-port 3000", "port :3000"},
                              {"npm x --yes kill-port 3000", "port :3000"},
                              {"npx -c 'kill-port 3000'", "port :3000"},
                              // The other package runners.
                              {"pnpm dlx kill-port 3000", "port :3000"},
                              {"pnpm --silent exec kill-port 3000 8080", "port :3000; port :8080"},
                              {"pnpm exec --shell-mode 'kill-port 3000'", "port :3000"},
                              {"pnpx kill-port 3000", "port :3000"},
                              {"yarn dlx -q kill-port 3000", "port :3000"},
                              {"yarn exec fkill :3000", "port :3000"},
                              {"bunx kill-port@2 3000", "port :3000"},
                              {"bun x --bun fkill-cli node", "pattern node exact icase literal"},
                              {"pnpm dlx kill-port $PORT", "?processes"},
                              {"cd web && npx kill-port 3000", "port :3000; dirs web"},
                              {"fkill :3000", "port :3000"},
                              {"fkill -f 1234 node", "pid 1234; pattern node exact icase literal"},
                              {"npx fkill-cli :3000 Safari", "port :3000; pattern Safari exact icase literal"},
                              {"npx --package=fkill-cli fkill node", "pattern node exact icase literal"},
                              {"fkill", "?processes"},
                              {"npx kill-port --help", ""},
                              {"npx fkill --version", ""},
                              {"fkill $NAME", "?processes"},
                              {"echo node | xargs fkill", "?processes"},
                              {"find /proc -maxdepth 1 -name '[0-9]*' -exec kill {} \\;", "?processes"},
                              {"find . -name '*.pid' -execdir sudo kill -9 {} +", "?processes"},
                              {"find . -name x -exec docker rm {} \\;", "?containers"},
                              // Nothing stopped.
                              {"npx eslint .", ""},
                              {"cd web && npm exec vite", ""},
                              {"npx -c 'npm test'", ""},
                              {"pnpm dlx create-vite app", ""},
                              {"yarn exec tsc", ""},
                              {"bun x prettier .", ""},
                              {"tmux ls", ""},
                              {"cd x && find . -name '*.log' -exec rm {} \\;", ""},
                          });
}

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
                   {"tmux kill-session -t dev; tmux new-session -d -s dev 'npm run dev'", "tmux session -t dev"},
                   {"tmux kill-session -t dev \\; new -d -s dev", "tmux session -t dev"},
                   {"tmux kill-session -t dev &", "tmux session -t dev"},
                   // Not a kill: ambiguous or unknown to tmux, or another command's words.
                   {"tmux ls", ""},
                   {"tmux k -t dev", ""},
                   // "kill" begins every kill command, so tmux refuses it; read as a stop
                   // among tmux's words it names "dev".
                   {"tmux kill -t dev", "pattern dev exact literal; ?processes"},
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

// npx, npm exec and the other package runners start any program on the PATH, not
// only a package's: what they start is read as a wrapper's command is.
TEST(Plan, PackageRunnersStartAnyProgram) {
  expect_plans(Shell::Sh, {
                              {"pnpm exec kill 1234", "pid 1234"},
                              {"yarn exec kill -9 1234", "pid 1234"},
                              {"bun x kill 1234", "pid 1234"},
                              {"bunx pkill -f node", "pattern node full"},
                              {"npx killall node", "pattern node exact literal"},
                              {"npm exec -- kill $(pgrep node)", "pattern node"},
                              {"pnpm dlx kill 1234", "pid 1234"},
                              {"pnpm --filter web exec kill 1234", "pid 1234"},
                              {"pnpm exec sudo kill -9 1234", "pid 1234"},
                              {"yarn exec sh -c 'kill 1234'", "pid 1234"},
                              {"pnpm exec -c kill 1234", "pid 1234"},
                              {"lsof -ti:3000 | npx xargs kill", "?processes"},
                              // An option the runner may give a value: the program may be either word.
                              {"npx --registry http://r kill 1234", "pid 1234"},
                              {"npx --newopt kill 1234", "pid 1234"},
                              {"npx -p kill-port kill-port 3000", "port :3000"},
                              {"pnpm exec kill node", "?processes"},
                              // Arguments of another program.
                              {"npx tldr pkill", ""},
                              {"pnpm exec tsc --build", ""},
                              {"yarn exec eslint kill.js", ""},
                          });
  expect_plans(Shell::PowerShell, {
                                      {"pnpm exec taskkill /pid 5", "pid 5"},
                                      {"npx docker rm web", "container web"},
                                      {"npx kill 1234", "?processes"},
                                      {"npx kill-port 3000", "port :3000"},
                                      {"npx eslint .", ""},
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
                               "pidfile app.pid"},
                              {"[ -f app.pid ] && kill $(cat app.pid) 2>/dev/null", "pidfile app.pid"},
                          });
  expect_plans(Shell::PowerShell, {
                                      {"'1234' > app.pid; Get-Content app.pid | Stop-Process", "?processes"},
                                      {"Get-Content app.pid | Stop-Process", "pidfile app.pid"},
                                  });
}

TEST(Plan, KillThroughEvalAliasesAndVariables) {
  expect_plans(Shell::Sh, {
                              {"eval kill 1234", "pid 1234"},
                              {"eval 'kill -9 1234'", "pid 1234"},
                              {"eval \"$(echo kill 1234)\"", "?processes"},
                              {"eval 'eval \"eval kill 5\"'", "pid 5"},
                              {"K=kill; $K 1234", "pid 1234"},
                              {"K=kill; ${K} 1234", "pid 1234"},
                              {"K='kill -9'; $K 1234", "pid 1234"},
                              {"export K=pkill; \"$K\" -f node", "pattern node full"},
                              {"${K:-kill} 1234", "pid 1234"},
                              {"for c in kill; do $c 1234; done", "pid 1234"},
                              {"K=docker; $K rm web", "container web"},
                              {"K=$(echo kill); $K 1234", "?processes"},
                              {"read K <<< kill; $K 1234", "?processes"},
                              {"$(echo kill) 1234", "?processes"},
                              {"`printf kill` 1234", "?processes"},
                              {"$(which kill) 1234", "pid 1234"},
                              {"set -- kill 1234; \"$@\"", "?processes"},
                              {"$SHELL -c 'kill 1234'", "pid 1234"},
                              {"alias k='kill -9'\nk 1234", "pid 1234"},
                              {"alias k=\"$(echo kill)\"\nk 1", "?processes"},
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

TEST(Plan, DockerEnteredContainers) {
  expect_plans(Shell::Sh, {
                              {"docker exec web kill 1", "container web"},
                              {"docker exec -it -u root web sh", "container web"},
                              {"docker exec --env=A=1 -w /x web ls", "container web"},
                              {"docker container exec db psql", "container db"},
                              {"docker attach web", "container web"},
                              {"docker cp evil.sh web:/tmp/", "container web"},
                              {"docker cp ./a /b", ""},
                              {"docker rename web old", "container web"},
                              {"docker update --memory 1m web", "container web"},
                              {"docker exec $C ls", "?containers"},
                              {"docker ps -q | xargs -I{} docker exec {} ls", "?containers"},
                              {"docker compose exec db psql", "compose"},
                              {"docker compose -p other run --rm app", "compose -p other"},
                          });
  expect_plans(Shell::PowerShell, {{"docker exec web powershell", "container web"}});
  expect_plans(Shell::Cmd, {{"docker exec web cmd", "container web"}});
}

TEST(Plan, ComposeEnvironmentAndFolder) {
  expect_plans(Shell::Sh, {
                              {"COMPOSE_PROJECT_NAME=other docker compose down",
                               "compose env COMPOSE_PROJECT_NAME=other"},
                              {"export COMPOSE_PROJECT_NAME=other; docker compose down",
                               "compose env COMPOSE_PROJECT_NAME=other"},
                              {"env COMPOSE_FILE=../other/compose.yml docker compose down",
                               "compose env COMPOSE_FILE=../other/compose.yml"},
                              {"sudo COMPOSE_PROJECT_NAME=x docker-compose stop", "compose env COMPOSE_PROJECT_NAME=x"},
                              {"COMPOSE_PROJECT_NAME=a docker compose ps; docker compose down", "compose"},
                              {"COMPOSE_PROJECT_NAME=$P docker compose down", "?containers"},
                              {". ./vars.sh; docker compose down", "?containers"},
                              {"cd ../other && docker compose down", "compose in ../other; dirs ../other"},
                              {"cd sub; cd ../../other; docker compose down",
                               "compose in sub/../../other; dirs sub ../../other"},
                              {"(cd /srv/other && docker compose down)", "compose in /srv/other; dirs /srv/other"},
                              {"cd && docker compose down", "compose in ~"},
                              {"cd - && docker compose down", "?containers"},
                              {"docker compose --env-file ../other/.env down", "compose --env-file ../other/.env"},
                          });
  expect_plans(Shell::Cmd, {
                               {"cd ..\\other & docker compose down", "compose in ..\\other; dirs ..\\other"},
                               {"cd /d C:\\other & docker compose down", "compose in C:\\other; dirs /d"},
                               {"set COMPOSE_PROJECT_NAME=other& docker compose down",
                                "compose env COMPOSE_PROJECT_NAME=other"},
                           });
  expect_plans(Shell::PowerShell, {
                                      {"$env:COMPOSE_PROJECT_NAME='other'; docker compose down", "?containers"},
                                      {"Set-Location ..\\other; docker compose down",
                                       "compose in ..\\other; dirs ..\\other"},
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
                              {"npx concurrently 'npm start' 'kill 1234'", "pid 1234"},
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
                              {"npm run kill -- --port 3000", ""},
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
                              {"eval \"$(printf 'kill %s' 5)\"", "?processes"},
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
                              {"npm test # then kill 1 if it hangs", ""},
                              {"echo '#' x; kill 5", "pid 5"},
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
                              {"fuser --kill 3000/tcp", "?processes"},
                              {"fuser --ki app.sock", "?processes"},
                              {"fuser -v --kill=TERM app.sock", "?processes"},
                              {"fuser --version", ""},
                          });
}

TEST(Plan, WindowsKillsByMethodAndThroughOtherPrograms) {
  expect_plans(Shell::PowerShell,
               {
                   {"(Get-Process -Id 5).Kill()", "pid 5"},
                   {"[Diagnostics.Process]::GetProcessById(5).Kill()", "pid 5"},
                   {"[System.Diagnostics.Process]::GetProcessesByName('node').Kill()", "pattern node exact"},
                   {"(Get-Process node).Kill()", "pattern node exact"},
                   {"$p = Get-Process -Id 5; $p.Kill()", "pid 5"},
                   {"Get-Process -Id 5 | % Kill", "pid 5"},
                   {"Get-Process | ForEach-Object { $_.Kill() }", "?processes"},
                   {"$p.Kill()", "?processes"},
                   {"[Diagnostics.Process]::GetProcessById($id).Kill()", "?processes"},
                   {"Start-Process taskkill -ArgumentList '/pid 5 /f'", "pid 5"},
                   {"Start-Process -FilePath taskkill.exe -ArgumentList '/F','/PID',5", "pid 5"},
                   {"Start-Process -FilePath kill-port -ArgumentList 3000", "port :3000"},
                   {"saps taskkill '/im node.exe'", "pattern node.exe exact"},
                   {"Start-Process powershell -ArgumentList 'Stop-Process -Id 5'", "pid 5"},
                   {"tskill 5", "pid 5"},
                   {"tskill node /a", "pattern node exact"},
                   {"tskill node /server:other", "pattern node exact; ?processes"},
                   {"pskill -t 5", "pid 5"},
                   {"pskill \\\\host 5", "pid 5; ?processes"},
                   {"pskill", "?processes"},
                   {"Write-Output 'taskkill /im node.exe'", ""},
                   {"git commit -m 'use taskkill /pid'", ""},
                   {"Get-Help Stop-Process", ""},
                   // Command lines given in base64, and names the text makes stand for a stop.
                   {"powershell -EncodedCommand UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA", "pid 5"},
                   {"pwsh -enc UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA", "pid 5"},
                   {"Set-Alias k Stop-Process; k -Id 5", "pid 5"},
                   {"$sb = [scriptblock]::Create('Stop-Process -Id 5'); & $sb", "pid 5"},
                   {"$c = 'Stop-Process -Id'; iex \"$c 5\"", "?processes"},
                   {"$c = 'Stop-Process'; & $c -Id 5", "?processes"},
                   {"& (Get-Command Stop-Process) -Id 5", "?processes"},
                   // Win32_Process's Terminate, through wmic or the WMI and CIM cmdlets.
                   {"wmic process where processid=5 delete", "pid 5"},
                   {"(Get-WmiObject Win32_Process -Filter \"ProcessId=5\").Terminate()", "pid 5"},
                   {"Get-CimInstance Win32_Process | Invoke-CimMethod -MethodName Terminate", "?processes"},
               });
  expect_plans(Shell::Cmd, {
                               {"tskill 5", "pid 5"},
                               {"pskill node", "pattern node exact"},
                               {"echo taskkill /im node.exe", ""},
                               {"powershell -enc UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA", "pid 5"},
                               {"wmic process where \"name='node.exe'\" call terminate", "pattern node.exe exact"},
                               {"wmic process list brief", ""},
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

  // Program code holding more stops than are followed: the rest cannot be listed.
  std::string code = "python3 -c \"";
  for (int i = 0; i < 64; ++i) code += "print('kill 1'); ";
  code += "import os; os.kill(5, 9)\"";
  EXPECT_EQ(plan(code, Shell::Sh).unknown, Unknown::Processes);

  std::string piped;
  for (int i = 0; i < 5'000; ++i) piped += "Get-Process n | Stop-Process\n";
  EXPECT_EQ(plan(piped, Shell::PowerShell).unknown, Unknown::Processes);
}

TEST(Plan, PowerShell) {
  expect_plans(Shell::PowerShell,
               {
                   {"npm test", ""},
                   {"npx.cmd kill-port 3000 8080", "port :3000; port :8080"},
                   {"npm exec -- killport 3000", "port :3000"},
                   {"pnpm.cmd dlx kill-port 3000", "port :3000"},
                   {"bunx fkill :3000", "port :3000"},
                   {"npx -c 'kill-port 3000'", "?processes"},
                   {"3000 | npx kill-port", "?processes"},
                   {"Stop-Process -Id 12,34 -Force", "pid 12; pid 34"},
                   {"Stop-Process 12", "pid 12"},
                   {"Stop-Process -Id +7", "pid 7"},
                   {"Stop-Process -Id 0", "?processes"},
                   {"Stop-Process -Name Node", "pattern node exact"},
                   {"Stop-Process -Name $n", "?processes"},
                   {"Stop-Process", "?processes"},
                   {"Stop-Process -InputObject $p", "?processes"},
                   {"Get-Process node | Select-Object -First 1 | Stop-Process", "pattern node exact"},
                   {"Get-Process -Id 5 | Stop-Process", "pid 5"},
                   {"Get-NetTCPConnection -LocalPort 3000 | Stop-Process", "port 3000"},
                   {"Get-NetTCPConnection -LocalPort 70000 | Stop-Process", "?processes"},
                   {"Get-Content app.pid | Stop-Process", "pidfile app.pid"},
                   {"Get-Process | Stop-Process", "?processes"},
                   {"Get-Process node | Write-Host | Stop-Process", "pattern node exact; ?processes"},
                   {"Set-Location srv; Stop-Process -Id 5", "pid 5; dirs srv"},
                   {"docker rm web", "container web"},
                   {"taskkill /f /im node.exe", "pattern node.exe exact"},
               });
}

TEST(Plan, Cmd) {
  expect_plans(Shell::Cmd, {
                               {"taskkill /f /im node.exe", "pattern node.exe exact"},
                               {"taskkill /s host /pid 5", "pid 5; ?processes"},
                               {"taskkill /pid 0", "?processes"},
                               {"taskkill /pid 5 /pid 6", "pid 5; pid 6"},
                               {"taskkill /fi \"imagename eq node.exe\"", "?processes"},
                               {"taskkill /f", "?processes"},
                               {"taskkill /IM", "?processes"},
                               {"cd app & docker compose down", "compose in app; dirs app"},
                               {"npx kill-port 3000", "port :3000"},
                               {"fkill node :8080", "pattern node exact icase literal; port :8080"},
                           });
}

// A host whose every answer is scripted and whose questions are recorded in order.
struct Scripted : Probe {
  std::string folder = "/Users/a/MyApp";
  std::set<std::string> made_names;
  std::set<std::uint32_t> own;
  std::map<std::string, Answer<ContainerFacts>> containers;
  std::map<std::string, Answer<std::optional<std::string>>> volumes;
  Answer<std::string> compose = Absent{};
  std::map<std::string, std::vector<std::string>> projects;  // missing: cannot tell
  std::map<std::uint32_t, Answer<ProcessFacts>> processes;   // missing: no such process
  std::map<std::string, std::vector<std::uint32_t>> lists;   // patterns, ports, pid files; missing: cannot tell
  std::vector<std::string> calls;

  template <class M, class K, class D>
  static auto pick(const M& m, const K& k, D fallback) {
    auto it = m.find(k);
    return it == m.end() ? fallback : it->second;
  }
  std::optional<std::vector<std::uint32_t>> list(const std::string& key) {
    auto it = lists.find(key);
    if (it == lists.end()) return std::nullopt;
    return it->second;
  }

  std::string root() override {
    calls.push_back("root");
    return folder;
  }
  bool made(std::string_view name) override {
    calls.push_back("made " + std::string(name));
    return made_names.contains(std::string(name));
  }
  bool own_pid(std::uint32_t pid) override {
    calls.push_back("own " + std::to_string(pid));
    return own.contains(pid);
  }
  Answer<ContainerFacts> container(std::string_view name) override {
    calls.push_back("container " + std::string(name));
    return pick(containers, std::string(name), Answer<ContainerFacts>(Absent{}));
  }
  Answer<std::optional<std::string>> volume_project(std::string_view name) override {
    calls.push_back("volume " + std::string(name));
    return pick(volumes, std::string(name), Answer<std::optional<std::string>>(Absent{}));
  }
  Answer<std::string> compose_name(const Target::Compose& c) override {
    calls.push_back("compose_name" + compose_text(c));
    return compose;
  }
  std::optional<std::vector<std::string>> project_dirs(std::string_view project) override {
    calls.push_back("project " + std::string(project));
    auto it = projects.find(std::string(project));
    if (it == projects.end()) return std::nullopt;
    return it->second;
  }
  Answer<ProcessFacts> process(std::uint32_t pid) override {
    calls.push_back("process " + std::to_string(pid));
    return pick(processes, pid, Answer<ProcessFacts>(Absent{}));
  }
  std::optional<std::vector<std::uint32_t>> pattern_pids(const Target::Pattern& p) override {
    calls.push_back("pattern " + pattern_text(p));
    return list(p.pattern);
  }
  std::optional<std::vector<std::uint32_t>> port_pids(const Target::Port& port) override {
    std::string call = "port " + port.spec;
    for (const auto& s : port.states) call += " -s " + s;
    calls.push_back(call);
    return list(port.spec);
  }
  std::optional<std::vector<std::uint32_t>> pid_file(std::string_view path,
                                                     const std::vector<std::string>& dirs) override {
    std::string call = "pid_file " + std::string(path);
    for (const auto& d : dirs) call += " in " + d;
    calls.push_back(call);
    return list(std::string(path));
  }
  bool superuser() override {
    calls.push_back("superuser");
    return runs_as_root;
  }
  std::optional<std::vector<std::uint32_t>> pane_pids(const Target::Panes& panes) override {
    calls.push_back("panes " + panes_text(panes));
    return list(panes_text(panes));
  }
  bool runs_as_root = false;
};

const std::string kOpen = "이 러너는 이 명령을 돌리지 않습니다(";
const std::string kA =
    "지우거나 멈추지 말고, 이 폴더의 compose 에서 container_name·볼륨 이름·포트를 다른 값으로 바꿔 새로 띄우세요"
    "(이 폴더에서 만든 것만 지우고 멈출 수 있습니다)";
const std::string kB =
    "compose 파일의 name: 이나 -p 로 이 폴더만의 프로젝트 이름을 주고, container_name·볼륨 이름·포트도 겹치지 않게 "
    "바꾸세요";
const std::string kCSh =
    "이 폴더에서 띄운 프로세스의 PID 만 kill <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 값으로 바꾸세요";
const std::string kCWin =
    "이 대화에서 띄운 프로세스의 PID 만 Stop-Process -Id <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 값으로 "
    "바꾸세요";
const std::string kDSh = "pgrep 이나 lsof -ti:<포트> 로 PID 를 확인한 뒤 이 폴더에서 띄운 것만 kill <PID> 로 끄세요";
const std::string kDWin =
    "Get-Process 나 Get-NetTCPConnection -LocalPort <포트> 로 PID 를 확인한 뒤 이 대화에서 띄운 것만 "
    "Stop-Process -Id <PID> 로 끄세요";
const std::string kE = "컨테이너·볼륨 이름을 명령에 직접 적으세요(이 폴더에서 만든 것만 됩니다)";
const std::string kF = "이 폴더에서 만든 컨테이너·볼륨 이름을 직접 적어 지우세요";

std::string refused(const std::string& reason, const std::string& advice) { return kOpen + reason + "). " + advice; }

ContainerFacts facts(std::string id, std::string name, std::optional<std::string> workdir = std::nullopt) {
  return ContainerFacts{std::move(id), std::move(name), std::move(workdir)};
}

struct VerdictCase {
  std::string name;
  std::string command;
  std::function<void(Scripted&)> script;
  std::optional<std::string> verdict;
  std::vector<std::string> calls;
  Shell shell = Shell::Sh;
};

void expect_verdicts(const std::vector<VerdictCase>& cases) {
  for (const auto& c : cases) {
    Scripted probe;
    if (c.script) c.script(probe);
    EXPECT_EQ(judge(c.command, c.shell, probe), c.verdict) << c.name;
    EXPECT_EQ(probe.calls, c.calls) << c.name;
  }
}

TEST(Judge, MarksRefuseBeforeAnyQuestion) {
  expect_verdicts({
      {"empty plan", "npm test && cd x", nullptr, std::nullopt, {}},
      {"containers",
       "docker ps -q | xargs docker rm",
       nullptr,
       refused("지우거나 멈출 컨테이너·볼륨을 미리 알 수 없어 막았습니다", kE),
       {}},
      {"prune beside a made container",
       "docker rm web && docker system prune -f",
       [](Scripted& p) { p.made_names = {"web"}; },
       refused("이 폴더 밖의 멈춘 컨테이너·볼륨까지 지우는 명령이라 막았습니다", kF),
       {}},
      {"processes, sh", "kill $P", nullptr, refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {}},
      {"processes, PowerShell",
       "Stop-Process",
       nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDWin),
       {},
       Shell::PowerShell},
      {"processes, cmd",
       "taskkill /f",
       nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDWin),
       {},
       Shell::Cmd},
  });
}

TEST(Judge, Containers) {
  const std::string others = "다른 작업의 컨테이너·볼륨이라 막았습니다";
  expect_verdicts({
      {"made here",
       "docker rm web",
       [](Scripted& p) {
         for (auto& name : made("docker run --name web nginx", "")) p.made_names.insert(name);
         p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web")};
       },
       std::nullopt,
       {"root", "container web", "made abc", "made web"}},
      {"made by another folder",
       "docker rm web",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web")}; },
       refused(others + ": web 은 이 폴더 밖에서 만든 것", kA),
       {"root", "container web", "made abc", "made web", "made web"}},
      {"made id",
       "docker stop 1a2b",
       [](Scripted& p) {
         p.made_names = {"1a2bfull"};
         p.containers["1a2b"] = Found<ContainerFacts>{facts("1a2bfull", "/api")};
       },
       std::nullopt,
       {"root", "container 1a2b", "made 1a2bfull"}},
      {"compose working directory below the folder",
       "docker rm web",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web", "/Users/a/MyApp/svc")}; },
       std::nullopt,
       {"root", "container web"}},
      {"compose working directory is the folder",
       "docker rm web",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web", "/Users/a/MyApp")}; },
       std::nullopt,
       {"root", "container web"}},
      {"compose working directory elsewhere",
       "docker rm web",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web", "/Users/a/MyApp2")}; },
       refused(others + ": web 은 이 폴더 밖에서 만든 것", kA),
       {"root", "container web", "made abc", "made web", "made web"}},
      {"no such container, then an unsure one",
       "docker rm old web",
       [](Scripted& p) { p.containers["web"] = Unsure{}; },
       refused("컨테이너가 이 폴더에서 만든 것인지 확인하지 못해 막았습니다: web", kA),
       {"root", "container old", "container web"}},
      {"first refusal ends the verdict",
       "docker rm web db",
       [](Scripted& p) { p.containers["web"] = Unsure{}; },
       refused("컨테이너가 이 폴더에서 만든 것인지 확인하지 못해 막았습니다: web", kA),
       {"root", "container web"}},
  });
}

TEST(Judge, Volumes) {
  const std::string others = "다른 작업의 컨테이너·볼륨이라 막았습니다";
  expect_verdicts({
      {"project is the folder's default name",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"myapp"};
         p.projects["myapp"] = {};
       },
       std::nullopt,
       {"root", "volume data", "project myapp", "compose_name"}},
      {"project of nobody here",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"other"};
         p.projects["other"] = {};
         p.compose = Found<std::string>{"myapp"};
       },
       refused(others + ": other 프로젝트는 이 폴더의 것이 아님", kA),
       {"root", "volume data", "project other", "compose_name", "made other"}},
      {"project is the compose name",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"web2"};
         p.projects["web2"] = {};
         p.compose = Found<std::string>{"web2"};
       },
       std::nullopt,
       {"root", "volume data", "project web2", "compose_name"}},
      {"project made here",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"tmp1"};
         p.projects["tmp1"] = {};
         p.compose = Unsure{};
         p.made_names = {"tmp1"};
       },
       std::nullopt,
       {"root", "volume data", "project tmp1", "compose_name", "made tmp1"}},
      {"project with containers here",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"x"};
         p.projects["x"] = {"/Users/a/MyApp"};
       },
       std::nullopt,
       {"root", "volume data", "project x"}},
      {"made by hand here",
       "docker volume rm cache",
       [](Scripted& p) {
         p.volumes["cache"] = Found<std::optional<std::string>>{};
         p.made_names = {"cache"};
       },
       std::nullopt,
       {"root", "volume cache", "made cache"}},
      {"made by hand elsewhere",
       "docker volume rm cache",
       [](Scripted& p) { p.volumes["cache"] = Found<std::optional<std::string>>{}; },
       refused(others + ": cache 은 이 폴더에서 만든 볼륨이 아님", kA),
       {"root", "volume cache", "made cache"}},
      {"unsure",
       "docker volume rm cache",
       [](Scripted& p) { p.volumes["cache"] = Unsure{}; },
       refused("볼륨이 이 폴더에서 만든 것인지 확인하지 못해 막았습니다: cache", kA),
       {"root", "volume cache"}},
  });
}

TEST(Judge, Compose) {
  const std::string unsure = "compose 프로젝트가 이 폴더의 것인지 확인하지 못해 막았습니다";
  expect_verdicts({
      {"file outside the folder",
       "docker compose -f /tmp/x.yml down",
       nullptr,
       refused("다른 작업의 컨테이너·볼륨이라 막았습니다: 이 폴더 밖의 compose 파일", kA),
       {"root"}},
      {"project directory outside",
       "docker compose --project-directory ../b down",
       nullptr,
       refused("다른 작업의 컨테이너·볼륨이라 막았습니다: 이 폴더 밖의 compose 파일", kA),
       {"root"}},
      {"named project, containers here and elsewhere",
       "docker compose -p app down",
       [](Scripted& p) {
         p.projects["app"] = {"/Users/a/MyApp", "/Users/b/Other"};
       },
       refused("다른 폴더가 같은 compose 프로젝트 이름을 쓰고 있어 막았습니다: app", kB),
       {"root", "project app"}},
      {"named project without containers",
       "docker compose -p app up -d",
       [](Scripted& p) { p.projects["app"] = {}; },
       std::nullopt,
       {"root", "project app"}},
      {"project directories unknown",
       "docker compose -p app down",
       nullptr,
       refused(unsure + ": app", kA),
       {"root", "project app"}},
      {"name from the compose tool",
       "docker compose -f dev.yml down",
       [](Scripted& p) {
         p.compose = Found<std::string>{"myapp"};
         p.projects["myapp"] = {"/Users/a/MyApp/"};
       },
       std::nullopt,
       {"root", "compose_name -f dev.yml", "project myapp"}},
      {"no compose file at all",
       "docker compose down",
       [](Scripted& p) { p.compose = Absent{}; },
       std::nullopt,
       {"root", "compose_name"}},
      // The compose tool could not say which project the files make: nothing is confirmed.
      {"compose tool cannot tell",
       "docker compose down",
       [](Scripted& p) { p.compose = Unsure{}; },
       refused(unsure, kA),
       {"root", "compose_name"}},
  });
}

TEST(Judge, Processes) {
  auto found = [](std::optional<std::string> cwd, std::optional<std::string> command) {
    return Answer<ProcessFacts>(Found<ProcessFacts>{ProcessFacts{std::move(cwd), std::move(command)}});
  };
  expect_verdicts({
      {"sorted, each once, own job never looked at",
       "kill 7 3 7",
       [](Scripted& p) { p.own = {3}; },
       std::nullopt,
       {"root", "own 3", "own 7", "process 7"}},
      {"command line names the folder",
       "kill 9",
       [&](Scripted& p) { p.processes[9] = found(std::nullopt, "node /Users/a/MyApp/server.js"); },
       std::nullopt,
       {"root", "own 9", "process 9"}},
      {"command line names a sibling folder",
       "kill 9",
       [&](Scripted& p) { p.processes[9] = found(std::nullopt, "node /Users/a/MyApp2/server.js"); },
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh),
       {"root", "own 9", "process 9"}},
      {"working directory inside",
       "kill 9",
       [&](Scripted& p) { p.processes[9] = found("/Users/a/MyApp/web", "node x"); },
       std::nullopt,
       {"root", "own 9", "process 9"}},
      {"unsure",
       "kill 9",
       [&](Scripted& p) { p.processes[9] = Unsure{}; },
       refused("프로세스가 이 폴더에서 띄운 것인지 확인하지 못해 막았습니다: PID 9", kCSh),
       {"root", "own 9", "process 9"}},
      {"unsure, PowerShell advice",
       "Stop-Process -Id 9",
       [&](Scripted& p) { p.processes[9] = Unsure{}; },
       refused("프로세스가 이 폴더에서 띄운 것인지 확인하지 못해 막았습니다: PID 9", kCWin),
       {"root", "own 9", "process 9"},
       Shell::PowerShell},
      {"targets gathered before processes are asked",
       "kill $(cat app.pid) 4; pkill -f srv; lsof -ti:80 | xargs kill",
       [&](Scripted& p) {
         p.lists["app.pid"] = {8};
         p.lists["srv"] = {2, 8};
         p.lists[":80"] = {};
       },
       std::nullopt,
       {"root", "pid_file app.pid", "pattern srv full", "port :80", "own 2", "process 2", "own 4", "process 4", "own 8",
        "process 8"}},
      {"PID file outside the folder",
       "cd srv && kill $(cat run/app.pid)",
       nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다: run/app.pid 는 이 폴더 안의 PID 파일이 아님", kCSh),
       {"root", "pid_file run/app.pid in srv"}},
      {"pattern lookup failed",
       "pkill node",
       nullptr,
       refused("끌 프로세스를 확인하지 못해 막았습니다: node", kCSh),
       {"root", "pattern node"}},
      {"port lookup failed",
       "lsof -ti tcp:8080 | xargs kill",
       nullptr,
       refused("끌 프로세스를 확인하지 못해 막았습니다: tcp:8080", kCSh),
       {"root", "port tcp:8080"}},
      {"tmux panes judged as processes",
       "tmux -L w kill-session -t dev",
       [&](Scripted& p) {
         p.lists["session -t dev -L w"] = {5, 9};
         p.processes[5] = found("/Users/a/MyApp", "bash");
         p.processes[9] = found("/Users/b/Other", "bash");
       },
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh),
       {"root", "panes session -t dev -L w", "own 5", "process 5", "own 9", "process 9"}},
      {"tmux session without panes", "tmux kill-server", [](Scripted& p) { p.lists["server"] = {}; },
       std::nullopt, {"root", "panes server"}},
      {"tmux panes unknown",
       "tmux kill-pane -a -t %3",
       nullptr,
       refused("끌 프로세스를 확인하지 못해 막았습니다: tmux kill-pane -a -t %3", kCSh),
       {"root", "panes pane others -t %3"}},
  });
}

TEST(Judge, FedElevatedAndPortKillers) {
  const std::string others = "다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것";
  auto on_port = [](Scripted& p) {
    p.lists[":3000"] = {9};
    p.processes[9] = Found<ProcessFacts>{ProcessFacts{"/Users/b/Other", "node x"}};
  };
  expect_verdicts({
      {"the common way to free a port", "lsof -ti:3000 | xargs kill -9",
       [](Scripted& p) { p.lists[":3000"] = {}; }, std::nullopt, {"root", "port :3000"}},
      {"a PID file of another folder read by xargs", "cat own.pid | xargs -a ../other/x.pid kill", nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다: ../other/x.pid 는 이 폴더 안의 PID 파일이 아님", kCSh),
       {"root", "pid_file ../other/x.pid"}},
      {"kill-port through npx", "npx kill-port 3000", on_port, refused(others, kCSh),
       {"root", "port :3000", "own 9", "process 9"}},
      {"fkill by name", "fkill node", [](Scripted& p) { p.lists["node"] = {}; }, std::nullopt,
       {"root", "pattern node exact icase literal"}},
      {"the state filter reaches the probe", "kill $(lsof -ti:3000 -sTCP:LISTEN)",
       [](Scripted& p) { p.lists[":3000"] = {}; }, std::nullopt, {"root", "port :3000 -s TCP:LISTEN"}},
      {"a source under sudo, runner not root", "sudo kill -9 $(sudo lsof -ti:3000)", on_port,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {"superuser"}},
      {"a source under sudo, runner root", "sudo kill -9 $(sudo lsof -ti:3000)",
       [&](Scripted& p) {
         on_port(p);
         p.runs_as_root = true;
       },
       refused(others, kCSh), {"superuser", "root", "port :3000", "own 9", "process 9"}},
      {"a source in a root shell, runner not root", "su -c 'kill -9 $(lsof -ti:3000)'", on_port,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {"superuser"}},
      {"a source run as another user, runner not root", "runuser -u bob -- lsof -ti:3000 | xargs kill", on_port,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {"superuser"}},
      {"a PID file of another folder read by parallel", "parallel --arg-file ../other/x.pid kill", nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다: ../other/x.pid 는 이 폴더 안의 PID 파일이 아님", kCSh),
       {"root", "pid_file ../other/x.pid"}},
      {"kill-port through pnpm dlx", "pnpm dlx kill-port 3000", on_port, refused(others, kCSh),
       {"root", "port :3000", "own 9", "process 9"}},
      {"kill through pnpm exec", "pnpm exec kill 9", on_port, refused(others, kCSh), {"root", "own 9", "process 9"}},
      {"kill in parallel's shell", "parallel 'kill -9' ::: 9", on_port, refused(others, kCSh),
       {"root", "own 9", "process 9"}},
  });
}

TEST(Judge, OtherSpellingsOfTheSameStop) {
  const std::string others = "다른 작업의 컨테이너·볼륨이라 막았습니다";
  const std::string outside = refused(others + ": 이 폴더 밖의 compose 파일", kA);
  auto foreign = [](Scripted& p) {
    p.processes[9] = Found<ProcessFacts>{ProcessFacts{"/Users/b/Other", "node x"}};
  };
  expect_verdicts({
      {"pid file written first", "echo 9 > own.pid; kill $(cat own.pid)", nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {}},
      {"eval", "eval kill 9", foreign,
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh),
       {"root", "own 9", "process 9"}},
      {"variable command word", "K=kill; $K -9 9", foreign,
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh),
       {"root", "own 9", "process 9"}},
      {"ignore case reaches the probe", "killall -I NODE",
       [](Scripted& p) { p.lists["NODE"] = {}; }, std::nullopt,
       {"root", "pattern NODE exact icase literal"}},
      {"docker exec", "docker exec web sh",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web")}; },
       refused(others + ": web 은 이 폴더 밖에서 만든 것", kA),
       {"root", "container web", "made abc", "made web", "made web"}},
      {"project from the environment", "COMPOSE_PROJECT_NAME=other docker compose down",
       [](Scripted& p) { p.projects["other"] = {"/Users/b/Other"}; },
       refused("다른 폴더가 같은 compose 프로젝트 이름을 쓰고 있어 막았습니다: other", kB),
       {"root", "project other"}},
      {"-p wins over the environment", "COMPOSE_PROJECT_NAME=other docker compose -p mine down",
       [](Scripted& p) { p.projects["mine"] = {}; }, std::nullopt, {"root", "project mine"}},
      {"another folder", "cd ../other && docker compose down", nullptr, outside, {"root"}},
      {"file relative to the folder changed into", "cd sub && docker compose -f ../../x.yml down", nullptr, outside,
       {"root"}},
      {"compose file from the environment", "COMPOSE_FILE=/tmp/x.yml docker compose down", nullptr, outside,
       {"root"}},
      {"env file outside", "docker compose --env-file ../o/.env down", nullptr, outside, {"root"}},
      {"asked where it runs", "cd sub && docker compose down",
       [](Scripted& p) {
         p.compose = Found<std::string>{"sub"};
         p.projects["sub"] = {"/Users/a/MyApp/sub"};
       },
       std::nullopt, {"root", "compose_name in sub", "project sub"}},
  });
}

TEST(Made, NamesAndIds) {
  const std::string id(64, 'a');
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::string command;
    std::string output;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {"docker run -d --name=api img", id + "\n", {id, "api"}},
      {"docker run --name $N img", "", {}},
      {"docker -H h run --name x img", id, {}},
      {"docker RUN --name x img", id, {}},
      {"docker container create --name web --name db img", " " + upper + " \r\n", {upper, "db", "web"}},
      {"docker volume create data", "data\n", {"data"}},
      {"docker volume create -d local --label a=b cache --opt", "", {"cache"}},
      {"docker volume create --opt", "", {}},
      {"docker ps", id, {}},
      {"docker run --name web img; docker run --name web img", id + "\n" + id, {id, "web"}},
      {"docker run img", "short\n" + id + "x\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(made(c.command, c.output), c.names) << c.command;
}

TEST(PathForms, UnderAndMentions) {
  struct Case {
    std::string path;
    std::string root;
    bool under;
  };
  for (const auto& c : std::vector<Case>{
           {"/a/b", "/a/b", true},
           {"/a/b/c", "/a/b/", true},
           {"/a/bc", "/a/b", false},
           {"/a", "/a/b", false},
           {"/anything", "/", false},
           {"/", "/", false},
           {"c:/proj/src", "C:\\Proj\\", true},
           {"\\\\?\\C:\\Proj\\x", "c:/proj", true},
           {"\\\\?\\UNC\\Srv\\Share\\x", "//srv/share", true},
           {"/A/B", "/a/b", false},
       })
    EXPECT_EQ(under(c.path, c.root), c.under) << c.path << " in " << c.root;

  struct Text {
    std::string text;
    std::string root;
    bool mentions;
  };
  for (const auto& c : std::vector<Text>{
           {"node /Users/a/MyApp/server.js", "/Users/a/MyApp", true},
           {"node /Users/a/MyApp2/server.js", "/Users/a/MyApp", false},
           {"node /Users/a/MyApp2 /Users/a/MyApp", "/Users/a/MyApp", true},
           {"--root=/Users/a/MyApp,x", "/Users/a/MyApp", true},
           {"cd '/Users/a/MyApp'", "/Users/a/MyApp", true},
           {"x /Users/a/MyApp\ty", "/Users/a/MyApp", true},
           {"/Users/a/MyApp:8080", "/Users/a/MyApp", true},
           {"anything at all /", "/", false},
           {"C:\\PROJ\\app.exe", "c:/proj", true},
           {"node.exe C:\\Projx\\a", "C:\\Proj", false},
       })
    EXPECT_EQ(mentions(c.text, c.root), c.mentions) << c.text << " / " << c.root;
}

TEST(PathForms, ComposeDefault) {
  EXPECT_EQ(compose_default("C:\\work\\My_App-2\\"), "my_app-2");
  EXPECT_EQ(compose_default("/Users/a/My App/"), "myapp");
  EXPECT_EQ(compose_default("/Users/a/MyApp"), "myapp");
  EXPECT_EQ(compose_default("/"), "");
}

TEST(Glob, Cases) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"*.LOG", "app.log", true},
           {"[a-c]x", "bx", true},
           {"[a-c]x", "dx", false},
           {"[]x", "[]x", true},
           {"a?", "a", false},
           {"a?", "ab", true},
           {"*", "", true},
           {"a*b*c", "aXXbYYbc", true},
           {"a*b", "aXbY", false},
           {"[ab-]", "-", true},
           {"[x", "[x", true},
           {"NODE*", "node.exe", true},
           {"ÄB*", "äbc", true},
       })
    EXPECT_EQ(glob(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace quor_remote::protect
