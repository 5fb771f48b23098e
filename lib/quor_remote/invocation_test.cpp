// Tests of the light program-call reader and the shared word tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_remote/invocation.hpp"

namespace quor_remote {
namespace {

Invocation call(std::string name, std::vector<std::string> args, std::string word = {}) {
  if (word.empty()) word = name;
  return {std::move(name), std::move(args), std::move(word)};
}

TEST(UnwrappedCommands, SegmentsAndWrappers) {
  struct {
    std::string text;
    std::vector<Invocation> calls;
  } cases[] = {
      {"env -u HOME PATH=/x nohup timeout 10 pip install rich", {call("pip", {"install", "rich"})}},
      {"echo $(sudo id)", {call("echo", {"$"}), call("sudo", {"id"})}},
      {"echo ${HOME}", {call("echo", {"${HOME}"})}},
      {"echo ${A:-${B}}x } y", {call("echo", {"${A:-${B}}x"}), call("y", {})}},
      {"cd src && ./build.sh --fast", {call("cd", {"src"}), call("build.sh", {"--fast"}, "./build.sh")}},
      {"X=1 Y=2", {}},
      {"nohup", {}},
      {"", {}},
      {"{ rm x; } | `curl a`", {call("rm", {"x"}), call("curl", {"a"})}},
      {"echo \"a b\" 'c'\"\"", {call("echo", {"a", "b", "c"})}},
      {"/opt/Python3.EXE x", {call("python3", {"x"}, "/opt/Python3.EXE")}},
      {"nohup nice -n 5 sudo x", {call("sudo", {"x"})}},
      {"nice -n 5 taskset -c 1 ionice 7 sudo rm x", {call("sudo", {"rm", "x"})}},
      {"timeout -k 5 10 make", {call("make", {})}},
      {"env -C /tmp --unset A B=1 -i make", {call("make", {})}},
      {"-x=1 y", {call("-x=1", {"y"})}},
      // Bytes that are not UTF-8 read as U+FFFD, beside plain runs and a braced variable.
      {"echo a\xff\xfe" "b \u00fc${X}", {call("echo", {"a\uFFFD\uFFFDb", "\u00fc${X}"})}},
      {"a\u3000b\r\nc;d|e&f(g)h", {call("a", {"b"}), call("c", {}), call("d", {}), call("e", {}), call("f", {}),
                                   call("g", {}), call("h", {})}},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapped_commands(c.text), c.calls) << c.text;
}

TEST(PythonName, Forms) {
  for (const char* yes : {"python3.12", "py", "python", "python3"}) EXPECT_TRUE(python_name(yes)) << yes;
  for (const char* no : {"pypy", "python-config", "", "pythonw", "ipython", "Python"}) EXPECT_FALSE(python_name(no)) << no;
}

TEST(OutsidePathWord, Forms) {
  for (const char* yes : {"C:", "d:/x", "x/../y", "..", "a\\..\\b", "KEY=$HOME/x", "\\\\server\\share", "/etc",
                          "~", "~/x", "--file=/etc/hosts", "$homework", "${HOME}/x", "$env:USERPROFILE\\x",
                          "%UserProfile%\\x", "a/..", "\\x"})
    EXPECT_TRUE(outside_path_word(yes)) << yes;
  for (const char* no : {"1:2", "...", "", "KEY=", "src/app", "./x", "x..y", "a/..b", ":x", "-r", "é:"})
    EXPECT_FALSE(outside_path_word(no)) << no;
}

}  // namespace
}  // namespace quor_remote
