// The PowerShell reader, the plain-command test of the allow list and the nested shell
// command lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_remote/cmdexe.hpp"
#include "quor_remote/ps.hpp"
#include "quor_remote/test_parsed.hpp"

namespace quor_remote::ps {
namespace {

using danger::Cmd;
using danger::Parsed;
using test_util::P;
using test_util::show;

Cmd C(std::string name, std::vector<std::string> args, std::string word, std::optional<std::string> alias = {},
      bool piped = false) {
  return Cmd{std::move(name), std::move(args), std::move(word), std::move(alias), piped};
}

struct Case {
  std::string text;
  Parsed want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(show(parse(c.text)), show(c.want)) << "text: " << c.text;
}

TEST(PsParse, CommandsAliasesAndParameters) {
  check({
      {"Remove-Item -Recurse -Force C:\\x", P({C("remove-item", {"-recurse", "-force", "C:\\x"}, "Remove-Item")})},
      {"rm -r x", P({C("remove-item", {"-recurse", "x"}, "rm", "rm")})},
      {"RM -R x", P({C("remove-item", {"-recurse", "x"}, "RM", "rm")})},
      {"curl.exe -o a b", P({C("curl", {"-o", "a", "b"}, "curl.exe")})},
      // -f abbreviates both -filter and -force: left as written.
      {"Remove-Item -f x", P({C("remove-item", {"-f", "x"}, "Remove-Item")})},
      {"Remove-Item -Path:x", P({C("remove-item", {"-path", "x"}, "Remove-Item")})},
      {"Stop-Process -Fo -Id 5", P({C("stop-process", {"-force", "-id", "5"}, "Stop-Process")})},
      // Parameters of cmdlets without a table, and quoted dashes, are not completed.
      {"Get-ChildItem -Rec '-r'", P({C("get-childitem", {"-rec", "-r"}, "Get-ChildItem")})},
      // En dash and typographic quotes as PowerShell reads them.
      {"Remove-Item \u2013Recurse \u201Ca b\u201D", P({C("remove-item", {"-recurse", "a b"}, "Remove-Item")})},
      {"C:\\Tools\\Git.EXE status", P({C("git", {"status"}, "C:\\Tools\\Git.EXE")})},
      {"Remove-`Item a`tb", P({C("remove-item", {"a\tb"}, "Remove-Item")})},
      {"Remove-Item `\n  a", P({C("remove-item", {"a"}, "Remove-Item")})},
      {"echo 'it''s' \"say \"\"hi\"\"\"", P({C("write-output", {"it's", "say \"hi\""}, "echo", "echo")})},
      // Single quotes hold no code and no escapes.
      {"echo '$(rm x)' 'a`tb'", P({C("write-output", {"$(rm x)", "a`tb"}, "echo", "echo")})},
      {"# rm x", P()},
      {"<# rm x\n #> ls # rm y", P({C("get-childitem", {}, "ls", "ls")})},
  });
}

TEST(PsParse, StatementsPipesAndChains) {
  check({
      {"Get-Process node | Stop-Process",
       P({C("get-process", {"node"}, "Get-Process"), C("stop-process", {}, "Stop-Process", {}, true)}, {}, {{0, 1}})},
      {"a; b", P({C("a", {}, "a"), C("b", {}, "b")})},
      {"a && b || c\nd & e", P({C("a", {}, "a"), C("b", {}, "b"), C("c", {}, "c"), C("d", {}, "d"), C("e", {}, "e")})},
      {"a | b | c",
       P({C("a", {}, "a"), C("b", {}, "b", {}, true), C("c", {}, "c", {}, true)}, {}, {{0, 1}, {1, 2}})},
      // A segment without a command breaks the link.
      {"a | $x | c", P({C("a", {}, "a"), C("c", {}, "c", {}, true)})},
      {"ls | foreach { $_ }",
       P({C("get-childitem", {}, "ls", "ls"), C("foreach-object", {"{\u2026}"}, "foreach", "foreach", true)},
        {},
        {{0, 1}})},
      {"foreach ($f in $list) { Remove-Item $f }", P({C("remove-item", {"$f"}, "Remove-Item")})},
      {"if ($x) { rm a } else { del b }",
       P({C("remove-item", {"a"}, "rm", "rm"), C("remove-item", {"b"}, "del", "del")})},
  });
}

TEST(PsParse, AssignmentsAndNonCommands) {
  check({
      {"$x = Get-Item a", P({C("get-item", {"a"}, "Get-Item")})},
      {"$x=5", P()},
      {"$a=Get-Item b", P({C("get-item", {"b"}, "Get-Item")})},
      {"$a += Get-Item b", P({C("get-item", {"b"}, "Get-Item")})},
      {"$x = $y = Remove-Item c", P({C("remove-item", {"c"}, "Remove-Item")})},
      {"$a==1", P()},
      {"$x", P()},
      {"'text' ; 42 ; -x ; (1+2)", P()},
  });
}

TEST(PsParse, LongChainsStayLinear) {
  std::string spaced, joined, keywords;
  for (int k = 0; k < 100000; ++k) {
    spaced += "$a = ";
    joined += "$a=";
    keywords += "x = ";
  }
  EXPECT_EQ(show(parse(spaced + "Remove-Item x")), show(P({C("remove-item", {"x"}, "Remove-Item")})));
  EXPECT_EQ(show(parse(joined + "Get-Item y")), show(P({C("get-item", {"y"}, "Get-Item")})));
  EXPECT_EQ(show(parse(keywords + "rm z")), show(P({C("remove-item", {"z"}, "rm", "rm")})));
}

TEST(PsParse, CallOperatorsAndDynamicCode) {
  check({
      {"& $cmd", P({}, {}, {}, true)},
      {"& (Get-X)", P({C("get-x", {}, "Get-X")}, {}, {}, true)},
      {"iex $s", P({C("invoke-expression", {"$s"}, "iex", "iex")}, {}, {}, true)},
      {"Add-Type -TypeDefinition $src", P({C("add-type", {"-typedefinition", "$src"}, "Add-Type")}, {}, {}, true)},
      {"& 'C:\\tools\\x.exe' a", P({C("x", {"a"}, "C:\\tools\\x.exe")})},
      {"& { Remove-Item a }", P({C("remove-item", {"a"}, "Remove-Item")})},
      {". .\\setup.ps1", P({C("setup.ps1", {}, ".\\setup.ps1")})},
      {"$ExecutionContext.InvokeCommand.InvokeScript($s)", P({}, {}, {}, true)},
      {"${executionContext}.InvokeCommand", P({}, {}, {}, true)},
      {"[ScriptBlock]::Create($s).Invoke()", P({}, {}, {}, true)},
      {"Invoke-Command -ScriptBlock $sb", P({C("invoke-command", {"-scriptblock", "$sb"}, "Invoke-Command")}, {}, {}, true)},
      // Abbreviated, it names the same parameter.
      {"icm -Scr $sb", P({C("invoke-command", {"-scriptblock", "$sb"}, "icm", "icm")}, {}, {}, true)},
      {"Invoke-Command -ScriptBlock { Remove-Item a }",
       P({C("remove-item", {"a"}, "Remove-Item"), C("invoke-command", {"-scriptblock", "{\u2026}"}, "Invoke-Command")})},
      {"Start-Job -FilePath x.ps1", P({C("start-job", {"-filepath", "x.ps1"}, "Start-Job")}, {}, {}, true)},
      // The shell's command line written in place is read too; the reading stays opaque.
      {"Start-Process cmd -ArgumentList '/c del x'",
       P({C("del", {"x"}, "del"), C("start-process", {"cmd", "-argumentlist", "/c del x"}, "Start-Process")}, {}, {},
         true)},
      {"Start-Process -FilePath notepad -ArgumentList a.txt",
       P({C("start-process", {"-filepath", "notepad", "-argumentlist", "a.txt"}, "Start-Process")})},
      {"cmd --% /c del x", P({C("cmd", {"--%", "/c del x"}, "cmd")}, {}, {}, true)},
  });
}

TEST(PsParse, DotNetMethodCalls) {
  check({
      {"[IO.File]::Delete('C:\\a.txt')", P({C("[io.file]::delete", {"C:\\a.txt"}, "")})},
      {"[System.IO.File]::Delete('C:\\a.txt')", P({C("[io.file]::delete", {"C:\\a.txt"}, "")})},
      {"[IO.File]::WriteAllText(\"a.txt\", 'x, y')", P({C("[io.file]::writealltext", {"a.txt", "x, y"}, "")})},
      {"[Environment]::SetEnvironmentVariable('P', (Get-X), 'User')",
       P({C("get-x", {}, "Get-X"), C("[environment]::setenvironmentvariable", {"P", "(Get-X)", "User"}, "")})},
      {"[IO.Path]::Combine('a', 'b')", P()},
      {"[int]$x = 5", P()},
  });
}

TEST(PsParse, StringsGroupsAndRedirections) {
  check({
      {"echo hi > out.txt 2>&1", P({C("write-output", {"hi"}, "echo", "echo")}, {"out.txt"})},
      {"Get-Date *> log.txt; Get-Date >> a.txt 2> $null",
       P({C("get-date", {}, "Get-Date"), C("get-date", {}, "Get-Date")}, {"log.txt", "a.txt", "$null"})},
      {"Write-Output \"$(Remove-Item x)\"",
       P({C("remove-item", {"x"}, "Remove-Item"), C("write-output", {"$(\u2026)"}, "Write-Output")})},
      {"echo @(Remove-Item a) (Get-X)",
       P({C("remove-item", {"a"}, "Remove-Item"), C("get-x", {}, "Get-X"),
         C("write-output", {"$(\u2026)", "(\u2026)"}, "echo", "echo")})},
      {"$h = @{ a = $(Remove-Item x); b = 'rm y' }", P({C("remove-item", {"x"}, "Remove-Item")})},
      {"echo \"a b; rm x", P({C("write-output", {"a b; rm x"}, "echo", "echo")})},
      {"echo (Remove-Item a", P({C("remove-item", {"a"}, "Remove-Item"), C("write-output", {"(\u2026)"}, "echo", "echo")})},
      {"echo ${a b}", P({C("write-output", {"${a b}"}, "echo", "echo")})},
      {"echo @'\nRemove-Item a\n'@; ls",
       P({C("write-output", {"Remove-Item a"}, "echo", "echo"), C("get-childitem", {}, "ls", "ls")})},
      {"echo @\"\n$(Remove-Item b) `n\n\"@",
       P({C("remove-item", {"b"}, "Remove-Item"), C("write-output", {"$(\u2026) `n"}, "echo", "echo")})},
      {"echo @'\n'@\nRemove-Item c",
       P({C("write-output", {""}, "echo", "echo"), C("remove-item", {"c"}, "Remove-Item")})},
  });
}

TEST(PsParse, NestingDepth) {
  Parsed four = parse("((((Remove-Item a))))");
  EXPECT_EQ(show(four), show(P({C("remove-item", {"a"}, "Remove-Item")})));
  Parsed five = parse("(((((Remove-Item a)))))");
  EXPECT_EQ(show(five), show(P({}, {}, {}, true)));
  // Blocks, sub-expressions and nested shells count alike.
  EXPECT_TRUE(parse("{ $( { (powershell -c \"Remove-Item a\") } ) }").opaque);
  EXPECT_FALSE(parse("{ $( (powershell -c \"Remove-Item a\") ) }").opaque);
  // Hash literals and method arguments take two levels.
  EXPECT_TRUE(parse("(((@{a=(Remove-Item a)})))").opaque);
  EXPECT_EQ(parse("((@{a=(Remove-Item a)}))").cmds.size(), 1u);
  // Unbounded nesting stays bounded.
  std::string deep(100000, '(');
  EXPECT_TRUE(parse(deep).opaque);
  std::string hashes;
  for (int k = 0; k < 20000; ++k) hashes += "@{a=";
  EXPECT_TRUE(parse(hashes).opaque);
}

TEST(PsParse, NestedShellCommandLines) {
  const std::string get_date = "RwBlAHQALQBEAGEAdABlAA==";
  check({
      {"powershell -EncodedCommand " + get_date, P({C("get-date", {}, "Get-Date")})},
      {"pwsh -enc " + get_date + " | Stop-Process", P({C("get-date", {}, "Get-Date"), C("stop-process", {}, "Stop-Process", {}, true)})},
      {"powershell -EncodedCommand abc!", P({C("powershell", {"-encodedcommand", "abc!"}, "powershell")}, {}, {}, true)},
      {"powershell -NoProfile -ExecutionPolicy Bypass -Command Remove-Item a", P({C("remove-item", {"a"}, "Remove-Item")})},
      {"powershell -File build.ps1", P({C("powershell", {"-file", "build.ps1"}, "powershell")})},
      {"cmd /c \"del x & rd /s/q y\"", P({C("del", {"x"}, "del"), C("rd", {"/s", "/q", "y"}, "rd")})},
      {"cmd.exe /d /s /c dir", P({C("dir", {}, "dir")})},
      // sh lines go to the sh reader, which leaves the program word empty.
      {"bash -lc 'rm -rf x'", P({C("rm", {"-rf", "x"}, "")})},
      {"bash -c", P({C("bash", {"-c"}, "bash")})},
      {"sh script.sh", P({C("sh", {"script.sh"}, "sh")})},
      {"wsl -d Ubuntu -u root ls -la", P({C("ls", {"-la"}, "")})},
      {"wsl.exe -- rm -rf '/mnt/c/x y'", P({C("rm", {"-rf", "/mnt/c/x", "y"}, "")})},
      {"wsl --distribution Ubuntu", P({C("wsl", {"--distribution", "Ubuntu"}, "wsl")})},
  });
}

TEST(NestedShell, PicksTheCommandLine) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    bool handled;
    Parsed want;
  };
  std::vector<Row> rows = {
      {"cmd", {"/C", "\"del x\""}, true, P({C("del", {"x"}, "del")})},
      {"cmd", {"/k", "  \"dir\"  "}, true, P({C("dir", {}, "dir")})},
      {"cmd", {"/q", "dir"}, false, P()},
      {"cmd", {"/c"}, true, P()},
      {"pwsh", {"-NoLogo", "-co", "Remove-Item", "a"}, true, P({C("remove-item", {"a"}, "Remove-Item")})},
      {"pwsh", {"-ex", "-c", "x"}, true, P({C("x", {}, "x")})},
      {"pwsh", {"-en", "Get-Date"}, true, P({C("get-date", {}, "Get-Date")})},
      {"pwsh", {"build.ps1"}, false, P()},
      {"pwsh", {"-fil", "a"}, false, P()},
      {"pwsh", {"-ep", "Bypass"}, false, P()},
      {"pwsh", {}, false, P()},
      {"pwsh", {"-enc"}, false, P({}, {}, {}, true)},
      {"pwsh", {"-e", "\u00E9"}, false, P({}, {}, {}, true)},
      {"pwsh", {"-ec", "ANhhAA=="}, false, P({}, {}, {}, true)},  // unpaired surrogate
      {"wsl", {"--distribution", "Ubuntu"}, false, P()},
      {"sh", {"script.sh"}, false, P()},
      {"bash", {"--login", "script.sh"}, false, P()},
      {"bash", {"-c"}, false, P()},
      {"python", {"-c", "x"}, false, P()},
  };
  for (const auto& r : rows) {
    Parsed out;
    EXPECT_EQ(nested_shell(r.name, r.args, 0, out), r.handled) << r.name;
    EXPECT_EQ(show(out), show(r.want)) << r.name;
  }
  // Past the depth limit the line is not read.
  Parsed deep;
  EXPECT_TRUE(nested_shell("cmd", {"/c", "del x"}, kMaxDepth - 1, deep));
  EXPECT_EQ(show(deep), show(P({}, {}, {}, true)));
}

TEST(NestedShell, Decoding) {
  EXPECT_EQ(base64_bytes(" R2V0 "), (std::vector<std::uint8_t>{'G', 'e', 't'}));
  EXPECT_EQ(base64_bytes("R2U="), (std::vector<std::uint8_t>{'G', 'e'}));
  EXPECT_EQ(base64_bytes("R2U=x!"), (std::vector<std::uint8_t>{'G', 'e'}));  // stops at "="
  EXPECT_EQ(base64_bytes("R2V0R"), (std::vector<std::uint8_t>{'G', 'e', 't'}));  // leftover bits dropped
  EXPECT_EQ(base64_bytes(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(base64_bytes("R2 V0"));
  EXPECT_FALSE(base64_bytes("R2V0-"));

  EXPECT_EQ(utf16_units({0x41, 0x00, 0x3D, 0xD8}), (std::vector<std::uint16_t>{0x0041, 0xD83D}));
  EXPECT_EQ(utf16le_text(*base64_bytes("6QA92ADe")), "\u00E9\U0001F600");
  EXPECT_FALSE(utf16le_text({0x41}));
  EXPECT_FALSE(utf16le_text({0x00, 0xD8, 0x41, 0x00}));  // high surrogate alone
  EXPECT_FALSE(utf16le_text({0x00, 0xDC}));              // low surrogate alone
  EXPECT_EQ(utf16le_text({}), "");
}

TEST(PsParts, ResolveAndParameters) {
  EXPECT_EQ(resolve("Remove-Item"), (Resolved{"remove-item", std::nullopt}));
  EXPECT_EQ(resolve("%"), (Resolved{"foreach-object", "%"}));
  EXPECT_EQ(resolve("SC"), (Resolved{"set-content", "sc"}));
  EXPECT_EQ(resolve("sc.exe"), (Resolved{"sc", std::nullopt}));
  EXPECT_EQ(resolve("C:\\bin\\Where"), (Resolved{"where-object", "where"}));

  EXPECT_EQ(full_param("remove-item", "-r"), "-recurse");
  EXPECT_EQ(full_param("remove-item", "-f"), "-f");
  EXPECT_EQ(full_param("remove-item", "-path"), "-path");
  EXPECT_EQ(full_param("remove-item", "-wh"), "-whatif");
  EXPECT_EQ(full_param("remove-item", "-zz"), "-zz");
  EXPECT_EQ(full_param("remove-item", "-"), "-");
  EXPECT_EQ(full_param("remove-item", "x"), "x");
  EXPECT_EQ(full_param("get-childitem", "-r"), "-r");
  EXPECT_EQ(full_param("invoke-restmethod", "-o"), "-o");  // outfile, outvariable, outbuffer
  EXPECT_EQ(full_param("invoke-restmethod", "-outf"), "-outfile");
  EXPECT_EQ(full_param("start-process", "-redirectstandardo"), "-redirectstandardoutput");
  EXPECT_EQ(param_candidates("get-process").size(), 4u + 11u);
  EXPECT_EQ(param_candidates("nope").size(), 11u);
  EXPECT_EQ(prefix_matches({"force", "filter", "path"}, "f"), (std::vector<std::string_view>{"force", "filter"}));

  EXPECT_EQ(method_args(U"'a', \"b\" , f(1,2), [x,y]"), (std::vector<std::string>{"a", "b", "f(1,2)", "[x,y]"}));
  EXPECT_EQ(method_args(U",a,"), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(method_args(U"  "), std::vector<std::string>{});
  EXPECT_EQ(method_args(U"a)), b"), (std::vector<std::string>{"a))", "b"}));

  std::u32string text = U"(a \"(\" ')' `) b) c";
  EXPECT_EQ(matching_close(text, 1, U'(', U')'), 15u);
  EXPECT_EQ(matching_close(U"(a", 1, U'(', U')'), 2u);

  EXPECT_EQ(split_spaces("a  b "), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_TRUE(is_assignment("?\?="));
  EXPECT_FALSE(is_assignment("=="));
}

TEST(PsSimple, PlainReadOnlyCommands) {
  using Words = std::vector<std::string>;
  struct Row {
    std::string text;
    std::expected<Words, std::string> want;
  };
  auto no = [](std::string r) { return std::unexpected(std::move(r)); };
  std::vector<Row> rows = {
      {"Get-ChildItem -Recurse src", Words{"Get-ChildItem", "-Recurse", "src"}},
      {"  npm test ", Words{"npm", "test"}},
      {"ls  x", Words{"ls", "", "x"}},
      {"git log --format=%h", no("단순 명령에 쓰지 않는 글자 `%`")},
      {"git status | more", no("단순 명령에 쓰지 않는 글자 `|`")},
      {"cat \u00E9", no("단순 명령에 쓰지 않는 글자 `\u00E9`")},
      {"   ", no("빈 명령")},
      {"Remove-Item a", no("읽기 전용이 아닌 PowerShell 명령")},
      {"rm a", no("읽기 전용이 아닌 PowerShell 명령")},
      {"Invoke-WebRequest x", no("읽기 전용이 아닌 PowerShell 명령")},
      {"cat ../x", no("폴더 밖 경로")},
      {"Get-Content -Path=C:\\x", no("폴더 밖 경로")},
      {".\\build.ps1", no("경로로 부르는 명령")},
      {"C:\\x\\git status", no("경로로 부르는 명령")},
      {"/bin/ls", no("경로로 부르는 명령")},
      {"build.ps1", no("스크립트 파일")},
      {"make.CMD all", no("스크립트 파일")},
      {"gci src", Words{"gci", "src"}},
      {"Get-FileHash a.txt", Words{"Get-FileHash", "a.txt"}},
  };
  for (const auto& r : rows) EXPECT_EQ(simple(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace quor_remote::ps
