// Tests of the plan of commands started through launchers (sudo, su, xargs, parallel)
// and package runners (npx, npm exec, pnpm dlx, bunx...), and of the port killers
// they start.
#include "quor_remote/protect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quor_remote/test_plan.hpp"

namespace quor_remote::protect {
namespace {

using test_util::expect_plans;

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
                              {"lsof -ti:3000 | npx xargs kill", "port :3000"},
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

}  // namespace
}  // namespace quor_remote::protect
