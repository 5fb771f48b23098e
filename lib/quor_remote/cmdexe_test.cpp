// The cmd reader: statements, blocks, switches, redirections and nested command lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_remote/cmdexe.hpp"
#include "quor_remote/test_parsed.hpp"

namespace quor_remote::cmdexe {
namespace {

using danger::Cmd;
using danger::Parsed;
using test_util::P;
using test_util::show;

Cmd C(std::string name, std::vector<std::string> args, std::string word, bool piped = false) {
  return Cmd{std::move(name), std::move(args), std::move(word), std::nullopt, piped};
}

struct Case {
  std::string text;
  Parsed want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(show(parse(c.text)), show(c.want)) << "text: " << c.text;
}

TEST(CmdParse, CommandsAndSwitches) {
  check({
      {"del /S /Q build", P({C("del", {"/s", "/q", "build"}, "del")})},
      {"rd /S/Q x", P({C("rd", {"/s", "/q", "x"}, "rd")})},
      {"rd \"/s/q\" \"a b\"", P({C("rd", {"/s", "/q", "a b"}, "rd")})},
      {"del C:\\A.TXT /F", P({C("del", {"C:\\A.TXT", "/f"}, "del")})},
      {"\"C:\\Program Files\\Tool.EXE\" /X/Y1 /ABCDE", P({C("tool", {"/x", "/y1", "/ABCDE"}, "C:\\Program Files\\Tool.EXE")})},
      {"@echo off", P({C("echo", {"off"}, "echo")})},
      {"@", P({C("", {}, "")})},
      {"echo a^&b", P({C("echo", {"a&b"}, "echo")})},
      {"del a,b;c", P({C("del", {"a", "b", "c"}, "del")})},
      {"set a=b", P({C("set", {"a=b"}, "set")})},
      {"a=b c", P({C("a", {"b", "c"}, "a")})},
      {"del ^\n/s x", P({C("del", {"/s", "x"}, "del")})},
      {"del ^\r\n/s x", P({C("del", {"/s", "x"}, "del")})},
      {"echo x^", P({C("echo", {"x"}, "echo")})},
  });
}

TEST(CmdParse, SkippedAndOpaqueStatements) {
  check({
      {"%COMSPEC% /c del x", P({}, {}, {}, true)},
      {"!prog! a", P({}, {}, {}, true)},
      {":label", P()},
      {":: note & del x", P({C("del", {"x"}, "del")})},
      {"rem x", P()},
      {"REM del x\ndel y", P({C("del", {"y"}, "del")})},
  });
}

TEST(CmdParse, IfForElseAndStart) {
  check({
      {"if exist x del x", P({C("del", {"x"}, "del")})},
      {"if /i not %a%==b del y", P({C("del", {"y"}, "del")})},
      {"if /I NOT \"%a%\"==\"b\" del y", P({C("del", {"y"}, "del")})},
      {"if %a% == b del z", P({C("del", {"z"}, "del")})},
      {"if errorlevel 1 goto end", P({C("goto", {"end"}, "goto")})},
      {"if exist x", P()},
      {"for %i in (*.txt) do del %i", P({C("del", {"%i"}, "del")})},
      {"for /f %l in (list) do (del %l)", P({C("del", {"%l"}, "del")})},
      {"for %i in (a) echo", P()},
      {"start \"title\" /b /d C:\\w node app.js", P({C("node", {"app.js"}, "node")})},
      {"start /wait cmd /c del x", P({C("del", {"x"}, "del")})},
      // A block after an if condition or else is read like any other block.
      {"if exist x (del x) else (rd /s/q y)", P({C("del", {"x"}, "del"), C("rd", {"/s", "/q", "y"}, "rd")})},
      {"if exist x if not exist y (del x)", P({C("del", {"x"}, "del")})},
      {"echo (a b)", P({C("echo", {"(a", "b)"}, "echo")})},
  });
  // A long chain of if statements is walked, not recursed.
  std::string chain;
  for (int k = 0; k < 50000; ++k) chain += "if a==b ";
  EXPECT_EQ(show(parse(chain + "del x")), show(P({C("del", {"x"}, "del")})));
  // Many blocks after a long chain: each "(" is judged without walking the chain again.
  std::string blocks;
  for (int k = 0; k < 50000; ++k) blocks += "() ";
  EXPECT_EQ(show(parse(chain + blocks + "del x")), show(P({C("del", {"x"}, "del")})));
  std::string nots = "if ";
  for (int k = 0; k < 50000; ++k) nots += "not ";
  EXPECT_EQ(show(parse(nots + "exist a " + blocks + "del x")), show(P({C("del", {"x"}, "del")})));
}

TEST(CmdParse, BlocksPipesAndRedirections) {
  check({
      {"(del a) & del b", P({C("del", {"a"}, "del"), C("del", {"b"}, "del")})},
      {"dir | findstr x", P({C("dir", {}, "dir"), C("findstr", {"x"}, "findstr", true)}, {}, {{0, 1}})},
      {"a && b || c", P({C("a", {}, "a"), C("b", {}, "b"), C("c", {}, "c")})},
      {"dir > out.txt 2>&1", P({C("dir", {}, "dir")}, {"out.txt"})},
      {"dir >> \"a b.txt\" & type x 1>y", P({C("dir", {}, "dir"), C("type", {"x"}, "type")}, {"a b.txt", "y"})},
      {"sort < in.txt", P({C("sort", {}, "sort")})},
      {"sort < \"a b\" & del x", P({C("sort", {}, "sort"), C("del", {"x"}, "del")})},
      {"sort <\ndel x", P({C("sort", {}, "sort"), C("del", {"x"}, "del")})},
      {"echo \"a & b | c\" > \"x", P({C("echo", {"a & b | c"}, "echo")}, {"x"})},
      // The block gives no command of its own to link to.
      {"(dir | sort) | more",
       P({C("dir", {}, "dir"), C("sort", {}, "sort", true), C("more", {}, "more", true)}, {}, {{0, 1}})},
  });
}

TEST(CmdParse, NestedCommandLinesAndDepth) {
  check({
      {"cmd /c \"del x\"", P({C("del", {"x"}, "del")})},
      {"cmd /C \"del x & rd /s/q y\" | more",
       P({C("del", {"x"}, "del"), C("rd", {"/s", "/q", "y"}, "rd"), C("more", {}, "more", true)})},
      {"powershell -Command Remove-Item a", P({Cmd{"remove-item", {"a"}, "Remove-Item", std::nullopt, false}})},
      {"cmd /k", P()},
      {"cmd /q", P({C("cmd", {"/q"}, "cmd")})},
      {"((((del a))))", P({C("del", {"a"}, "del")})},
      {"(((((del a)))))", P({}, {}, {}, true)},
      {"cmd /c cmd /c cmd /c cmd /c del a", P({C("del", {"a"}, "del")})},
      {"cmd /c cmd /c cmd /c cmd /c cmd /c del a", P({}, {}, {}, true)},
  });
  EXPECT_EQ(show(parse("del a", 4)), show(P({C("del", {"a"}, "del")})));
  EXPECT_EQ(show(parse("del a", 5)), show(P({}, {}, {}, true)));
  EXPECT_TRUE(parse(std::string(200000, '(')).opaque);
}

TEST(CmdParts, SwitchesAndBlockEnd) {
  using T = std::vector<std::string>;
  EXPECT_EQ(switches("/S/Q"), (T{"/s", "/q"}));
  EXPECT_EQ(switches("/f/s/q"), (T{"/f", "/s", "/q"}));
  EXPECT_EQ(switches("/Q"), (T{"/q"}));
  EXPECT_EQ(switches("/A:H"), (T{"/a:h"}));
  EXPECT_EQ(switches("/ABCDE"), (T{"/ABCDE"}));
  EXPECT_EQ(switches("/x/abc"), (T{"/x/abc"}));
  EXPECT_EQ(switches("/a/"), (T{"/a/"}));
  EXPECT_EQ(switches("/.."), (T{"/.."}));
  EXPECT_EQ(switches("/"), (T{"/"}));
  EXPECT_EQ(switches("C:\\X"), (T{"C:\\X"}));
  EXPECT_EQ(switch_pieces("/a//b"), (T{"a", "", "b"}));
  EXPECT_EQ(switch_texts({"S", "q"}), (T{"/s", "/q"}));

  std::u32string text = U"(a \"(\" ')' `) b) c";
  EXPECT_EQ(block_end(text, 1), 15u);
  EXPECT_EQ(block_end(U"(a (b) c", 1), 8u);
}

}  // namespace
}  // namespace quor_remote::cmdexe
