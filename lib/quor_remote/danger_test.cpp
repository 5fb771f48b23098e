// Tests of the sh reader, the plain-command splitter and program names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_remote/danger.hpp"

namespace quor_remote::danger {
namespace {

const std::string P(kPlaceholder);

Cmd cmd(std::string name, std::vector<std::string> args = {}, bool via_xargs = false) {
  Cmd c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.via_xargs = via_xargs;
  return c;
}

Parsed read(const std::string& text) {
  Parsed p;
  parse(text, 0, p);
  return p;
}

struct ReadCase {
  std::string text;
  std::vector<Cmd> cmds;
  std::vector<std::string> targets = {};
  bool opaque = false;
};

void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    Parsed p = read(c.text);
    EXPECT_EQ(p.cmds, c.cmds) << c.text;
    EXPECT_EQ(p.targets, c.targets) << c.text;
    EXPECT_EQ(p.opaque, c.opaque) << c.text;
    EXPECT_TRUE(p.pipes.empty()) << c.text;
  }
}

TEST(ShReader, ListsPipesAndRedirections) {
  expect_reads({
      {"cd src && rm -rf build", {cmd("cd", {"src"}), cmd("rm", {"-rf", "build"})}},
      {"echo hi > out.txt 2>&1", {cmd("echo", {"hi"})}, {"out.txt"}},
      {"cat < in.txt | sort", {cmd("cat"), cmd("sort")}},
      {"echo a >>log; echo b >|f2; make 2>err", {cmd("echo", {"a"}), cmd("echo", {"b"}), cmd("make")}, {"log", "f2", "err"}},
      {"echo a>b", {cmd("echo", {"a"})}, {"b"}},
      {"ls >&- x", {cmd("ls", {"x"})}},
      {"ls # ; rm x", {cmd("ls", {"#"}), cmd("rm", {"x"})}},
      {"(cd a; make) |& tee log", {cmd("cd", {"a"}), cmd("make"), cmd("tee", {"log"})}},
      {"echo ${HOME} ~ *.c a=b", {cmd("echo", {"${HOME}", "~", "*.c", "a=b"})}},
      {"rm\u3000-rf\u00A0x", {cmd("rm", {"-rf", "x"})}},
      {"/usr/bin/RM -rf x", {cmd("rm", {"-rf", "x"})}},
      {"", {}},
      {" ;; && || \n", {}},
  });
}

TEST(ShReader, Quotes) {
  expect_reads({
      {"echo 'a b' \"c d\"", {cmd("echo", {"a b", "c d"})}},
      {"echo '' \"\"", {cmd("echo", {"", ""})}},
      {"echo \"a\\\"b\" \"x\\\\\"", {cmd("echo", {"a\"b", "x\\"})}},
      {"echo \"$HOME ; rm x\"", {cmd("echo", {"$HOME ; rm x"})}},
      {"echo a\\ b \\; rm", {cmd("echo", {"a b", ";", "rm"})}},
      {"rm \\\n-rf x", {cmd("rm", {"-rf", "x"})}},
      {"echo a\\", {cmd("echo", {"a"})}},
      {"echo \"a\\", {cmd("echo", {"a\\"})}},
      {"echo 'abc; rm x", {cmd("echo", {"abc; rm x"})}},
      {"echo \"abc; rm x", {cmd("echo", {"abc; rm x"})}},
      {"r'm' -r\"f\" x", {cmd("rm", {"-rf", "x"})}},
      // ANSI-C quoting decodes its escapes; $"…" is a double-quoted text.
      {"$'rm' -rf x", {cmd("rm", {"-rf", "x"})}},
      {"$'\\x72\\155' -r$'\\u0066' x", {cmd("rm", {"-rf", "x"})}},
      {"echo $'a\\tb\\'c\\\\' $'\\cA\\q'", {cmd("echo", {"a\tb'c\\", "\x01\\q"})}},
      {"echo $'\\xff\\xZ\\uD800' $\"x y\"", {cmd("echo", {"\uFFFD\\xZ\uFFFD", "x y"})}},
      {"echo $'unclosed; rm x", {cmd("echo", {"unclosed; rm x"})}},
  });
}

TEST(ShReader, SubstitutionsAreReadFirstAndMakeTheReadingOpaque) {
  expect_reads({
      {"rm -rf $(cat list)", {cmd("cat", {"list"}), cmd("rm", {"-rf", P})}, {}, true},
      {"echo $((1+2))", {cmd("echo", {P})}, {}, true},
      // Arithmetic with a substitution inside is read like any text.
      {"echo $(( $(rm x) + 1 ))", {cmd("rm", {"x"}), cmd(P, {"+", "1"}), cmd("echo", {P})}, {}, true},
      {"echo `whoami`x", {cmd("whoami"), cmd("echo", {P + "x"})}, {}, true},
      {"echo \"user: $(id -u) `id -g`\"", {cmd("id", {"-u"}), cmd("id", {"-g"}), cmd("echo", {"user: " + P + " " + P})}, {}, true},
      {"echo $(echo ')' ; rm y)", {cmd("echo", {")"}), cmd("rm", {"y"}), cmd("echo", {P})}, {}, true},
      {"echo $(rm -rf x", {cmd("rm", {"-rf", "x"}), cmd("echo", {P})}, {}, true},
      {"echo `rm -rf x", {cmd("rm", {"-rf", "x"}), cmd("echo", {P})}, {}, true},
      {"echo $()", {cmd("echo", {})}},
      // A process substitution leaves the name of its pipe's file.
      {"diff <(ls a) <(rm -rf b)",
       {cmd("ls", {"a"}), cmd("rm", {"-rf", "b"}), cmd("diff", {std::string(kProcessPlaceholder), std::string(kProcessPlaceholder)})}},
      {"a $(b $(c $(d $(e $(f)))))",
       {cmd("e", {P}), cmd("d", {P}), cmd("c", {P}), cmd("b", {P}), cmd("a", {P})}, {}, true},
  });
}

// Commands that bash runs although they sit where a file name is expected.
TEST(ShReader, CommandsInRedirectionsAreRead) {
  expect_reads({
      {"tee >(rm x) < /dev/null", {cmd("rm", {"x"}), cmd("tee", {std::string(kProcessPlaceholder)})}},
      {"cat < $(rm -rf ~)", {cmd("rm", {"-rf", "~"}), cmd("cat")}, {}, true},
      {"cat <`rm -rf ~`", {cmd("rm", {"-rf", "~"}), cmd("cat")}, {}, true},
      {"while read l; do echo $l; done < <(rm x)", {cmd("read", {"l"}), cmd("echo", {"$l"}), cmd("rm", {"x"})}},
      {"cat <<EOF\nrm -rf x\nEOF", {cmd("cat"), cmd("rm", {"-rf", "x"}), cmd("eof")}},
  });
}

TEST(ShReader, KeywordsAssignmentsAndWrappers) {
  expect_reads({
      {"if [ -f a ]; then rm a; fi", {cmd("[", {"-f", "a", "]"}), cmd("rm", {"a"})}},
      {"echo done", {cmd("echo")}},
      {"while true; do rm x; done", {cmd("true"), cmd("rm", {"x"})}},
      {"! { rm x; }", {cmd("rm", {"x"})}},
      {"A=1 B_2=x make all", {cmd("make", {"all"})}},
      {"A=1", {}},
      {"-x=1 y", {cmd("-x=1", {"y"})}},
      {"=1 y", {cmd("=1", {"y"})}},
      {"sudo -u bob env HOME=/x nohup rm -r d", {cmd("rm", {"-r", "d"})}},
      {"sudo env A=1 nice -n 5 rm x", {cmd("rm", {"x"})}},
      {"xargs -n 1 kill", {cmd("kill", {}, true)}},
      {"find . | xargs -0 -I{} rm {}", {cmd("find", {"."}), cmd("rm", {"{}"}, true)}},
      {"timeout -s 9 30 make", {cmd("make")}},
      {"timeout 10 rm x", {cmd("rm", {"x"})}},
      {"exec nohup command -p time rm x", {cmd("rm", {"x"})}},
      {"nohup", {}},
      {"env", {}},
      {"env '' rm", {cmd("", {"rm"})}},
  });
}

// Option values of wrappers are passed over so that the wrapped program is judged;
// sudo's and doas's -n means "never prompt" and takes no value.
TEST(ShReader, WrapperOptionValues) {
  expect_reads({
      {"taskset -c 1 rm -rf ~", {cmd("rm", {"-rf", "~"})}},
      {"taskset 0x3 rm x", {cmd("rm", {"x"})}},
      {"taskset -c 0-3,5 rm x", {cmd("rm", {"x"})}},
      {"ionice -c idle rm x", {cmd("rm", {"x"})}},
      {"ionice -c 2 -n 7 rm x", {cmd("rm", {"x"})}},
      {"chrt -f 99 rm x", {cmd("rm", {"x"})}},
      {"stdbuf -o L rm x", {cmd("rm", {"x"})}},
      {"exec -a name rm x", {cmd("rm", {"x"})}},
      {"caffeinate -t 60 rm x", {cmd("rm", {"x"})}},
      {"nice -n 5 rm x", {cmd("rm", {"x"})}},
      {"nice 5 rm x", {cmd("rm", {"x"})}},
      {"sudo -n shutdown now", {cmd("shutdown", {"now"})}},
      {"doas -n reboot", {cmd("reboot")}},
      {"sudo -p pw: rm x", {cmd("rm", {"x"})}},
      // sudo -s and -i hand the words to a shell as one line.
      {"sudo -s 'rm -rf ~'", {cmd("rm", {"-rf", "~"})}},
      {"sudo -iu root 'cd /; rm x'", {cmd("cd", {"/"}), cmd("rm", {"x"})}},
      {"sudo --login -- rm x", {cmd("rm", {"x"})}},
      {"sudo --sh 'a; b'", {cmd("a"), cmd("b")}},
      {"sudo -s", {}},
      {"env -P /bin -i rm x", {cmd("rm", {"x"})}},
      {"env -S 'rm -rf ~'", {cmd("rm", {"-rf", "~"})}},
      {"env -S'rm -rf' ~", {cmd("rm", {"-rf", "~"})}},
      {"env --split-string='A=1 rm x'", {cmd("rm", {"x"})}},
      {"env -S -S -S rm x", {cmd("rm", {"x"})}},
      // Past eight splits env -S is not followed and the reading is opaque.
      {"env -S -S -S -S -S -S -S -S -S -S rm x", {cmd("rm", {"x"})}, {}, true},
  });
}

// parallel's options are read as Perl's Getopt::Long reads them: long ones in any
// case and abbreviated, short ones in clusters, values that may follow taken when
// they do not read as an option (or, for a number, when they read as one).
TEST(ShReader, ParallelOptionValues) {
  expect_reads({
      {"parallel --jobs 4 rm", {cmd("rm", {}, true)}},
      {"parallel --arg-file list rm", {cmd("rm", {}, true)}},
      {"parallel --ARG-File list rm", {cmd("rm", {}, true)}},
      {"parallel --resul out --tim 9 rm", {cmd("rm", {}, true)}},
      {"parallel --halt=now,fail=1 -kj4 -a list rm", {cmd("rm", {}, true)}},
      {"parallel -l 2 rm", {cmd("rm", {}, true)}},
      {"parallel -l rm", {cmd("rm", {}, true)}},
      {"parallel -l2k rm", {cmd("rm", {}, true)}},
      {"parallel -i rm {}", {cmd("{}", {}, true)}},
      {"parallel -i -- rm {}", {cmd("rm", {"{}"}, true)}},
      {"parallel --replace - rm", {cmd("rm", {}, true)}},
      {"parallel -- rm ::: a", {cmd("rm", {":::", "a"}, true)}},
  });
}

// parallel runs its command words, joined, in a shell, with the inputs appended as
// quoted words; without a command of its own each input is a command line.
TEST(ShReader, ParallelJobsAreShellLines) {
  expect_reads({
      {"parallel 'rm -rf' ::: /tmp/x", {cmd("rm", {"-rf", ":::", "/tmp/x"}, true)}},
      {"parallel 'rm -f' ::: \"a'b\" 'c d'", {cmd("rm", {"-f", ":::", "a'b", "c d"}, true)}},
      {"parallel 'cd /; rm -rf' x ::: y", {cmd("cd", {"/"}, true), cmd("rm", {"-rf", "x", ":::", "y"}, true)}},
      {"parallel rm ::: 'a b'", {cmd("rm", {":::", "a b"}, true)}},
      {"parallel -q 'rm -rf' ::: x", {cmd("rm -rf", {":::", "x"}, true)}},
      {"parallel ::: 'rm -rf /tmp/x' 'ls'", {cmd("rm", {"-rf", "/tmp/x"}), cmd("ls")}},
      {"parallel ::: 'rm -rf' ::: /tmp/x", {cmd("rm", {"-rf", ":::", "/tmp/x"}, true)}},
      {"parallel rm $(cat list) ::: x", {cmd("cat", {"list"}), cmd("rm", {P, ":::", "x"}, true)}, {}, true},
      {"parallel 'rm -f' \"$(cat list)\"", {cmd("cat", {"list"}), cmd("rm", {"-f", P}, true)}, {}, true},
  });
}

TEST(ShReader, ShellScriptsAreReadAsCommands) {
  expect_reads({
      {"bash -lc 'rm -rf /tmp/x'", {cmd("rm", {"-rf", "/tmp/x"})}},
      {"bash -c", {cmd("bash", {"-c"})}},
      {"bash script.sh", {cmd("bash", {"script.sh"})}},
      {"/bin/SH -o pipefail -c 'a | b' arg0", {cmd("a"), cmd("b")}},
      {"zsh --rcfile x", {cmd("zsh", {"--rcfile", "x"})}},
      {"sh -c 'echo $(id)'", {cmd("id"), cmd("echo", {P})}, {}, true},
  });
}

// "sh -c" around a text, n times, each level in double quotes.
std::string nest(std::string text, int n) {
  for (int i = 0; i < n; ++i) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    text = "sh -c " + quoted + "\"";
  }
  return text;
}

// What a launcher starts is read one level deeper, before the launcher itself. What
// find, tmux and the package runners start is marked as handed on: the protection
// plan follows it where it runs.
TEST(ShReader, LaunchersAreReadOneLevelDeeper) {
  auto h = [](Cmd c) {
    c.handed = true;
    return c;
  };
  expect_reads({
      {"find . -exec rm -f {} ';' -execdir echo {} + -print",
       {h(cmd("rm", {"-f", "{}"})), h(cmd("echo", {"{}"})),
        cmd("find", {".", "-exec", "rm", "-f", "{}", ";", "-execdir", "echo", "{}", "+", "-print"})}},
      {"find . -ok sh -c 'rm a' \\;", {h(cmd("rm", {"a"})), cmd("find", {".", "-ok", "sh", "-c", "rm a", ";"})}},
      {"npx --yes kill-port@2 3000", {h(cmd("kill-port", {"3000"})), cmd("npx", {"--yes", "kill-port@2", "3000"})}},
      // An option the runner may give a value: the program may be either word.
      {"npx --newopt echo rm", {h(cmd("echo", {"rm"})), h(cmd("rm")), cmd("npx", {"--newopt", "echo", "rm"})}},
      {"npm exec -c 'rm a; rm b'", {h(cmd("rm", {"a"})), h(cmd("rm", {"b"})), cmd("npm", {"exec", "-c", "rm a; rm b"})}},
      {"uv run --with rich -- pytest -q", {h(cmd("pytest", {"-q"})), cmd("uv", {"run", "--with", "rich", "--", "pytest", "-q"})}},
      {"pipx run --spec b==24 black .", {h(cmd("black", {"."})), cmd("pipx", {"run", "--spec", "b==24", "black", "."})}},
      {"tmux -c 'rm a' new -d -s w 'rm b' \\; send-keys -t w 'rm c' Enter \\; neww -n x rm d",
       {h(cmd("rm", {"a"})), h(cmd("rm", {"b"})), h(cmd("rm", {"c"})), h(cmd("rm", {"d"})),
        cmd("tmux", {"-c", "rm a", "new", "-d", "-s", "w", "rm b", ";", "send-keys", "-t", "w", "rm c", "Enter", ";",
                     "neww", "-n", "x", "rm", "d"})}},
      {"tmux send -H 72 6d 20 61 0a", {h(cmd("rm", {"a"})), cmd("tmux", {"send", "-H", "72", "6d", "20", "61", "0a"})}},
      {"tmux run-shell -b 'rm a' \\; split 'rm b'", {h(cmd("rm", {"a"})), h(cmd("rm", {"b"})),
                                                      cmd("tmux", {"run-shell", "-b", "rm a", ";", "split", "rm b"})}},
      {"tmux send-keys -X cancel", {cmd("tmux", {"send-keys", "-X", "cancel"})}},
      {"git -C repo -c Alias.x='!rm a' -c core.editor='rm b' commit -c HEAD",
       {cmd("rm", {"a"}), cmd("rm", {"b"}),
        cmd("git", {"-C", "repo", "-c", "Alias.x=!rm a", "-c", "core.editor=rm b", "commit", "-c", "HEAD"})}},
      {"git commit -c core.editor=x", {cmd("git", {"commit", "-c", "core.editor=x"})}},
      {"git -c alias.st=status st", {cmd("git", {"-c", "alias.st=status", "st"})}},
      {"make --ev='all: ; @-rm a' all", {cmd("rm", {"a"}), cmd("make", {"--ev=all: ; @-rm a", "all"})}},
      {"make -kE 'y: z; rm b'", {cmd("rm", {"b"}), cmd("make", {"-kE", "y: z; rm b"})}},
      {"make --eval='all:\n\t+rm c\nX := $(shell rm d)'", {cmd("rm", {"c"}), cmd("rm", {"d"}),
                                                          cmd("make", {"--eval=all:\n\t+rm c\nX := $(shell rm d)"})}},
      {"make -f x.mk X:=1 all", {cmd("make", {"-f", "x.mk", "X:=1", "all"})}},
      {"GIT_EDITOR='rm a' env -u X PAGER='rm b' git log", {cmd("rm", {"a"}), cmd("rm", {"b"}), cmd("git", {"log"})}},
      {"export VISUAL='rm a' X=1", {cmd("rm", {"a"}), cmd("export", {"VISUAL=rm a", "X=1"})}},
      {"BASH_ENV='$(rm a)' bash -c true", {cmd("rm", {"a"}), cmd(P), cmd("true")}, {}, true},
      {"EDITOR=vim crontab -e", {cmd("vim"), cmd("crontab", {"-e"})}},
      {"FOO='rm a' ls", {cmd("ls")}},
      {"unshare -m/run/ns --wd /x -S 0 -- rm a", {cmd("rm", {"a"})}},
      {"unshare -u -m rm a", {cmd("rm", {"a"})}},
  });
}

TEST(ShReader, NestingStopsAtFiveLevels) {
  // Four shells deep is read; a fifth level only marks the reading opaque.
  expect_reads({
      {nest("rm x", 4), {cmd("rm", {"x"})}},
      {nest("rm x", 5), {}, {}, true},
  });
  Parsed p;
  parse("rm x", kMaxDepth, p);
  EXPECT_TRUE(p.cmds.empty());
  EXPECT_TRUE(p.opaque);
  Parsed q;
  parse("a; rm x", kMaxDepth - 1, q);
  EXPECT_EQ(q.cmds.size(), 2u);
  EXPECT_FALSE(q.opaque);
}

TEST(ShReader, AppendsToTheGivenResult) {
  Parsed p;
  p.targets.push_back("earlier");
  parse("ls > b", 0, p);
  parse("rm a", 0, p);
  EXPECT_EQ(p.cmds, (std::vector<Cmd>{cmd("ls"), cmd("rm", {"a"})}));
  EXPECT_EQ(p.targets, (std::vector<std::string>{"earlier", "b"}));
}

TEST(ShReader, PushCommand) {
  Parsed p;
  push_command({"then", "nohup", "RM.exe", "-f", "fi"}, 0, p);
  push_command({"done"}, 0, p);
  push_command({}, 0, p);
  EXPECT_EQ(p.cmds, (std::vector<Cmd>{cmd("rm", {"-f"})}));
}

TEST(ShReader, InnerText) {
  std::u32string s = U"a (b) 'c)' \"d)\" e) f";
  auto [text, next] = inner_text(s, 0);
  EXPECT_EQ(text, U"a (b) 'c)' \"d)\" e");
  EXPECT_EQ(next, s.size() - 2);
  auto [rest, end] = inner_text(U"x(y", 0);
  EXPECT_EQ(rest, U"x(y");
  EXPECT_EQ(end, 3u);
  EXPECT_EQ(inner_text(U"ab", 5).first, U"");
}

TEST(ProgramName, Forms) {
  struct {
    std::string word, name;
  } cases[] = {
      {"/usr/bin/RM", "rm"}, {"C:\\Windows\\System32\\Robocopy.EXE", "robocopy"}, {"dir/", ""},
      {".EXE", ""},          {"Tool.Exe", "tool"},   {"a.exe.exe", "a.exe"},  {"exe", "exe"},
      {"", ""},              {"Ünï/LS", "ls"}, {"ÜNÏ", "ÜnÏ"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_name(c.word), c.name) << c.word;
}

TEST(ShKeywords, DroppedWhereverTheyStand) {
  EXPECT_EQ(drop_sh_keywords({"then", "rm", "!", "x", "Done", "{", "}", "do", "fi", "else", "done", "!x"}),
            (std::vector<std::string>{"rm", "x", "Done", "!x"}));
  EXPECT_EQ(strip_white_space(":(){ :|:& };:"), ":(){:|:&};:");
  EXPECT_EQ(strip_white_space("a\tb\u3000c\u2028\n d"), "abcd");
  EXPECT_EQ(strip_white_space("\u200Bx"), "\u200Bx");  // zero-width space is no White_Space
}

}  // namespace
}  // namespace quor_remote::danger

namespace quor_remote {
namespace {

TEST(Parsed, ReadsInTheRunnersShell) {
  // The same text means different things in each dialect.
  const std::string text = "rm -rf a; del /s/q b";
  danger::Parsed sh = parsed(text, Shell::Sh);
  ASSERT_EQ(sh.cmds.size(), 2u);
  EXPECT_EQ(sh.cmds[0].name, "rm");
  EXPECT_EQ(sh.cmds[1].args, (std::vector<std::string>{"/s/q", "b"}));
  EXPECT_EQ(sh.cmds[0].word, "");

  danger::Parsed pwsh = parsed(text, Shell::PowerShell);
  ASSERT_FALSE(pwsh.cmds.empty());
  EXPECT_EQ(pwsh.cmds[0].name, "remove-item");
  EXPECT_EQ(pwsh.cmds[0].alias, std::optional<std::string>("rm"));

  danger::Parsed cmd = parsed("del /s/q b & rd x", Shell::Cmd);
  ASSERT_EQ(cmd.cmds.size(), 2u);
  EXPECT_EQ(cmd.cmds[0].name, "del");
  EXPECT_EQ(cmd.cmds[0].args, (std::vector<std::string>{"/s", "/q", "b"}));
  EXPECT_EQ(cmd.cmds[1].word, "rd");
}

struct SplitCase {
  std::string text;
  Shell shell;
  std::vector<std::string> words;  // empty when refused
  std::string refusal = {};
};

TEST(SplitSimple, WordsAndRefusals) {
  const std::string long_text(4001, 'a');
  const SplitCase cases[] = {
      {"git commit -m 'fix: a; b'", Shell::Sh, {"git", "commit", "-m", "fix: a; b"}},
      {"  a\"b c\"d  ", Shell::Sh, {"ab cd"}},
      {"echo '' \"\"", Shell::Sh, {"echo", "", ""}},
      {"ls\u3000-la\n", Shell::Sh, {"ls", "-la"}},
      {"echo \u201chi\u201d", Shell::Sh, {"echo", "\u201chi\u201d"}},
      {"echo 'a b'", Shell::Cmd, {"echo", "'a", "b'"}},
      {"dir C:\\x /s", Shell::Cmd, {"dir", "C:\\x", "/s"}},
      {"Get-ChildItem .\\src 'a $b'", Shell::PowerShell, {"Get-ChildItem", ".\\src", "a $b"}},
      {"make X=1", Shell::Sh, {"make", "X=1"}},
      {"ls; rm x", Shell::Sh, {}, "명령을 잇거나 바꾸는 기호 `;`"},
      {"echo $HOME", Shell::Sh, {}, "명령을 잇거나 바꾸는 기호 `$`"},
      {"echo a\\ b", Shell::Sh, {}, "명령을 잇거나 바꾸는 기호 `\\`"},
      {"echo {a,b}", Shell::Sh, {}, "명령을 잇거나 바꾸는 기호 `{`"},
      {"echo `id`", Shell::Sh, {}, "명령을 잇거나 바꾸는 기호 ```"},
      {"Get-Item @x", Shell::PowerShell, {}, "명령을 잇거나 바꾸는 기호 `@`"},
      {"echo a^b", Shell::Cmd, {}, "명령을 잇거나 바꾸는 기호 `^`"},
      {"echo %PATH%", Shell::Cmd, {}, "명령을 잇거나 바꾸는 기호 `%`"},
      {"echo \"$HOME\"", Shell::Sh, {}, "따옴표 안에서도 바뀌는 기호 `$`"},
      {"echo \"`id`\"", Shell::PowerShell, {}, "따옴표 안에서도 바뀌는 기호 ```"},
      {"echo \"%x%\"", Shell::Cmd, {}, "따옴표 안에서도 바뀌는 기호 `%`"},
      {"A=1 make", Shell::Sh, {}, "앞에 환경 변수를 붙인 명령"},
      {"\"A=1\" make", Shell::Sh, {}, "앞에 환경 변수를 붙인 명령"},
      {"   ", Shell::Sh, {}, "빈 명령"},
      {"\u3000\n", Shell::Cmd, {}, "빈 명령"},
      {"ls\t-l", Shell::Sh, {}, "제어 문자"},
      {"ls \x7f", Shell::Sh, {}, "제어 문자"},
      {"ls a\u0085b", Shell::Sh, {}, "제어 문자"},
      {"ls\nrm", Shell::Sh, {}, "여러 줄이거나 너무 긴 명령"},
      {"ls\rrm", Shell::Sh, {}, "여러 줄이거나 너무 긴 명령"},
      {std::string("ls\0x", 4), Shell::Sh, {}, "여러 줄이거나 너무 긴 명령"},
      {long_text, Shell::Sh, {}, "여러 줄이거나 너무 긴 명령"},
      {"ls\u3000-la", Shell::PowerShell, {}, "유니코드 따옴표·공백"},
      {"echo \u2018hi\u2019", Shell::Cmd, {}, "유니코드 따옴표·공백"},
      {"echo 'abc", Shell::Sh, {}, "닫히지 않은 따옴표"},
      {"echo \"abc", Shell::Cmd, {}, "닫히지 않은 따옴표"},
  };
  for (const auto& c : cases) {
    auto got = split_simple(c.text, c.shell);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.words) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.refusal) << c.text;
    }
  }
  EXPECT_TRUE(split_simple(std::string(4000, 'a'), Shell::Sh).has_value());
}

}  // namespace
}  // namespace quor_remote
