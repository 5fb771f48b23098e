// Tests of where a command text names a stop program: the quick test over the whole
// text in every quoting of each shell, the name a word stands for, and the programs
// that never run their arguments.
#include "quor_remote/stop_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor_remote::stop_words {
namespace {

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
           {"localhost:3000/kill", ""},
           {"https://example.com/kill", ""},
           {"kill.sh", ""},
           {"--kill", ""},
           {"", ""},
       }) {
    EXPECT_EQ(named(c.word), c.name) << c.word;
  }
}

TEST(StopWords, ProgramsThatLeaveTheirArgumentsUnrun) {
  auto cmd = [](std::string name, std::vector<std::string> args) {
    danger::Cmd c;
    c.name = std::move(name);
    c.args = std::move(args);
    return c;
  };
  EXPECT_TRUE(leaves_unrun(cmd("echo", {"kill", "5"})));
  EXPECT_TRUE(leaves_unrun(cmd("git", {"commit", "-m", "kill 5"})));
  EXPECT_TRUE(leaves_unrun(cmd("git", {"-C", "web", "log", "--grep=kill"})));
  EXPECT_TRUE(leaves_unrun(cmd("npm", {"--prefix", "web", "install", "kill-port"})));
  EXPECT_TRUE(leaves_unrun(cmd("npm", {"run", "kill"})));
  EXPECT_FALSE(leaves_unrun(cmd("git", {"bisect", "run", "kill", "5"})));
  EXPECT_FALSE(leaves_unrun(cmd("npm", {"exec", "kill", "5"})));
  EXPECT_FALSE(leaves_unrun(cmd("npm", {"web", "x", "install"})));
  EXPECT_FALSE(leaves_unrun(cmd("uv", {"run", "kill", "5"})));
}

}  // namespace
}  // namespace quor_remote::stop_words
