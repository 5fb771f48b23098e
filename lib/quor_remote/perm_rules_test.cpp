// How the folder's permission rules judge reads, edits and shell commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_remote/perm.hpp"

namespace quor_remote::perm {
namespace {

PermRule allow(std::string action, std::string pattern) { return {std::move(action), std::move(pattern), Effect::Allow}; }
PermRule deny(std::string action, std::string pattern) { return {std::move(action), std::move(pattern), Effect::Deny}; }
PermRule ask(std::string action, std::string pattern) { return {std::move(action), std::move(pattern), Effect::Ask}; }

// "allow", "allow covered", "ask [p|q] rule text" or "deny reason".
std::string show(const Verdict& v) {
  if (const auto* a = std::get_if<Verdict::Allow>(&v.value)) return a->covered ? "allow covered" : "allow";
  if (const auto* d = std::get_if<Verdict::Deny>(&v.value)) return "deny " + d->reason;
  const auto& q = std::get<Verdict::Ask>(v.value);
  std::string out = "ask [";
  for (std::size_t i = 0; i < q.patterns.size(); ++i) out += (i ? "|" : "") + q.patterns[i];
  return out + "] " + q.rule;
}

std::string denied(std::string_view rule) { return "deny 권한 규칙(" + std::string(rule) + ")에 걸렸습니다"; }
std::string unsplit(std::string_view code, std::string_view rule) {
  return "deny 명령의 구조를 나눠 볼 수 없어(" + std::string(code) + ") 거부 규칙(" + std::string(rule) +
         ")과 맞춰 보지 못했습니다. 단순한 명령으로 나눠 다시 하세요";
}

struct ShellCase {
  PermSet set;
  std::string line;
  Shell shell;
  std::string want;
};

void check(const std::vector<ShellCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(show(c.set.shell(c.line, c.shell)), c.want) << "line: " << c.line;
}

struct PathCase {
  PermSet set;
  std::string action, root, path;
  bool fold;
  std::string want;
};

void check(const std::vector<PathCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(show(c.set.path(c.action, c.root, c.path, c.fold)), c.want) << c.action << " " << c.path;
}

TEST(PermShell, LastMatchingRuleDecides) {
  const PermSet deny_then_allow{{deny("shell", "rm *"), allow("shell", "rm -i *")}, {}};
  const PermSet allow_then_deny{{allow("shell", "rm -i *"), deny("shell", "rm *")}, {}};
  check({
      {deny_then_allow, "rm -i x", Shell::Sh, "allow covered"},
      {deny_then_allow, "rm x", Shell::Sh, denied("shell `rm *` 거부")},
      {allow_then_deny, "rm -i x", Shell::Sh, denied("shell `rm *` 거부")},
      {deny_then_allow, "ls && rm x", Shell::Sh, denied("shell `rm *` 거부")},
      // One matched command and one that no rule names: the mode decides.
      {{{allow("shell", "git *")}, {}}, "git status && rm -rf build", Shell::Sh, "allow"},
      {{{allow("shell", "git *")}, {}}, "git status && git diff", Shell::Sh, "allow covered"},
      {{{allow("shell", "git *")}, {}}, "gitk", Shell::Sh, "allow"},
      {{{allow("shell", "git *")}, {}}, "git", Shell::Sh, "allow covered"},
      // Lines without commands and empty rule sets decide nothing.
      {{{deny("shell", "*")}, {}}, "cd x", Shell::Sh, "allow"},
      {{}, "rm -rf x", Shell::Sh, "allow"},
      // The action is matched with case even when the targets are not.
      {{{deny("Shell", "rm *")}, {}}, "rm x", Shell::PowerShell, "allow"},
      {{{deny("sh*", "RM *")}, {}}, "rm x", Shell::PowerShell, denied("sh* `RM *` 거부")},
      {{{deny("shell", "RM *")}, {}}, "rm x", Shell::Sh, "allow"},
  });
}

TEST(PermShell, AsksWithThePatternsToRemember) {
  check({
      {{{ask("shell", "git *")}, {}}, "git commit -m x; git commit --amend", Shell::Sh,
       "ask [git commit *] shell `git *` 확인"},
      {{{ask("shell", "*")}, {}}, "ls -la | docker compose up -d && aws s3 ls x", Shell::Sh,
       "ask [ls *|docker compose up *|aws s3 ls *] shell `*` 확인"},
      // A deny anywhere in the line outranks an ask before it.
      {{{ask("shell", "ls *"), deny("shell", "rm *")}, {}}, "ls; rm x", Shell::Sh, denied("shell `rm *` 거부")},
      // PowerShell: the resolved name is a spelling of its own.
      {{{ask("shell", "remove-item *")}, {}}, "rm x", Shell::PowerShell,
       "ask [rm *] shell `remove-item *` 확인"},
  });
}

TEST(PermShell, SavedEntriesAllowButNeverOutrankADeny) {
  const PermRule saved_npm_test{"shell", "npm test *", Effect::Allow};
  const PermRule saved_as_deny{"shell", "npm test *", Effect::Deny};
  check({
      {{{ask("shell", "npm *")}, {saved_npm_test}}, "npm test", Shell::Sh, "allow covered"},
      {{{ask("shell", "npm *")}, {saved_npm_test}}, "npm install", Shell::Sh, "ask [npm install *] shell `npm *` 확인"},
      {{{deny("shell", "npm *")}, {saved_npm_test}}, "npm test", Shell::Sh, denied("shell `npm *` 거부")},
      {{{ask("shell", "npm *")}, {saved_as_deny}}, "npm test", Shell::Sh, "allow covered"},
      {{{}, {saved_as_deny}}, "npm test", Shell::Sh, "allow covered"},
  });
}

TEST(PermShell, LinesThatCannotBeSplit) {
  check({
      // The first deny rule for shell answers, whatever its pattern.
      {{{ask("shell", "ls *"), deny("read", "*"), deny("shell", "zzz"), deny("shell", "yyy")}, {}}, "echo 'a",
       Shell::Sh, unsplit("unterminated-quote", "shell `zzz` 거부")},
      {{{allow("shell", "*"), ask("sh*", "zzz"), ask("shell", "yyy")}, {}}, "eval x", Shell::Sh,
       "ask [] sh* `zzz` 확인"},
      {{{allow("shell", "*")}, {{"shell", "*", Effect::Deny}}}, "eval x", Shell::Sh, "allow"},
      {{{deny("shell", "zzz")}, {}}, "Invoke-Expression $x", Shell::PowerShell,
       unsplit("dynamic-execution", "shell `zzz` 거부")},
  });
}

TEST(PermShell, DenyAndAskSeeTheProgramBehindItsSpelling) {
  const PermSet no_rm{{deny("shell", "rm *")}, {}};
  const std::string refused = denied("shell `rm *` 거부");
  check({
      {no_rm, "/bin/rm x", Shell::Sh, refused},
      {no_rm, "\\rm x", Shell::Sh, refused},
      {no_rm, "\"rm\" x", Shell::Sh, refused},
      {no_rm, "r''m -rf x", Shell::Sh, refused},
      {no_rm, "RM x", Shell::Sh, refused},
      {no_rm, "sudo -u root rm -rf x", Shell::Sh, refused},
      {no_rm, "nohup /bin/rm x &", Shell::Sh, refused},
      {no_rm, "bash -c 'rm x'", Shell::Sh, refused},
      {no_rm, "ls | xargs rm", Shell::Sh, refused},
      // A program only known when the line runs cannot be matched.
      {no_rm, "$X -rf y", Shell::Sh, unsplit("dynamic-execution", "shell `rm *` 거부")},
      {no_rm, "/bin/r? x", Shell::Sh, unsplit("dynamic-execution", "shell `rm *` 거부")},
      {no_rm, "echo rm x; git rm x", Shell::Sh, "allow"},
      {no_rm, "[ -f x ] && ls", Shell::Sh, "allow"},
      // Changing the shell's own directory or variables is no command to the rules.
      {{{deny("shell", "cd *")}, {}}, "cd /etc && ls", Shell::Sh, "allow"},
      // The written form is what ask patterns remember.
      {{{ask("shell", "rm *")}, {}}, "/bin/rm x", Shell::Sh, "ask [/bin/rm *] shell `rm *` 확인"},
      // A later allow rule still shields the program's form from the deny.
      {{{deny("shell", "rm *"), allow("shell", "rm -i *")}, {}}, "/bin/rm -i x", Shell::Sh, "allow"},
      // Allow rules keep matching the written form only: nothing is covered by them.
      {{{allow("shell", "rm *")}, {}}, "/bin/rm x", Shell::Sh, "allow"},
      {{{allow("shell", "rm *")}, {}}, "sudo rm x", Shell::Sh, "allow"},
      {{{ask("shell", "rm *")}, {{"shell", "rm *", Effect::Allow}}}, "/bin/rm x", Shell::Sh, "allow"},
  });
}

TEST(PermPath, JudgesTheAbsolutePath) {
  check({
      {{{ask("read", "*")}, {}}, "read", "/p", "src/a.txt", false, "ask [*] read `*` 확인"},
      {{{ask("read", "*")}, {}}, "read", "/p", "", false, "ask [*] read `*` 확인"},
      {{{ask("*", "*")}, {}}, "edit", "/p", "a", false, "ask [*] * `*` 확인"},
      {{{ask("*", "*")}, {}}, "list", "/p", "a", false, "ask [] * `*` 확인"},
      {{{deny("read", "c:/work/*")}, {}}, "read", "C:\\Other", "C:\\Work\\A.TXT", true,
       denied("read `c:/work/*` 거부")},
      {{{deny("read", "c:/work/*")}, {}}, "read", "C:\\Other", "C:\\Work\\A.TXT", false, "allow"},
      {{{deny("edit", "/p/secret/*"), allow("edit", "/p/*")}, {}}, "edit", "/p/", "./secret/k", false,
       "allow covered"},
      {{{allow("edit", "/p/*"), deny("edit", "/p/secret/*")}, {}}, "edit", "/p/", "./secret/k", false,
       denied("edit `/p/secret/*` 거부")},
      {{{allow("edit", "/p/*")}, {}}, "read", "/p", "a", false, "allow"},
      {{{allow("edit", "/p/*")}, {}}, "edit", "/q", "/p/a", false, "allow covered"},
  });
}

TEST(PermPath, DotDotDoesNotDodgeARule) {
  const PermSet private_dir{{deny("read", "/p/private/*")}, {}};
  check({
      {private_dir, "read", "/p", "x/../private/key", false, denied("read `/p/private/*` 거부")},
      {private_dir, "read", "/p/sub", "../private/key", false, denied("read `/p/private/*` 거부")},
      {private_dir, "read", "/p", "/p/x/y/../../private/key", false, denied("read `/p/private/*` 거부")},
      // Either form may be refused: the written one still names the private folder.
      {private_dir, "read", "/p", "private/../public/key", false, denied("read `/p/private/*` 거부")},
      {private_dir, "read", "/p", "public/../public/key", false, "allow"},
      {{{deny("read", "c:/p/private/*")}, {}}, "read", "C:\\p", "x\\..\\Private\\key", true,
       denied("read `c:/p/private/*` 거부")},
      {{{deny("read", "/etc/*")}, {}}, "read", "/p", "../../../etc/passwd", false, denied("read `/etc/*` 거부")},
      // A later allow rule for the written path does not shield the resolved one.
      {{{deny("read", "/p/private/*"), allow("read", "/p/x/*")}, {}}, "read", "/p", "x/../private/key", false,
       denied("read `/p/private/*` 거부")},
      {{{ask("edit", "/p/private/*")}, {}}, "edit", "/p", "x/../private/key", false,
       "ask [*] edit `/p/private/*` 확인"},
      // Allow rules cover what the path resolves to, not what it spells.
      {{{allow("edit", "/p/src/*")}, {}}, "edit", "/p", "src/../README", false, "allow"},
      {{{allow("edit", "/p/src/*")}, {}}, "edit", "/p", "src/a/../b", false, "allow covered"},
      {{{}, {allow("edit", "/p/src/*")}}, "edit", "/p", "src/../README", false, "allow"},
  });
}

TEST(PermDecide, GroupsAndTargets) {
  const PermSet set{{allow("shell", "a"), ask("shell", "b"), deny("shell", "c")}, {}};
  EXPECT_EQ(show(set.decide("shell", {}, {"p"}, false)), "allow");
  EXPECT_EQ(show(set.decide("shell", {"a"}, {"p"}, false)), "allow covered");
  EXPECT_EQ(show(set.decide("shell", {"a", "x"}, {"p"}, false)), "allow");
  EXPECT_EQ(show(set.decide("shell", {"a", "b"}, {"p", "q"}, false)), "ask [p|q] shell `b` 확인");
  EXPECT_EQ(show(set.decide("shell", {"b", "c"}, {}, false)), denied("shell `c` 거부"));
  EXPECT_EQ(show(set.decide_groups("shell", {{"x", "a"}}, {}, false)), "allow covered");
  EXPECT_EQ(show(set.decide_groups("shell", {{"a", "b"}}, {}, false)), "ask [] shell `b` 확인");
  EXPECT_EQ(show(set.decide_groups("shell", {{"a"}, {}}, {}, false)), "allow");
}

TEST(PermRuleText, RendersForMessages) {
  EXPECT_EQ(deny("shell", "rm *").text(), "shell `rm *` 거부");
  EXPECT_EQ(allow("read", "/p/*").text(), "read `/p/*` 허용");
  EXPECT_EQ(ask("read", "*").text(), "read `*` 확인");
  // Invisible characters in a pattern are shown, never hidden.
  EXPECT_EQ(deny("shell", "rm\u200B *").text(), "shell `rm\\u{200B} *` 거부");
}

TEST(PermMatches, Wildcards) {
  struct Case {
    std::string text, pattern;
    bool fold, want;
  } cases[] = {
      {"git", "git *", false, true},
      {"git status", "git *", false, true},
      {"gitk", "git *", false, false},
      {"abc", "a?c", false, true},
      {"a한c", "a?c", false, true},
      {"ac", "a?c", false, false},
      {"", "*", false, true},
      {"any / thing", "*", false, true},
      {"", "", false, true},
      {"x", "", false, false},
      {"", "x", false, false},
      {"README.md", "readme.md", false, false},
      {"README.md", "readme.md", true, true},
      {"C:\\Work\\A.TXT", "c:/work/*", true, true},
      {"/p/a.txt", "\\p\\*.txt", false, true},
      {"ÉCOLE", "école", true, true},
      {"aXbXc", "a*b*c", false, true},
      {"aXbX", "a*b*c", false, false},
      {"abcbd", "a*bd", false, true},
      {"ab", "ab**", false, true},
      {"x", " *", false, false},
      {"", " *", false, true},
      {"a[b]", "a[b]", false, true},
      {"ab", "a[b]", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.text, c.pattern, c.fold), c.want) << c.text << " ~ " << c.pattern;
}

TEST(PermAbsPath, JoinsAndNormalises) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"/p/", "./src//a.txt", "/p/src/a.txt"},
      {"/p", "", "/p"},
      {"/p", ".", "/p"},
      {"/p", "../x", "/p/../x"},
      {"/p", "/", "/"},
      {"/p", "D:\\x\\y", "D:/x/y"},
      {"", "a", "/a"},
      {" /p// ", " ././a/./b/ ", "/p/a/b"},
      {"C:\\Work\\", "src\\A.txt", "C:/Work/src/A.txt"},
      {"/p", "1:x", "/p/1:x"},
      {"/p", "//a///b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(abs_path(c.root, c.path), c.want) << c.root << " + " << c.path;
}

TEST(PermPrefix, KeyWordsAndPatterns) {
  using W = std::vector<std::string>;
  struct Case {
    W words, want;
  } cases[] = {
      {{"aws", "s3", "ls", "x"}, {"aws", "s3", "ls"}},
      {{"git"}, {"git"}},
      {{"docker", "compose"}, {"docker", "compose"}},
      {{"docker", "compose", "up", "-d"}, {"docker", "compose", "up"}},
      {{"foo", "bar"}, {"foo"}},
      {{"rm", "-rf", "x"}, {"rm"}},
      {{"git", "commit", "-m", "x"}, {"git", "commit"}},
      {{"npm", "run", "build", "x"}, {"npm", "run", "build"}},
      {{"Git", "status"}, {"Git"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix(c.words), c.want) << c.words.size();

  const std::vector<Cmd> cmds = {
      {"", {"git", "commit", "-m", "x"}, {}}, {"", {"git", "commit", "--amend"}, {}}, {"", {"ls", "-la"}, {}},
      {"", {"docker", "compose", "up", "-d"}, {}}};
  EXPECT_EQ(shell_patterns(cmds), (W{"git commit *", "ls *", "docker compose up *"}));
}

TEST(PermPrefix, KeyTableRows) {
  std::size_t by_len[4] = {};
  for (const auto& row : KEY_TABLE) {
    ASSERT_TRUE(row.len >= 1 && row.len <= 3) << row.phrase;
    ++by_len[row.len];
  }
  EXPECT_EQ(by_len[1], 25U);
  EXPECT_EQ(by_len[2], 65U);
  EXPECT_EQ(by_len[3], 47U);
  for (std::size_t i = 0; i < KEY_TABLE.size(); ++i)
    for (std::size_t j = i + 1; j < KEY_TABLE.size(); ++j) EXPECT_NE(KEY_TABLE[i].phrase, KEY_TABLE[j].phrase);
}

}  // namespace
}  // namespace quor_remote::perm
