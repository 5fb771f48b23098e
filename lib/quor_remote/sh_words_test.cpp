#include "quor_remote/sh_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_remote/danger.hpp"

namespace quor_remote {
namespace {

// The commands of the reading, each as its name and words joined by single spaces.
std::vector<std::string> commands(const std::string& text) {
  danger::Parsed p;
  danger::parse(text, 0, p);
  std::vector<std::string> out;
  for (const auto& c : p.cmds) {
    std::string line = c.name;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

struct Case {
  std::string text;
  std::string last;  // the last command read
};

// Each text's last command is what sh runs there: the pieces it joins are known.
TEST(ShWords, WordsComputedFromPiecesInTheText) {
  for (const auto& c : std::vector<Case>{
           {"c=k; c+=ill; $c 5", "kill 5"},
           {"c=abc; ${c/abc/kill} 5", "kill 5"},
           {"c=xkillx; ${c//x/} 5", "kill 5"},
           {"c=/bin/kill.sh; ${c%.sh} 5", "kill 5"},
           {"c=xxkill; ${c#xx} 5", "kill 5"},
           {"c=pkillall; ${c:1:4} 5", "kill 5"},
           {"c=KILL; ${c,,} 5", "kill 5"},
           {"c='kill -9'; $c 5", "kill -9 5"},
           {"c='kill -9'; \"$c\" 5", "kill -9 5"},
           {"c=kill && $c 5", "kill 5"},
           {"printf -v c '%sll' ki; $c 5", "kill 5"},
           {"printf -vc kill; $c 5", "kill 5"},
           {"read -r c p <<< 'kill 5'; $c $p", "kill 5"},
           {"read c <<< \"kill  5 \"; $c", "kill 5"},
           {"a=(kill 5); \"${a[@]}\"", "kill 5"},
           {"a=(ls); a+=(kill); ${a[1]} 5", "kill 5"},
           {"k`:`ill 5", "kill 5"},
           {"k$(true)ill 5", "kill 5"},
           {"$(echo kill) 5", "kill 5"},
           {"`printf '%s' kill` 5", "kill 5"},
           {"c=$(echo ki); ${c}ll 5", "kill 5"},
           {"c=kill; sh -c \"$c 5\"", "kill 5"},
           {"c=kill; if true; then $c 5; fi", "kill 5"},
           {"x=1; echo $x", "echo 1"},
           {"x='a b'; touch \"$x\"", "touch a b"},
           {"x='*.txt'; ls $x", "ls *.txt"},
           // A value the text does not fix stays as written.
           {"c=ls; if true; then c=kill; fi; $c 5", "$c 5"},
           {"c=ls; true && c=kill; $c 5", "$c 5"},
           {"c=ls; echo kill | read c; $c 5", "$c 5"},
           {"c=ls; read c; $c 5", "$c 5"},
           {"c=ls; f() { c=kill; }; f; $c 5", "$c 5"},
           {"for c in ls kill; do $c 5; done", "$c 5"},
           {"c=ls; eval c=kill; $c 5", "$c 5"},
           {"c=ls; (c=kill); $c 5", "$c 5"},
           {"c=$(cat f); $c 5", "$c 5"},
           {"c+=ill; $c 5", "$c 5"},
           {"$1 5", "$1 5"},
           {"c=ls; while true; do $c 5; c=kill; done", "$c 5"},
           {"c=ls; declare c=kill; $c 5", "$c 5"},
           {"c=ls; ((c=1)); $c 5", "$c 5"},
       }) {
    auto got = commands(c.text);
    ASSERT_FALSE(got.empty()) << c.text;
    EXPECT_EQ(got.back(), c.last) << c.text << " -> " << sh_words::computed(c.text);
  }
}

// A text with no expansion is itself; one whose values would grow without bound is
// kept as written.
TEST(ShWords, TextsKeptAsWritten) {
  EXPECT_EQ(sh_words::computed("cat > notes.txt <<EOF\n$HOME\nEOF"), "cat > notes.txt <<EOF\n$HOME\nEOF");
  EXPECT_EQ(sh_words::computed("ls -la # $x"), "ls -la # $x");
  std::string doubling = "c=kill";
  for (int i = 0; i < 30; ++i) doubling += "; c=$c$c";
  doubling += "; $c 5";
  auto got = commands(doubling);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "$c 5");
}

}  // namespace
}  // namespace quor_remote
