// Splitting command lines into the simple commands that permission rules judge.
#include "quor_remote/perm_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor_remote::perm {
namespace {

// One line per command: text, then its words and alternatives; or "!" and the
// reason code.
std::string show(const std::expected<std::vector<Cmd>, std::string_view>& got) {
  if (!got) return "!" + std::string(got.error());
  std::string out;
  for (const auto& c : *got) {
    out += c.text + " =";
    for (const auto& w : c.words) out += " [" + w + "]";
    for (const auto& a : c.alternatives) out += " | " + a;
    out += "\n";
  }
  return out;
}

struct Case {
  std::string line;
  std::string want;
};

void check(Shell shell, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(show(scan(c.line, shell)), c.want) << "line: " << c.line;
}

std::string nested(int levels) {
  std::string s = "ls";
  for (int i = 0; i < levels; ++i) s = "echo $(" + s + ")";
  return s;
}

TEST(PermScanSh, SplitsIntoSimpleCommands) {
  check(Shell::Sh, {
      {"git status && npm test", "git status = [git] [status]\nnpm test = [npm] [test]\n"},
      {"FOO=1 BAR=2 npm run build > out.log 2>&1", "npm run build > out.log 2>&1 = [npm] [run] [build]\n"},
      {"if grep -q x f; then rm y; fi", "grep -q x f = [grep] [-q] [x] [f]\nrm y = [rm] [y]\n"},
      {"for f in *.txt; do rm \"$f\"; done", "rm \"$f\" = [rm] [$f]\n"},
      {"cd build && make", "make = [make]\n"},
      {"export A=1; unset B; x=2", ""},
      {"", ""},
      {"ls # rm -rf /", "ls = [ls]\n"},
      {"echo a#b", "echo a#b = [echo] [a#b]\n"},
      {"ls &&\npwd", "ls = [ls]\npwd = [pwd]\n"},
      {"; ls ;", "ls = [ls]\n"},
      {"cat <<< word", "cat <<< word = [cat]\n"},
      {"ls 2>/dev/null >>log <in", "ls 2>/dev/null >>log <in = [ls]\n"},
      {"make &> log", "make &> log = [make]\n"},
      {"a | b |& c || d", "a = [a]\nb = [b]\nc = [c]\nd = [d]\n"},
      {"(cd x && rm y) && pwd", "rm y = [rm] [y]\npwd = [pwd]\n"},
      {"echo 'a  b' \"c\\\"d\" e\\ f", "echo 'a  b' \"c\\\"d\" e\\ f = [echo] [a  b] [c\"d] [e f]\n"},
      {"FOO=한 grep 한글 'x y'", "grep 한글 'x y' = [grep] [한글] [x y]\n"},
      // A line continuation opens a word of its own.
      {"ls \\\n -la", "ls \\\n -la = [ls] [] [-la]\n"},
      {"[ -f x ] && rm y", "[ -f x ] = [[] [-f] [x] []]\nrm y = [rm] [y]\n"},
      // A background job after a pipeline ends the list like ";".
      {"sleep 1 | cat &", "sleep 1 = [sleep] [1]\ncat = [cat]\n"},
      {"f() { rm x; }", "f( = [f(]\nrm x = [rm] [x]\n"},
  });
}

TEST(PermScanSh, ScansSubstitutionsBeforeTheirCommand) {
  check(Shell::Sh, {
      {"echo $(rm -rf x)", "rm -rf x = [rm] [-rf] [x]\necho $(rm -rf x) = [echo] [$(rm -rf x)]\n"},
      {"echo `rm x` \"a $(ls -l) b\"", "rm x = [rm] [x]\nls -l = [ls] [-l]\necho `rm x` \"a $(ls -l) b\" = [echo] "
                                       "[`rm x`] [a $(ls -l) b]\n"},
      {"echo $(( 1 + (2) )) ${x:-y}", "echo $(( 1 + (2) )) ${x:-y} = [echo] [$(( 1 + (2) ))] [${x:-y}]\n"},
      // Expansions are kept whole, but a command substituted inside still runs.
      {"echo ${x:-$(rm y)}", "rm y = [rm] [y]\necho ${x:-$(rm y)} = [echo] [${x:-$(rm y)}]\n"},
      {"echo $(( $(rm y) + 1 ))", "rm y = [rm] [y]\necho $(( $(rm y) + 1 )) = [echo] [$(( $(rm y) + 1 ))]\n"},
      {"echo ${x:-`rm y`}", "rm y = [rm] [y]\necho ${x:-`rm y`} = [echo] [${x:-`rm y`}]\n"},
      {"echo $(echo \")\" 'a)')", "echo \")\" 'a)' = [echo] [)] [a)]\necho $(echo \")\" 'a)') = [echo] "
                                  "[$(echo \")\" 'a)')]\n"},
  });
  // Eight nested substitutions are split, a ninth is refused.
  auto eight = scan(nested(8), Shell::Sh);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 9U);
  EXPECT_EQ(eight->front().text, "ls");
  EXPECT_EQ(show(scan(nested(9), Shell::Sh)), "!invalid-structure");
}

TEST(PermScanSh, RefusesWhatItCannotSplit) {
  check(Shell::Sh, {
      {"eval \"$X\"", "!dynamic-execution"},
      {"ls; command eval x", "!dynamic-execution"},
      {"function f { ls; }", "!compound-command"},
      {"case $x in a) ls;; esac", "!compound-command"},
      {"f\\(\\) x", "!compound-command"},
      {"coproc ls", "!compound-command"},
      {"ls;; pwd", "!compound-command"},
      {"cat <<EOF", "!heredoc"},
      {"cat <<-EOF", "!heredoc"},
      {"ls >", "!invalid-redirect"},
      {"ls > > a", "!invalid-redirect"},
      {"ls >&file", "!invalid-redirect"},
      {"diff <(ls a) b", "!invalid-redirect"},
      {"ls |", "!invalid-structure"},
      {"&& ls", "!invalid-structure"},
      {"ls && ; pwd", "!invalid-structure"},
      {"ls | &", "!invalid-structure"},
      {"echo 'a", "!unterminated-quote"},
      {"echo \"a", "!unterminated-quote"},
      {"echo \"a\\", "!unterminated-quote"},
      {"echo `ls", "!unterminated-quote"},
      {"echo $(ls", "!unterminated-quote"},
      {"echo $((1+2)", "!unterminated-quote"},
      {"echo ${x", "!unterminated-quote"},
      {"ls \\", "!unterminated-escape"},
      // A failure inside a substitution fails the whole line.
      {"echo $(eval x)", "!dynamic-execution"},
      // Programs chosen when the line runs.
      {"$X -rf y", "!dynamic-execution"},
      {"\"$HOME/bin/tool\" x", "!dynamic-execution"},
      {"$(which rm) x", "!dynamic-execution"},
      {"/bin/r? x", "!dynamic-execution"},
      {"{rm,x}", "!dynamic-execution"},
      {"$'\\x72m' x", "!dynamic-execution"},
  });
}

TEST(PermScanWindows, UsesTheShellReaders) {
  check(Shell::PowerShell, {
      {"rm x", "rm x = [rm] [x] | remove-item x\n"},
      {"ls -Force", "ls -force = [ls] [-force] | get-childitem -force\n"},
      {"Get-ChildItem; git status", "Get-ChildItem = [Get-ChildItem]\ngit status = [git] [status]\n"},
      {"echo 'it", "!unterminated-quote"},
      {"Invoke-Expression $x", "!dynamic-execution"},
  });
  check(Shell::Cmd, {
      {"del /s/q x & dir", "del /s /q x = [del] [/s] [/q] [x]\ndir = [dir]\n"},
      {"echo \"a", "!unterminated-quote"},
  });
}

TEST(PermScanWindows, CommandsFromTheReaders) {
  struct Row {
    danger::Cmd in;
    std::optional<Cmd> want;
  } rows[] = {
      {{"remove-item", {"x"}, "rm", "rm"}, Cmd{"rm x", {"rm", "x"}, {"remove-item x"}}},
      {{"remove-item", {"x"}, "RM", "rm"}, Cmd{"RM x", {"RM", "x"}, {"remove-item x"}}},
      {{"remove-item", {"x"}, "del", "rm"}, Cmd{"del x", {"del", "x"}, {"remove-item x", "rm x"}}},
      {{"git", {}, "Git.exe", {}}, Cmd{"Git.exe", {"Git.exe"}, {"git"}}},
      {{"git", {"status"}, "", {}}, Cmd{"git status", {"git", "status"}, {}}},
      {{"[math]", {"x"}, "[Math]::Round", {}}, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(cmd_from_parsed(r.in), r.want) << r.in.word;
}

TEST(PermScan, ArithmeticClose) {
  const std::u32string text = U"$((1 + (2) + \")\" + ')' + \\)))x";
  // From just after "$(": the first "(" of the expression opens a level of its own.
  auto close = arith_close(text, 2);
  ASSERT_TRUE(close);
  EXPECT_EQ(text[*close], U')');
  EXPECT_EQ(text.substr(*close + 1), U"x");
  EXPECT_EQ(arith_close(U"$((1 + 2)", 2), std::nullopt);
  EXPECT_EQ(arith_close(U"$((\"))))", 2), std::nullopt);
}

}  // namespace
}  // namespace quor_remote::perm
