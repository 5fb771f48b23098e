// Tests of where a command text names a stop program: the quick test over the whole
// text in every quoting of each shell, the name a word stands for, and the programs
// that never run their arguments.
#include "quor_remote/stop_words.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quor_remote::stop_words {
namespace {

danger::Cmd cmd(std::string name, std::vector<std::string> args) {
  danger::Cmd c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

TEST(StopWords, HeldInAnyQuotingWithTheTextsOwnVariables) {
  struct Case {
    std::string text;
    Shell shell;
    bool held;
  };
  for (const auto& c : std::vector<Case>{
           {"npm test", Shell::Sh, false},
           {"kill 5", Shell::Sh, true},
           {"k\\ill 5", Shell::Sh, true},
           {"'k'\"i\"ll 5", Shell::Sh, true},
           {"$'\\x6b\\x69ll' 5", Shell::Sh, true},
           {"$'\\153ill' 5", Shell::Sh, true},
           {"/usr/bin/KILL 5", Shell::Sh, true},
           {"npx kill-port@2 3000", Shell::Sh, true},
           {"tmux kill-session -t x", Shell::Sh, true},
           {"docker compose down", Shell::Sh, true},
           {"cat Dockerfile", Shell::Sh, false},
           {"fuser -k x", Shell::Sh, true},
           // Plain text: each name as written, in any case and at the very end, and near misses.
           {"sudo SLAY", Shell::Sh, true},
           {"ssh host wmic process", Shell::Sh, true},
           {"pwsh -c Stop-Process -Id 5", Shell::Sh, true},
           {"x=1 DOCKER-COMPOSE down", Shell::Sh, true},
           {"TerMinate", Shell::Sh, true},
           {"spps", Shell::Sh, true},
           {"echo terminat", Shell::Sh, false},
           {"ki ll 5", Shell::Sh, false},
           {"skil 5", Shell::Sh, false},
           {"sudo kil", Shell::Sh, false},
           // Put together from the text's own variables, however they are written.
           {"k=ki; ${k}ll 5", Shell::Sh, true},
           {"a=kil; b=l; $a$b 5", Shell::Sh, true},
           {"a=ki; b=${a}ll; $b 5", Shell::Sh, true},
           {"for p in pi ki; do ${p}ll 5; done", Shell::Sh, true},
           {"ki${UNSET}ll 5", Shell::Sh, true},
           // Inner shells' quoting, the escapes printf and echo -e turn, base64 command lines.
           {"bash -c \"k\\\\ill 5\"", Shell::Sh, true},
           {"sh -c \"bash -c 'ki\\\"\\\"ll 5'\"", Shell::Sh, true},
           {"printf '\\x6bill 5' | sh", Shell::Sh, true},
           {"printf '\\153ill 5' | sh", Shell::Sh, true},
           {"pwsh -enc UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA", Shell::Sh, true},
           {"powershell -EncodedCommand UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA", Shell::PowerShell, true},
           {"powershell -e RwBlAHQALQBDAGgAaQBsAGQASQB0AGUAbQA=", Shell::PowerShell, false},
           {"printf '%s\\n' done", Shell::Sh, false},
           {"${K:-kill} 5", Shell::Sh, true},
           {"a=x; b=y; $a$b", Shell::Sh, false},
           {"eval \"$(ssh-agent -s)\"", Shell::Sh, false},
           {"$(command -v python3) -m pip install -r requirements.txt", Shell::Sh, false},
           // Too many spellings of one word count as a stop.
           {"a=1 a=2 a=3 a=4 a=5; b=1 b=2 b=3 b=4 b=5; $a$b", Shell::Sh, true},
           // PowerShell and cmd quoting and escapes.
           {"(Get-Process -Id 5).Kill()", Shell::PowerShell, true},
           {"& ('task'+'kill') /pid 5", Shell::PowerShell, true},
           {"Stop-Process -Id 5", Shell::PowerShell, true},
           {"t`askkill /pid 5", Shell::PowerShell, true},
           {"Get-ChildItem $env:TEMP", Shell::PowerShell, false},
           {"C:\\Windows\\System32\\taskkill.exe /pid 5", Shell::Cmd, true},
           {"t^ask\"kill\" /pid 5", Shell::Cmd, true},
           {"wmic process where processid=5 delete", Shell::Cmd, true},
           {"dir /s", Shell::Cmd, false},
       }) {
    EXPECT_EQ(held(c.text, c.shell), c.held) << c.text;
  }
}

TEST(StopWords, NamedByAWord) {
  struct Case {
    std::string word;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{
           {"kill", "kill"},
           {"/bin/kill", "kill"},
           {"PKILL", "pkill"},
           {"TaskKill.exe", "taskkill"},
           {"C:\\Windows\\System32\\taskkill.exe", "taskkill"},
           {"kill-port@latest", "kill-port"},
           {"@scope/fkill-cli@8", "fkill"},
           {"Stop-Process", "stop-process"},
           {"npm:kill-port@2", "kill-port"},
           {"/bin/k?ll", "kill"},
           {"/usr/bin/p[k]ill", "pkill"},
           {"*", ""},
           {"*.log", ""},
           {"localhost:3000/kill", ""},
           {"https://example.com/kill", ""},
           {"kill.sh", ""},
           {"--kill", ""},
           {"", ""},
       }) {
    EXPECT_EQ(named(c.word), c.name) << c.word;
  }
}

// A word names a stop as the shell hands it over: joined, expanded and completed;
// assignments name one only where a program runs the variable, a signal never.
TEST(StopWords, CountedAsTheShellJoinsTheWords) {
  struct Case {
    std::string text;
    Tally names;
  };
  for (const auto& c : std::vector<Case>{
           {"kill 5", {{"kill", 1}}},
           {"kill 5; kill 6", {{"kill", 2}}},
           {"pkill node && docker ps", {{"docker", 1}, {"pkill", 1}}},
           {"k''ill 5", {{"kill", 1}}},
           {"k$()ill 5", {{"kill", 1}}},
           {"k` `ill 5", {{"kill", 1}}},
           {"k$\"i\"ll 5", {{"kill", 1}}},
           {"ki\\\nll 5", {{"kill", 1}}},
           {"{kill,5}", {{"kill", 1}}},
           {"k{i,}ll 5", {{"kill", 1}}},
           {"/bin/k?ll 5", {{"kill", 1}}},
           {"ls *.log", {}},
           {"npx kill-port@2 3000", {{"kill-port", 1}}},
           {"deno run npm:kill-port 3000", {{"kill-port", 1}}},
           {"K=kill; $K 5", {{"kill", 1}}},
           {"K='sudo kill'; $K 5", {{"kill", 1}}},
           {"K='sudo kill'; echo done", {}},
           {"GIT_EDITOR='kill 5;:' git commit", {{"kill", 1}}},
           {"git -c alias.x='!kill 5' x", {{"kill", 1}}},
           {"nodemon --exec=kill", {{"kill", 1}}},
           {"timeout -s KILL 30 make", {}},
           {"echo \"kill 5\"", {{"kill", 1}}},
           {"./kill.sh; ls skills/; os.kill", {}},
           {"printf '\\x6bill 5'", {}},
           {"$'\\x6bill' 5", {{"kill", 1}}},
       }) {
    Tally got;
    count_names(c.text, census(c.text), got);
    EXPECT_EQ(got, c.names) << c.text;
  }
}

// Program code runs only what it hands to something that starts commands, and stops
// only what its kill calls name in a way that can be read.
TEST(StopWords, WhatProgramCodeRunsAndKills) {
  struct Case {
    std::string code;
    Lang lang;
    std::vector<std::string> runs;
    std::vector<std::string> kills;
    bool unknown = false;
  };
  for (const auto& c : std::vector<Case>{
           {"import os; os.system('kill 5')", Lang::Python, {"kill 5"}, {}},
           {"print('kill 5'); '''pkill''' in x", Lang::Python, {}, {}},
           {"subprocess.run(['kill', '-9', '5'])", Lang::Python, {"kill '-9' '5'"}, {}},
           {"subprocess.run(['kill', pid])", Lang::Python, {"kill pid"}, {}},
           {"cmd = 'kill 5'; os.system(cmd)", Lang::Python, {}, {}, true},
           // A command with values put in is planned as written: {pid} is no process.
           {"os.system(f'kill {pid}')", Lang::Python, {"kill {pid}"}, {}},
           {"os.kill(5, 9)", Lang::Python, {}, {"kill 5"}},
           {"os.kill(12, signal.SIGTERM)", Lang::Python, {}, {"kill 12"}},
           {"p = 5\nos.kill(p, 9)", Lang::Python, {}, {"kill 5"}},
           {"os.kill(int(open('app.pid').read()), 9)", Lang::Python, {}, {"kill $(cat 'app.pid')"}},
           {"os.kill(pid, 9)", Lang::Python, {}, {}, true},
           {"os.killpg(5, 9)", Lang::Python, {}, {}, true},
           {"f = os.kill", Lang::Python, {}, {}, true},
           {"getattr(os, 'kill')(5, 9)", Lang::Python, {}, {}, true},
           {"process.kill(5)", Lang::Js, {}, {"kill 5"}},
           {"child.kill('SIGTERM')", Lang::Js, {}, {}},
           {"console.log(`kill ${pid}`)", Lang::Js, {}, {}},
           {"execSync(`kill ${pid}`)", Lang::Js, {"kill ${pid}"}, {}},
           {"Process.kill(:TERM, 5)", Lang::Ruby, {}, {"kill 5"}},
           {"Process.kill 9, 5", Lang::Ruby, {}, {"kill 5"}},
           {"`kill 5`", Lang::Ruby, {"kill 5"}, {}},
           {"kill 'TERM', 5", Lang::Perl, {}, {"kill 5"}},
           {"open(my $f, 'kill 5 |')", Lang::Perl, {"kill 5"}, {}},
           {"print if /kill -9/", Lang::Perl, {}, {}},
           {"posix_kill(5, 15);", Lang::Php, {}, {"kill 5"}},
           {"BEGIN { system(\"kill 5\") }", Lang::Awk, {"kill 5"}, {}},
           {"/kill/ { print \"kill\" }", Lang::Awk, {}, {}},
           {"{ system($0) }", Lang::Awk, {}, {}},
       }) {
    auto got = in_code(c.code, c.lang);
    EXPECT_EQ(got.runs, c.runs) << c.code;
    EXPECT_EQ(got.kills, c.kills) << c.code;
    EXPECT_EQ(got.unknown, c.unknown) << c.code;
  }
}

TEST(StopWords, ProgramsThatLeaveTheirArgumentsUnrun) {
  EXPECT_TRUE(leaves_unrun(cmd("echo", {"kill", "5"})));
  EXPECT_TRUE(leaves_unrun(cmd("git", {"commit", "-m", "kill 5"})));
  EXPECT_TRUE(leaves_unrun(cmd("git", {"-C", "web", "log", "--grep=kill"})));
  EXPECT_TRUE(leaves_unrun(cmd("npm", {"--prefix", "web", "install", "kill-port"})));
  // A package script runs what the package says it runs.
  EXPECT_FALSE(leaves_unrun(cmd("npm", {"run", "kill"})));
  EXPECT_FALSE(leaves_unrun(cmd("git", {"bisect", "run", "kill", "5"})));
  EXPECT_FALSE(leaves_unrun(cmd("npm", {"exec", "kill", "5"})));
  EXPECT_FALSE(leaves_unrun(cmd("npm", {"web", "x", "install"})));
  EXPECT_FALSE(leaves_unrun(cmd("uv", {"run", "kill", "5"})));
  // What such a program runs of its arguments after all.
  struct Case {
    danger::Cmd cmd;
    std::vector<std::string> shell;
    std::vector<std::string> code;
    bool unknown = false;
  };
  for (const auto& c : std::vector<Case>{
           {cmd("sed", {"-n", "/kill -9/p", "log"}), {}, {}},
           {cmd("sed", {"-i.bak", "-e", "s/kill/stop/g", "-e", "1e kill 5", "f"}), {"kill 5"}, {}},
           {cmd("sed", {"-ne", "s/a/b/ep", "f"}), {}, {}, true},
           {cmd("sed", {"-f", "edit.sed", "s/a/b/e"}), {}, {}},  // a script file; the rest are files
           {cmd("awk", {"-F:", "-v", "x=1", "{ print }", "f"}), {}, {"{ print }"}},
           {cmd("less", {"+!kill 5", "f"}), {"kill 5"}, {}},
           {cmd("jq", {"select(contains(\"kill\"))", "package.json"}), {}, {}},
       }) {
    auto got = reads_only(c.cmd);
    ASSERT_TRUE(got) << c.cmd.name;
    EXPECT_EQ(got->shell, c.shell) << c.cmd.name;
    EXPECT_EQ(got->code, c.code) << c.cmd.name;
    EXPECT_EQ(got->unknown, c.unknown) << c.cmd.name;
  }
}

// The program code a command runs from its own words, whatever options come first.
TEST(StopWords, InterpreterCode) {
  struct Case {
    danger::Cmd cmd;
    std::optional<std::string> code;
  };
  for (const auto& c : std::vector<Case>{
           {cmd("python3", {"-u", "-c", "print(1)", "arg"}), "print(1)"},
           {cmd("python3", {"-Bc", "print(1)"}), "print(1)"},
           {cmd("python3", {"-W", "ignore", "-c", "x"}), "x"},
           {cmd("python3", {"-m", "http.server"}), std::nullopt},
           {cmd("python3", {"script.py", "-c", "x"}), std::nullopt},
           {cmd("node", {"--eval=x()"}), "x()"},
           {cmd("node", {"-r", "ts-node/register", "-pe", "1"}), "1"},
           {cmd("deno", {"eval", "x"}), "x"},
           {cmd("ruby", {"-e", "a", "-e", "b"}), "a\nb"},
           {cmd("perl", {"-lne", "print"}), "print"},
           {cmd("php", {"-r", "echo 1;"}), "echo 1;"},
           {cmd("bash", {"-c", "x"}), std::nullopt},
       }) {
    auto got = interpreter_code(c.cmd);
    EXPECT_EQ(got ? std::optional<std::string>(got->code) : std::nullopt, c.code) << c.cmd.name;
  }
}


}  // namespace
}  // namespace quor_remote::stop_words
