// Text that a sh command line hands on: which here-documents, here-strings and
// comments a shell runs, which go to programs or into files, and what echo and
// printf print.
#include "quor_remote/handed.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/mode.hpp"

namespace quor_remote::handed {
namespace {

// The prepared text and each item of the lists, in brackets.
std::string shown(std::string_view text) {
  auto p = prepare(text);
  std::string out = "text[" + p.text + "]";
  for (const auto& t : p.to_programs) out += " program[" + t + "]";
  for (const auto& [file, t] : p.written) out += " " + file + "[" + t + "]";
  for (const auto& t : p.data) out += " data[" + t + "]";
  for (const auto& t : p.run) out += " run[" + t + "]";
  return out;
}

struct Case {
  std::string_view text;
  std::string_view want;
};

void expect_prepared(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.want) << c.text;
}

TEST(HandedPrepare, Comments) {
  expect_prepared({
      {"ls # rm -rf x", "text[ls ] data[# rm -rf x]"},
      {"# rm -rf x\nls", "text[\nls] data[# rm -rf x]"},
      {"ls; #c1\nrm y #c2", "text[ls; \nrm y ] data[#c1] data[#c2]"},
      // "#" inside a word, in quotes, and in parameter expansions starts no comment.
      {"echo a#b", "text[echo a#b]"},
      {"echo '#x' \"#y\" ${#v} $# \\#z", "text[echo '#x' \"#y\" ${#v} $# \\#z]"},
      {"echo $(ls #x\n)", "text[echo $(ls \n)] data[#x]"},
      {"(#x\nls)", "text[(\nls)] data[#x]"},
      {"ls", "text[ls]"},
  });
}

TEST(HandedPrepare, HereDocumentsByTheirReader) {
  expect_prepared({
      // Into a file: data, and the file's text.
      {"cat > run.sh <<EOF\nrm -rf x\nEOF\nsh run.sh",
       "text[cat > run.sh <<EOF\nsh run.sh] run.sh[rm -rf x\n] data[rm -rf x\n]"},
      {"cat <<EOF > run.sh\nrm\nEOF", "text[cat <<EOF > run.sh\n] run.sh[rm\n] data[rm\n]"},
      {"tee a -a b <<EOF\nrm\nEOF", "text[tee a -a b <<EOF\n] a[rm\n] b[rm\n] data[rm\n]"},
      {"cat <<EOF\nrm\nEOF", "text[cat <<EOF\n] data[rm\n]"},
      // cat hands its input on: the script's cat reads it as data too.
      {"sh -c 'cat' <<EOF\nrm\nEOF", "text[sh -c 'cat' <<EOF\n] data[rm\n]"},
      // A shell reads it: it stays where it stands, as commands.
      {"bash <<EOF\nrm -rf x\nEOF\nls", "text[bash <<EOF\nrm -rf x\nls]"},
      {"sh -s <<EOF\nrm\nEOF", "text[sh -s <<EOF\nrm\n]"},
      {"cat <<EOF | sh\nrm\nEOF", "text[cat <<EOF | sh\nrm\n]"},
      {"cat <<EOF | sort | bash -s\nrm\nEOF", "text[cat <<EOF | sort | bash -s\nrm\n]"},
      {"cat <<EOF | python3 | sh\nrm\nEOF", "text[cat <<EOF | python3 | sh\nrm\n]"},
      {"at now <<EOF\nrm\nEOF", "text[at now <<EOF\nrm\n]"},
      // The pipeline goes on after the body when its line ends in a pipe.
      {"cat <<EOF |\nrm -rf x\nEOF\nsh", "text[cat <<EOF |\nrm -rf x\nsh]"},
      {"cat <<EOF | # c\nrm\nEOF\n\nsort |& bash", "text[cat <<EOF | \nrm\n\nsort |& bash] data[# c]"},
      {"cat <<EOF |\nrm\nEOF\ngrep x\nsh", "text[cat <<EOF |\ngrep x\nsh] data[rm\n]"},
      // A program that may run it.
      {"python3 - <<EOF\nimport os\nEOF", "text[python3 - <<EOF\n] program[import os\n]"},
      {"ssh host <<EOF\nrm\nEOF", "text[ssh host <<EOF\n] program[rm\n]"},
      {"cat <<EOF | python3\nrm\nEOF", "text[cat <<EOF | python3\n] program[rm\n]"},
      {"cat <<EOF | awk '{ system($0) }'\nrm\nEOF", "text[cat <<EOF | awk '{ system($0) }'\n] program[rm\n]"},
      {"awk -f - <<EOF\nBEGIN { system(\"rm\") }\nEOF", "text[awk -f - <<EOF\n] program[BEGIN { system(\"rm\") }\n]"},
      {"cat <<EOF | sort | ssh host\nrm\nEOF", "text[cat <<EOF | sort | ssh host\n] program[rm\n]"},
      // Lines that only data readers see, or that a count stands for, run nowhere.
      {"cat <<EOF | grep x | sort\nrm\nEOF", "text[cat <<EOF | grep x | sort\n] data[rm\n]"},
      {"wc -l <<EOF | python3\nrm\nEOF", "text[wc -l <<EOF | python3\n] data[rm\n]"},
      {"cat <<EOF | xargs rm\nx\nEOF", "text[cat <<EOF | xargs rm\n] data[x\n]"},
  });
}

TEST(HandedPrepare, HereDocumentDelimiters) {
  expect_prepared({
      // Quoted delimiters keep the body as written; otherwise its substitutions run.
      {"cat <<EOF\n$(rm -rf x) `kill 1`\nEOF", "text[cat <<EOF\n] data[ \n] run[rm -rf x] run[kill 1]"},
      {"cat <<'EOF'\n$(rm -rf x)\nEOF", "text[cat <<'EOF'\n] data[$(rm -rf x)\n]"},
      {"cat <<\"EOF\"\n$(rm)\nEOF", "text[cat <<\"EOF\"\n] data[$(rm)\n]"},
      {"cat <<\\EOF\n$(rm)\nEOF", "text[cat <<\\EOF\n] data[$(rm)\n]"},
      {"cat <<E'O'F\n$(rm)\nEOF", "text[cat <<E'O'F\n] data[$(rm)\n]"},
      {"cat <<EOF\n$(echo ')' ; rm)\nEOF", "text[cat <<EOF\n] data[\n] run[echo ')' ; rm]"},
      // <<- strips the tabs before the delimiter.
      {"cat <<-EOF\n\trm\n\tEOF\nls", "text[cat <<-EOF\nls] data[\trm\n]"},
      {"cat << EOF\nrm\nEOF", "text[cat << EOF\n] data[rm\n]"},
      // A line that only begins with the delimiter does not end the body.
      {"cat <<EOF\nEOFX\nEOF\nls", "text[cat <<EOF\nls] data[EOFX\n]"},
      // Without its delimiter line the body runs to the end.
      {"cat <<EOF\nrm -rf x", "text[cat <<EOF\n] data[rm -rf x]"},
      {"bash <<EOF\nrm -rf x", "text[bash <<EOF\nrm -rf x]"},
      {"cat <<EOF", "text[cat <<EOF]"},
      // Two bodies follow one line, in order.
      {"cat <<A; bash <<B\nx\nA\ny\nB\nls", "text[cat <<A; bash <<B\ny\nls] data[x\n]"},
  });
}

TEST(HandedPrepare, HereStrings) {
  expect_prepared({
      {"cat <<< 'rm -rf x'", "text[cat <<< ''] data[rm -rf x]"},
      {"bash <<< 'rm -rf x'", "text[bash <<< 'rm -rf x']"},
      {"python3 <<<\"import os\"", "text[python3 <<<''] program[import os]"},
      {"cat <<< \"$(rm -rf x)\"", "text[cat <<< ''] data[] run[rm -rf x]"},
      {"cat <<< '$(rm)'", "text[cat <<< ''] data[$(rm)]"},
      {"cat <<< $'rm\\x20-rf'", "text[cat <<< ''] data[rm -rf]"},
      {"cat <<< a\\ b; ls", "text[cat <<< ''; ls] data[a b]"},
      {"cat <<< x | sh", "text[cat <<< x | sh]"},
      {"cat <<< x && ls", "text[cat <<< '' && ls] data[x]"},
  });
}

// "<<" that is no here-document: shifts in arithmetic.
TEST(HandedPrepare, ArithmeticShifts) {
  expect_prepared({
      {"echo $((1<<2)) # c", "text[echo $((1<<2)) ] data[# c]"},
      {"((x<<=1)) # c", "text[((x<<=1)) ] data[# c]"},
      {"echo \"$((1<<2))\" <<EOF\nrm\nEOF", "text[echo \"$((1<<2))\" <<EOF\n] data[rm\n]"},
      {"echo $((1<<2))", "text[echo $((1<<2))]"},
  });
}

// Text fed to a compound command goes to the commands of its body, which may run it.
TEST(HandedPrepare, HereDocumentIntoACompound) {
  expect_prepared({
      {"while read -r l; do eval \"$l\"; done <<EOF\nrm -rf x\nEOF",
       "text[while read -r l; do eval \"$l\"; done <<EOF\n] program[rm -rf x\n]"},
      {"{ read l; eval \"$l\"; } <<EOF\nrm\nEOF", "text[{ read l; eval \"$l\"; } <<EOF\n] program[rm\n]"},
      {"if true; then sh; fi <<EOF\nrm\nEOF", "text[if true; then sh; fi <<EOF\n] program[rm\n]"},
      {"(read l; eval \"$l\") <<EOF\nrm\nEOF", "text[(read l; eval \"$l\") <<EOF\n] program[rm\n]"},
      // No command at all reads it.
      {"<<EOF\nrm\nEOF", "text[<<EOF\n] data[rm\n]"},
  });
}

// Text that already holds the private marks is taken as it stands, never misread.
TEST(HandedPrepare, TextWithTheMarks) {
  std::string text = "cat <<EOF \uE001" "0\uE001\n# x\nEOF";
  auto p = prepare(text);
  EXPECT_EQ(p.text, text);
  EXPECT_TRUE(p.data.empty());
}

TEST(HandedSubstitution, End) {
  struct End {
    std::string_view text;
    std::size_t open;
    std::size_t want;
  };
  for (const auto& c : std::vector<End>{
           {"$(a) b", 1, 4},
           {"$(a (b) c) d", 1, 10},
           {"$(echo ')') x", 1, 11},
           {"$(echo \")\") x", 1, 11},
           {"$(echo \\)) x", 1, 10},
           {"$(a $(b)) c", 1, 9},
           {"$(a", 1, 3},
           {"x $(a) y", 3, 6},
       })
    EXPECT_EQ(substitution_end(c.text, c.open), c.want) << c.text;
}

// A command from its words, as the sh reader records it.
danger::Cmd command(std::string_view text) {
  danger::Cmd cmd;
  auto words = split_simple(text, Shell::Sh);
  if (!words || words->empty()) {
    ADD_FAILURE() << "no plain command: " << text;
    return cmd;
  }
  cmd.name = danger::program_name(words->front());
  cmd.args.assign(words->begin() + 1, words->end());
  return cmd;
}

struct Judged {
  std::string_view text;
  bool want;
};

TEST(HandedCommands, RunsInput) {
  for (const auto& c : std::vector<Judged>{
           {"sh", true},
           {"bash -s", true},
           {"bash -s a b", true},
           {"zsh -", true},
           {"bash -x", true},
           {"bash -o pipefail", true},
           {"bash --norc --rcfile x", true},
           {"bash --", true},
           {"bash /dev/stdin", true},
           {"bash -e /proc/self/fd/0", true},
           {"bash /dev/fd/0", true},
           {"source /dev/stdin", true},
           {". /dev/stdin", true},
           {"at now", true},
           {"batch", true},
           {"at -f job now", false},
           {"bash -c ls", false},
           {"bash -lc ls", false},
           {"bash run.sh", false},
           {"bash -- run.sh", false},
           {"bash -o pipefail run.sh", false},
           // A lone "-" ends the options: a file after it is the script.
           {"bash - run.sh", false},
           {"source run.sh", false},
           {"source", false},
           {"cat", false},
           {"python3 -", false},
       })
    EXPECT_EQ(runs_input(command(c.text)), c.want) << c.text;
}

TEST(HandedCommands, RunsScript) {
  for (const auto& c : std::vector<Judged>{
           {"sh run.sh", true},
           {"bash ./run.sh", true},
           {"bash -ex run.sh arg", true},
           {"bash -o errexit -- run.sh", true},
           {"bash - run.sh", true},
           {". run.sh", true},
           {"source ./run.sh", true},
           {"./run.sh", true},
           {"./run.sh x", true},
           {"bash -c run.sh", false},
           {"bash -s run.sh", false},
           {"bash other.sh", false},
           {"cat run.sh", false},
           {"bash", false},
           {"source other.sh", false},
       })
    EXPECT_EQ(runs_script(command(c.text), "run.sh"), c.want) << c.text;
  EXPECT_TRUE(runs_script(command("sh run.sh"), "./run.sh"));
  EXPECT_FALSE(runs_script(command("sh ./"), "./"));
  // The file written as deploy, run as ./deploy.
  EXPECT_TRUE(runs_script(command("./deploy"), "deploy"));
  EXPECT_TRUE(runs_script(command("./deploy"), "./deploy"));
  EXPECT_TRUE(runs_script(command("bin/deploy"), "bin/deploy"));
  EXPECT_FALSE(runs_script(command("./deploy"), "other"));
}

TEST(HandedCommands, ReadsData) {
  for (const auto& c : std::vector<Judged>{
           {"cat", true},
           {"sort -u", true},
           {"tee out", true},
           {"jq .", true},
           {"git commit -F -", true},
           {"read -r l", true},
           {"make -f Makefile", true},
           {"make -f -", false},
           {"make --file=-", false},
           {"awk -f - x", false},
           {"gawk --file=/dev/stdin", false},
           {"sed -n -f /dev/stdin x", false},
           {"awk -f prog.awk", true},
           {"awk '{print}'", true},
           {"awk '{system($0)}'", false},
           {"gawk -F: '{print|\"sh\"}'", false},
           {"sed -e p", true},
           {"gmake --file -", false},
           {"sh", false},
           {"python3", false},
           {"ssh host", false},
       })
    EXPECT_EQ(reads_data(command(c.text)), c.want) << c.text;
}

TEST(HandedCommands, Printed) {
  struct Print {
    std::string_view text;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Print>{
           {"echo rm -rf x", {"rm -rf x"}},
           {"echo -n rm", {"rm"}},
           {"echo -neE rm", {"rm"}},
           {"echo -x rm", {"-x rm"}},
           {"echo -- rm", {"-- rm"}},
           {"echo", {""}},
           {"echo 'rm\\x20-rf'", {"rm\\x20-rf", "rm -rf"}},
           {"echo -e 'rm\\tx'", {"rm\\tx", "rm\tx"}},
           {"printf 'rm -rf %s\\n' x", {"rm -rf x\n"}},
           {"printf '%s %s;' rm x kill 1", {"rm x;kill 1;"}},
           {"printf '%s\\n' rm ls", {"rm\nls\n"}},
           {"printf '%5.2s|%%|%-3d' a 1", {"a|%|1"}},
           {"printf 'rm\\x20x'", {"rm x"}},
           {"printf '%b' 'rm\\x20x'", {"rm x"}},
           {"printf -- '%s' rm", {"rm"}},
           {"printf 'no conversion' extra", {"no conversion"}},
           {"printf '%s %s' rm", {"rm "}},
           {"printf", {""}},
           {"printf -v var '%s' rm", {}},
           {"printf -vvar rm", {}},
           {"printf -- '-v;rm -rf x'", {"-v;rm -rf x"}},
           {"ls rm", {}},
           {"cat x", {}},
       })
    EXPECT_EQ(printed(command(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace quor_remote::handed
