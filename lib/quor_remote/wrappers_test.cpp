// The wrapper programs as each reads its own words: where the program it runs
// stands, the script it hands to a shell, and what the launchers start.
#include "quor_remote/wrappers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/mode.hpp"

namespace quor_remote::wrappers {
namespace {

// Words split at spaces; a pair of single quotes keeps its spaces in one word.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool started = false;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') {
      quoted = !quoted;
      started = true;
    } else if (c == ' ' && !quoted) {
      if (started) out.push_back(word);
      word.clear();
      started = false;
    } else {
      word += c;
      started = true;
    }
  }
  if (started) out.push_back(word);
  return out;
}

// What reading goes on with after the first word: "-" when it is no wrapper (or this
// use of it runs nothing of its own words), "sh: SCRIPT" for a script handed to a
// shell ("fed" when its commands get arguments at run time), "(end)" when no word is
// left, else the word where reading goes on.
std::string after(std::string_view text, bool light = false) {
  auto w = words(text);
  auto skip_to = skip(w.front(), w, 0, light);
  if (!skip_to) return "-";
  if (skip_to->script) return "sh: " + *skip_to->script + (skip_to->fed ? " fed" : "");
  if (skip_to->next >= w.size()) return "(end)";
  return w[skip_to->next];
}

struct Case {
  std::string_view text;
  std::string_view want;
};

void expect_after(const std::vector<Case>& cases, bool light = false) {
  for (const auto& c : cases) EXPECT_EQ(after(c.text, light), c.want) << c.text;
}

// Each option that takes a value, in each spelling (next word, glued, in a cluster,
// long, abbreviated, with "="): the value is never taken for the program.
TEST(WrapperSkip, OptionValuesAreNeverThePrograms) {
  expect_after({
      {"timeout -s KILL 5 rm -rf x", "rm"},
      {"timeout -sKILL 5 rm", "rm"},
      {"timeout -vs KILL 5 rm", "rm"},
      {"timeout --signal KILL 5 rm", "rm"},
      {"timeout --signal=KILL 5 rm", "rm"},
      {"timeout --sig KILL 5 rm", "rm"},
      {"timeout -k 1 --preserve-status 5s rm", "rm"},
      {"timeout --kill-after=1 --foreground 5 rm", "rm"},
      {"timeout -- 5 rm", "rm"},
      {"nice -n 5 rm", "rm"},
      {"nice -n5 rm", "rm"},
      {"nice -5 rm", "rm"},
      {"nice --adjustment 5 rm", "rm"},
      {"nice --adj 5 rm", "rm"},
      {"nice --adjustment=5 rm", "rm"},
      {"env -u HOME rm", "rm"},
      {"env -iu HOME A=1 rm", "rm"},
      {"env -C /tmp rm", "rm"},
      {"env --chdir /tmp rm", "rm"},
      {"env --ch /tmp rm", "rm"},
      {"env --unset=HOME rm", "rm"},
      {"env - A=1 B=2 rm", "rm"},
      {"env -P /bin rm", "rm"},
      {"env -- A=1 rm", "A=1"},
      {"sudo -u root rm", "rm"},
      {"sudo -uroot rm", "rm"},
      {"sudo -nu root rm", "rm"},
      {"sudo -EHu root -g wheel rm", "rm"},
      {"sudo --user root rm", "rm"},
      {"sudo --us root rm", "rm"},
      {"sudo --user=root -D /tmp rm", "rm"},
      {"sudo -C 3 -T 10 -p pw -- rm", "rm"},
      {"doas -u root rm", "rm"},
      {"doas -nu root rm", "rm"},
      {"doas -C /etc/doas.conf rm", "rm"},
      {"stdbuf -o L -eL rm", "rm"},
      {"stdbuf --output L --error=0 rm", "rm"},
      {"ionice -c 3 -n7 rm", "rm"},
      {"ionice -tc 3 rm", "rm"},
      {"ionice --class idle rm", "rm"},
      {"chrt -f 99 rm", "rm"},
      {"chrt --rr 10 rm", "rm"},
      {"chrt -T 100 -D 200 --deadline 0 rm", "rm"},
      {"time -f %e -o log rm", "rm"},
      {"time -ao log rm", "rm"},
      {"time --output log rm", "rm"},
      {"time -p rm", "rm"},
      {"exec -a name rm", "rm"},
      {"exec -cl rm", "rm"},
      {"caffeinate -t 60 -w 12 rm", "rm"},
      {"xargs -n 1 rm", "rm"},
      {"xargs -0n 1 rm", "rm"},
      {"xargs -I {} rm {}", "rm"},
      {"xargs -I{} rm {}", "rm"},
      {"xargs -i rm {}", "rm"},
      {"xargs -l1 rm", "rm"},
      {"xargs -L 1 -P 4 -s 100 -d , -E END -a list rm", "rm"},
      {"xargs --max-args 1 --max-procs=4 --arg-file list rm", "rm"},
      {"xargs --replace rm {}", "rm"},
      {"xargs --max-lines rm", "rm"},
      {"xargs --process-slot-var N rm", "rm"},
      // BSD xargs (macOS) reads -J, -R and -S with a value.
      {"xargs -J % rm % dest", "rm"},
      {"xargs -I % -R 2 rm %", "rm"},
      {"xargs -I % -S 512 rm %", "rm"},
      {"strace -o log -e trace=all -s 80 rm", "rm"},
      {"strace -fo log rm", "rm"},
      {"strace --output log rm", "rm"},
      {"ltrace -o log -e malloc rm", "rm"},
      {"fakeroot -i state -s state rm", "rm"},
      {"fakeroot --faked /bin/faked rm", "rm"},
      {"setsid -w rm", "rm"},
      {"setsid --fork --wait rm", "rm"},
      {"unshare -r -R /srv -w /tmp rm", "rm"},
      {"unshare --map-user 0 --wd /tmp rm", "rm"},
      {"unshare --mount=/run/ns --fork rm", "rm"},
      {"nsenter -t 1 -m -u rm", "rm"},
      {"nsenter -m/proc/1/ns/mnt rm", "rm"},
      {"nsenter --target 1 --mount rm", "rm"},
      {"setpriv --reuid 1000 --regid=1000 --clear-groups rm", "rm"},
      {"firejail --net=none --private rm", "rm"},
      {"valgrind --tool=memcheck -q rm", "rm"},
      {"bwrap --bind / / --ro-bind /usr /usr --dev /dev --overlay a b c --setenv A 1 rm", "rm"},
      {"systemd-run --user -p MemoryMax=1G --unit job rm", "rm"},
      {"systemd-run --scope --property=CPUQuota=10% rm", "rm"},
      {"systemd-inhibit --what sleep --why build rm", "rm"},
      {"dbus-run-session --config-file /x.conf -- rm", "rm"},
      {"dbus-run-session --dbus-daemon=/bin/d rm", "rm"},
      {"xvfb-run -a -s '-screen 0 1x1x8' rm", "rm"},
      {"xvfb-run --server-args '-screen 0' rm", "rm"},
      {"ssh-agent -t 60 rm", "rm"},
      {"pkexec --user root rm", "rm"},
      {"busybox rm", "rm"},
      {"nohup rm", "rm"},
      {"command -p rm", "rm"},
      {"builtin rm", "rm"},
      {"unbuffer rm", "rm"},
      {"entr -r rm", "rm"},
      {"arch -x86_64 rm", "rm"},
      {"arch -arch arm64 -e A=1 -d B rm", "rm"},
      {"sandbox-exec -p '(version 1)' rm", "rm"},
      {"sandbox-exec -f p.sb -D A=1 rm", "rm"},
      {"gosu app rm", "rm"},
      {"su-exec app:app rm", "rm"},
      {"tini -s -e 143 -- rm", "rm"},
      {"dumb-init -c --rewrite 15:9 rm", "rm"},
      {"torsocks -P 9050 -i rm", "rm"},
      {"torsocks --address 127.0.0.1 rm", "rm"},
      {"proxychains4 -q -f conf rm", "rm"},
      {"numactl -N 0 --membind 0 rm", "rm"},
      {"numactl --interleave=all -l rm", "rm"},
      {"sem -j 2 --id x rm", "rm"},
      {"direnv exec . rm", "rm"},
      {"launchctl asuser 501 rm", "rm"},
      {"launchctl bsexec 1 rm", "rm"},
  });
}

// The operands that stand before the program: a duration, a lock file, a new root,
// a group, a CPU mask.
TEST(WrapperSkip, OperandsBeforeTheProgram) {
  expect_after({
      {"timeout 5 rm", "rm"},
      {"timeout 5", "(end)"},
      {"flock /tmp/lock rm", "rm"},
      {"flock -w 5 -E 3 /tmp/lock rm", "rm"},
      {"flock --timeout 5 --conflict-exit-code 3 /tmp/lock rm", "rm"},
      {"flock --co 3 /tmp/lock rm", "rm"},
      {"flock -n 9", "(end)"},
      {"chroot /srv rm", "rm"},
      {"chroot --userspec=1:1 --groups 1 /srv rm", "rm"},
      {"chroot /srv", "(end)"},
      {"sg wheel rm", "sh: rm"},
      {"taskset 3 rm", "rm"},
      {"taskset 0x3 rm", "rm"},
      {"taskset -c 0-3 rm", "rm"},
      {"taskset --cpu-list 0,2 rm", "rm"},
      // The mask is the first operand, whatever its spelling: taskset reads it in
      // hexadecimal without "0x" too.
      {"taskset ff rm", "rm"},
      {"taskset -a deadbeef rm", "rm"},
      {"taskset -p 1234", "(end)"},
      {"taskset -cp 0-3 1234", "(end)"},
      {"taskset --pid 3 1234", "(end)"},
  });
}

// Wrappers that hand a script to a shell, in each of their spellings.
TEST(WrapperSkip, ScriptsHandedToAShell) {
  expect_after({
      {"flock /tmp/lock -c 'rm -rf x'", "sh: rm -rf x"},
      {"flock -x /tmp/lock --command 'rm -rf x'", "sh: rm -rf x"},
      {"flock /tmp/lock -c", "(end)"},
      {"su -c 'rm -rf x' root", "sh: rm -rf x"},
      {"su root -c 'rm -rf x'", "sh: rm -rf x"},
      {"su - root -c 'rm -rf x'", "sh: rm -rf x"},
      {"su -l -s /bin/bash root -c 'rm -rf x'", "sh: rm -rf x"},
      {"su -lc 'rm -rf x'", "sh: rm -rf x"},
      {"su '-crm -rf x'", "sh: rm -rf x"},
      {"su --command='rm -rf x'", "sh: rm -rf x"},
      {"su --command 'rm -rf x'", "sh: rm -rf x"},
      {"su --comm 'rm -rf x'", "sh: rm -rf x"},
      {"su --session-command='rm -rf x' root", "sh: rm -rf x"},
      // The words after the user go to the user's shell, which reads a -c there.
      {"su -- root -c 'rm -rf x'", "sh: rm -rf x"},
      {"su root -- -c 'rm -rf x'", "sh: rm -rf x"},
      {"su root", "-"},
      {"su -- root", "-"},
      {"su -- root ls", "-"},
      {"su -s /bin/sh root", "-"},
      {"runuser -u app -- rm -rf x", "rm"},
      {"runuser -u app rm -rf x", "rm"},
      {"runuser -u app -- rm -c x", "rm"},
      {"runuser -l app -c 'rm -rf x'", "sh: rm -rf x"},
      {"runuser -g grp -u app rm", "rm"},
      {"script -c 'rm -rf x' log", "sh: rm -rf x"},
      {"script -q -c 'rm -rf x' /dev/null", "sh: rm -rf x"},
      {"script --command='rm -rf x'", "sh: rm -rf x"},
      {"script -qc 'rm -rf x' /dev/null", "sh: rm -rf x"},
      // BSD script (macOS) runs the words after its file.
      {"script -q /dev/null rm -rf x", "rm"},
      {"script -q -t 0 log rm", "rm"},
      {"script log", "(end)"},
      {"watch 'rm -rf x'", "sh: rm -rf x"},
      {"watch -n 5 rm -rf x", "sh: rm -rf x"},
      {"watch -n5 -d rm -rf x", "sh: rm -rf x"},
      {"watch --interval 5 rm -rf x", "sh: rm -rf x"},
      {"watch -x rm -rf x", "rm"},
      {"watch --exec rm -rf x", "rm"},
      {"watch -tx rm -rf x", "rm"},
      {"sg wheel -c 'rm -rf x'", "sh: rm -rf x"},
      {"sg - wheel 'rm -rf x'", "sh: rm -rf x"},
      {"sg wheel rm -rf x", "sh: rm -rf x"},
      {"sudo -s rm -rf x", "sh: rm -rf x"},
      {"sudo -i rm -rf x", "sh: rm -rf x"},
      {"sudo -iu root rm -rf x", "sh: rm -rf x"},
      {"sudo --login rm -rf x", "sh: rm -rf x"},
      {"sudo -u root -s", "(end)"},
      {"entr -s 'rm -rf x'", "sh: rm -rf x"},
  });
}

// A wrapper with nothing after its options runs nothing; a word that is no wrapper,
// or a wrapper of the full reader only, is the program itself.
TEST(WrapperSkip, EndsAndOtherPrograms) {
  expect_after({
      {"nohup", "(end)"},
      {"env", "(end)"},
      {"env A=1", "(end)"},
      {"timeout", "(end)"},
      {"sudo -u", "(end)"},
      {"nice -n", "(end)"},
      {"xargs", "(end)"},
      // command -v only looks the name up.
      {"command -v shutdown", "(end)"},
      {"command -pV reboot", "(end)"},
      {"builtin command -v reboot", "command"},
      {"command -- -v", "-v"},
      {"rm -rf x", "-"},
      {"sh -c x", "-"},
      {"find . -exec rm {} ;", "-"},
      // Only some subcommands run a command.
      {"direnv allow .", "-"},
      {"launchctl unload x.plist", "-"},
      {"launchctl", "-"},
      {"nice '' rm", ""},
  });
  // The light reader keeps the programs that other rules judge by name.
  expect_after(
      {
          {"sudo -u root rm", "-"},
          {"doas rm", "-"},
          {"su -c rm", "-"},
          {"pkexec rm", "-"},
          {"xargs -n 1 rm", "-"},
          {"parallel rm ::: a", "-"},
          {"sg wheel rm", "-"},
          {"runuser -u app rm", "-"},
          {"nohup rm", "rm"},
          {"timeout -s KILL 5 rm", "rm"},
          {"flock /tmp/lock -c 'rm -rf x'", "sh: rm -rf x"},
      },
      true);
}

// The wrapper word may stand anywhere in the words: reading starts after it.
TEST(WrapperSkip, ReadsFromTheWrapperPosition) {
  auto w = words("A=1 nice -n 5 timeout -s KILL 5 rm -rf x");
  auto nice = skip("nice", w, 1);
  ASSERT_TRUE(nice);
  EXPECT_EQ(w[nice->next], "timeout");
  auto timeout = skip("timeout", w, nice->next);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(w[timeout->next], "rm");
  EXPECT_FALSE(timeout->script);
}

// The sh reader records the program that runs (rm -rf x), through wrappers and the
// scripts they hand to a shell.
TEST(WrapperSkip, TheReaderRecordsTheWrappedProgram) {
  for (const auto& c : std::vector<Case>{
           {"taskset ff rm -rf x", "rm"},
           {"arch -x86_64 rm -rf x", "rm"},
           {"launchctl asuser 501 rm -rf x", "rm"},
           {"direnv exec . rm -rf x", "rm"},
           {"xargs -J % rm -rf %", "rm"},
           {"script -q /dev/null rm -rf x", "rm"},
           {"su -- root -c 'rm -rf x'", "rm"},
           {"sudo -u root nice -n 5 timeout -s KILL 5 rm -rf x", "rm"},
           {"flock /tmp/lock -c 'nohup rm -rf x'", "rm"},
           {"parallel 'rm -rf' ::: x", "rm"},
           {"git filter-branch --tree-filter 'rm -rf x' HEAD", "rm"},
           {"git difftool -x 'rm -rf x'", "rm"},
       }) {
    auto reading = parsed(c.text, Shell::Sh);
    EXPECT_TRUE(std::any_of(reading.cmds.begin(), reading.cmds.end(),
                            [&c](const danger::Cmd& cmd) { return cmd.name == c.want && !cmd.args.empty() && cmd.args[0] == "-rf"; }))
        << c.text;
  }
  // Uses that run no command record none but their own program at most.
  for (std::string_view text : {"command -v shutdown", "taskset -p 3 1234", "script log", "su -c ''"}) {
    const std::string own(text.substr(0, text.find(' ')));
    for (const auto& cmd : parsed(text, Shell::Sh).cmds) EXPECT_EQ(cmd.name, own) << text;
  }
}

TEST(WrapperNames, WrappersAndFeeders) {
  struct Name {
    std::string_view name;
    bool wrapper, light, feeds;
  };
  for (const auto& n : std::vector<Name>{
           {"nohup", true, true, false},
           {"timeout", true, true, false},
           {"env", true, true, false},
           {"sudo", true, false, false},
           {"su", true, false, false},
           {"xargs", true, false, true},
           {"parallel", true, false, true},
           {"rm", false, false, false},
           {"find", false, false, false},
           {"", false, false, false},
           {"NOHUP", false, false, false},
       }) {
    EXPECT_EQ(is_wrapper(n.name), n.wrapper) << n.name;
    EXPECT_EQ(is_wrapper(n.name, true), n.light) << n.name;
    EXPECT_EQ(feeds_arguments(n.name), n.feeds) << n.name;
  }
}

TEST(WrapperLongOption, AbbreviationsAsGetoptReadsThem) {
  const std::vector<std::string_view> longs = {"--recursive", "--no-preserve-root", "--preserve-root", "--force",
                                               "--format", "--one-file-system"};
  for (const auto& c : std::vector<Case>{
           {"--rec", "--recursive"},
           {"--recursive", "--recursive"},
           {"--no-pres=x", "--no-preserve-root=x"},
           {"--p", "--preserve-root"},
           {"--fo", "--fo"},  // --force or --format: getopt refuses it
           {"--for", "--for"},
           {"--forc", "--force"},
           {"--o=1", "--one-file-system=1"},
           {"--unknown", "--unknown"},
           {"--", "--"},
           {"-r", "-r"},
           {"rec", "rec"},
           {"", ""},
       })
    EXPECT_EQ(full_long_option(c.text, longs), c.want) << c.text;
  // An exact name wins over the longer names it begins.
  EXPECT_EQ(full_long_option("--nb", {"--nb", "--nbx"}), "--nb");
}

// ---- GNU parallel ----

std::string shown(const ParallelOptions& o, const std::vector<std::string>& w) {
  std::string out;
  for (const auto& opt : o.options) out += opt.name + (opt.value ? "=" + *opt.value : "") + " ";
  out += "| " + (o.next < w.size() ? w[o.next] : std::string("(end)"));
  if (o.unknown) out += " unknown";
  return out;
}

TEST(WrapperParallel, OptionsAsGetoptLongReadsThem) {
  for (const auto& c : std::vector<Case>{
           {"parallel -j 4 rm ::: a", "jobs=4 | rm"},
           {"parallel -j4 rm", "jobs=4 | rm"},
           {"parallel -kj4 rm", "keep-order jobs=4 | rm"},
           {"parallel --jobs 4 rm", "jobs=4 | rm"},
           {"parallel --jobs=4 rm", "jobs=4 | rm"},
           {"parallel --JOBS 4 rm", "jobs=4 | rm"},
           {"parallel --jo 4 rm", "| 4 unknown"},  // --jobs or --joblog
           {"parallel --argfile list rm", "arg-file=list | rm"},
           {"parallel -a list rm", "arg-file=list | rm"},
           {"parallel -q rm", "quote | rm"},
           {"parallel -- rm", "| rm"},
           {"parallel --dry-run -- -rm", "dry-run | -rm"},
           // Optional values: taken only when the next word reads as one.
           {"parallel -i rm {}", "replace=rm | {}"},
           {"parallel -i{} rm {}", "replace={} | rm"},
           {"parallel --eof rm", "eof=rm | (end)"},
           {"parallel --eof -k rm", "eof= keep-order | rm"},
           {"parallel -i -- rm {}", "replace= | rm"},
           {"parallel -l 2 rm", "max-lines=2 | rm"},
           {"parallel -l rm", "max-lines= | rm"},
           {"parallel -l2k rm", "max-lines=2 keep-order | rm"},
           {"parallel --max-lines 1e1 rm", "max-lines=1e1 | rm"},
           // Unknown and ambiguous words.
           {"parallel --frobnicate rm", "| rm unknown"},
           {"parallel --no rm", "| rm unknown"},
           {"parallel --bar=1 rm", "| rm unknown"},
           {"parallel -Z rm", "| rm unknown"},
           {"parallel -j", "jobs= | (end) unknown"},
       }) {
    auto w = words(c.text);
    EXPECT_EQ(shown(parallel_options(w, 0), w), c.want) << c.text;
  }
}

TEST(WrapperParallel, CommandsAndTheirInputs) {
  expect_after({
      // Plain words: the command is read as words, its inputs added at run time.
      {"parallel rm ::: a b", "rm"},
      {"parallel -j 2 gzip ::: a", "gzip"},
      {"parallel -q sh -c 'rm $1' ::: a", "sh"},
      // Shell text among the command words: joined, the inputs appended quoted with
      // their separators.
      {"parallel 'rm -rf' ::: a b", "sh: rm -rf ':::' 'a' 'b' fed"},
      {"parallel 'echo {} > out' ::: a", "sh: echo {} > out ':::' 'a' fed"},
      // No command: each input of the first group is a command line, with the
      // inputs of the later groups appended.
      {"parallel ::: 'rm -rf x' ls", "sh: rm -rf x\nls\n"},
      {"parallel ::: rm ls ::: x y", "sh: rm ':::' 'x' 'y'\nls ':::' 'x' 'y'\n fed"},
      {"parallel", "(end)"},
      {"parallel :::: list", "::::"},
      {"parallel -a list", "(end)"},
  });
}

TEST(WrapperParallel, Separators) {
  for (const auto& c : std::vector<Case>{
           {":::", "yes"}, {":::+", "yes"}, {"::::", "yes"}, {"::::+", "yes"}, {"::", "no"}, {":::::", "no"}, {"", "no"}})
    EXPECT_EQ(parallel_separator(c.text) ? "yes" : "no", c.want) << c.text;
}

// ---- launchers ----

std::string shown(const Launched& l) {
  std::string out;
  for (const auto& s : l.scripts) out += "sh: " + s + "\n";
  for (const auto& c : l.commands) {
    out += "run:";
    for (const auto& w : c) out += " " + w;
    out += "\n";
  }
  if (l.opaque) out += "opaque\n";
  return out;
}

std::string started(std::string_view text) {
  auto w = words(text);
  std::vector<std::string> args(w.begin() + 1, w.end());
  return shown(launched(w.front(), args));
}

void expect_started(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(started(c.text), c.want) << c.text;
}

TEST(WrapperLaunched, FindExec) {
  expect_started({
      {"find . -exec rm -rf {} ;", "run: rm -rf {}\n"},
      {"find . -name x -execdir rm {} +", "run: rm {}\n"},
      {"find . -ok rm {} ; -okdir shred {} ;", "run: rm {}\nrun: shred {}\n"},
      {"find . -exec sh -c 'rm $1' _ {} ;", "run: sh -c rm $1 _ {}\n"},
      // "+" ends the command only right after "{}".
      {"find . -exec echo + {} +", "run: echo + {}\n"},
      {"find . -exec rm {}", "run: rm {}\n"},
      {"find . -exec ;", ""},
      {"find . -name '*.o' -delete", ""},
  });
}

TEST(WrapperLaunched, Tmux) {
  expect_started({
      {"tmux new -d 'rm -rf x'", "sh: rm -rf x\n"},
      {"tmux new-session -d -s work rm -rf x", "sh: rm -rf x\n"},
      {"tmux neww -n w -c /tmp rm -rf x", "sh: rm -rf x\n"},
      {"tmux new-w rm", "sh: rm\n"},
      {"tmux splitw -l 10 rm", "sh: rm\n"},
      {"tmux run-shell -b 'rm -rf x'", "sh: rm -rf x\n"},
      {"tmux run -d 1 'rm -rf x'", "sh: rm -rf x\n"},
      {"tmux if-shell 'rm -rf x' 'neww'", "sh: rm -rf x\n"},
      {"tmux pipe-pane -o 'cat >> log'", "sh: cat >> log\n"},
      {"tmux send-keys -t w 'rm -rf x' Enter", "sh: rm -rf x\n\n"},
      {"tmux send -t w rm Space -rf Space x C-m", "sh: rm -rf x\n\n"},
      {"tmux send-keys -l 'rm -rf x' Enter", "sh: rm -rf xEnter\n"},
      {"tmux send-keys -H 72 6d 0a", "sh: rm\n\n"},
      {"tmux send-keys -X copy-selection", ""},
      {"tmux -c 'rm -rf x'", "sh: rm -rf x\n"},
      {"tmux -L sock -f conf new rm", "sh: rm\n"},
      {"tmux new -d ; neww rm", "sh: rm\n"},
      {"tmux new -d 'ls'; neww rm", "sh: ls\nsh: rm\n"},
      {"tmux ls", ""},
      {"tmux kill-server", ""},
  });
}

TEST(WrapperLaunched, GitSettingsAndCommands) {
  expect_started({
      {"git -c core.editor='rm -rf x' commit", "sh: rm -rf x\n"},
      {"git -c Core.Editor=rm commit", "sh: rm\n"},
      {"git -c alias.x='!rm -rf x' x", "sh: rm -rf x\n"},
      {"git -c alias.x=status x", ""},
      {"git -c credential.helper='!rm -rf x' push", "sh: rm -rf x\n"},
      {"git -c credential.helper=/bin/rm push", "sh: /bin/rm\n"},
      {"git -c credential.helper=store push", "sh: git credential-store\n"},
      {"git -c credential.helper= push", ""},
      {"git -c core.pager=true log", "sh: true\n"},
      {"git -c core.pager=rm log", "sh: rm\n"},
      {"git -c pager.log=rm log", "sh: rm\n"},
      {"git -c pager.log=false log", ""},
      {"git -c diff.tool.command=rm diff", "sh: rm\n"},
      {"git -c diff.command=rm diff", ""},
      {"git -c filter.lfs.smudge=rm checkout", "sh: rm\n"},
      {"git -c core.sshCommand=rm fetch", "sh: rm\n"},
      {"git -c user.name=rm commit", ""},
      {"git -c noequals commit", ""},
      {"git -C /repo -c core.editor=rm commit", "sh: rm\n"},
      {"git --git-dir -c core.editor=rm", ""},
      {"git rebase -x 'rm -rf x' main", "sh: rm -rf x\n"},
      {"git rebase -ix rm main", "sh: rm\n"},
      {"git rebase -xrm main", "sh: rm\n"},
      {"git rebase --exec 'rm -rf x' main", "sh: rm -rf x\n"},
      {"git rebase --exec=rm main", "sh: rm\n"},
      {"git rebase --exe rm main", "sh: rm\n"},
      {"git rebase --onto -x main -x rm", "sh: rm\n"},
      {"git rebase -s ours -x rm", "sh: rm\n"},
      {"git rebase -- -x rm", ""},
      {"git bisect run rm -rf x", "run: rm -rf x\n"},
      {"git bisect run", ""},
      {"git submodule foreach 'rm -rf x'", "sh: rm -rf x\n"},
      {"git submodule --quiet foreach --recursive rm -rf 'a b'", "sh: rm '-rf' 'a b'\n"},
      {"git submodule update", ""},
      {"git difftool -x 'rm -rf x' HEAD", "sh: rm -rf x\n"},
      {"git difftool -yx rm HEAD", "sh: rm\n"},
      {"git difftool --extcmd=rm", "sh: rm\n"},
      {"git difftool --ext rm", "sh: rm\n"},
      {"git difftool -t meld HEAD", ""},
      {"git filter-branch --tree-filter 'rm -rf x' HEAD", "sh: rm -rf x\n"},
      {"git filter-branch --index-filter=rm --msg-filter cat -- --all", "sh: rm\nsh: cat\n"},
      {"git filter-branch --subdirectory-filter lib HEAD", ""},
      {"git fetch --upload-pack 'rm -rf x' ../repo", "sh: rm -rf x\n"},
      {"git push --receive-pack=rm ../repo", "sh: rm\n"},
      {"git clone --upload-pack rm ../repo", "sh: rm\n"},
      {"git push origin -- --exec=rm", ""},
      {"git commit -c HEAD", ""},
      {"git status", ""},
  });
}

TEST(WrapperLaunched, Make) {
  expect_started({
      {"make --eval 'x: ; rm -rf y'", "sh: rm -rf y\n\n"},
      {"make --eval='x:\n\trm -rf y'", "sh: rm -rf y\n\n"},
      {"make --ev 'x: ; rm'", "sh: rm\n\n"},
      {"make -E 'x: ; @rm'", "sh: rm\n\n"},
      {"make -sE'x: ; -rm'", "sh: rm\n\n"},
      {"make --eval 'A := $(shell rm -rf y)'", "sh: rm -rf y\n\n"},
      {"make --eval 'A := 1'", "sh: \n"},
      {"make 'A!=rm -rf y'", "sh: rm -rf y\n"},
      {"make 'A=$(shell rm)'", "sh: rm\n\n"},
      {"make SHELL=/bin/rm", "sh: /bin/rm -c\n"},
      {"make .SHELLFLAGS=-xc", "sh: /bin/sh -xc\n"},
      {"make SHELL+=-rf", "sh: /bin/sh -rf -c\n"},
      {"make -f Makefile -C dir all", ""},
      {"make -- 'A!=rm'", "sh: rm\n"},
      {"gmake 'A!=rm'", "sh: rm\n"},
  });
}

TEST(WrapperLaunched, Expect) {
  expect_started({
      {"expect -c 'spawn rm -rf x'", "run: rm -rf x\n"},
      {"expect -c 'spawn -noecho ssh host'", "run: ssh host\n"},
      {"expect -c 'spawn -open $f'", ""},
      {"expect -c 'exec rm -rf x'", "run: rm -rf x\n"},
      {"expect -c 'exec ls | rm > out &'", "run: ls\nrun: rm\n"},
      {"expect -c 'system rm -rf x'", "sh: rm -rf x\n"},
      {"expect -c 'send \"rm -rf x\\r\"'", "sh: rm -rf x\r\n"},
      {"expect -c 'if {1} {exec rm}'", "run: rm\n"},
      {"expect -c 'eval exec rm'", "run: rm\n"},
      {"expect -c 'uplevel #0 exec rm'", "run: rm\n"},
      {"expect -c 'exec [exec rm]'", "run: rm\nrun: $(\u2026)\nopaque\n"},
      {"expect -c 'exec [proc]'", "run: $(\u2026)\nopaque\n"},
      {"expect -c 'exec {*}{rm -rf x}'", "run: rm -rf x\n"},
      {"expect -c 'exec \\x72m'", "run: rm\n"},
      {"expect -c '# exec rm'", ""},
      {"expect -d -c 'exec rm'", "run: rm\n"},
      {"expect -f script.exp -c 'exec rm'", ""},
      {"expect script.exp", ""},
  });
}

// Tcl nests scripts deeper than they are read: the rest is marked unknown, and the
// reading ends whatever the depth.
TEST(WrapperLaunched, ExpectDepth) {
  std::string script = "exec rm";
  for (int i = 0; i < 8; ++i) script = "if {1} {" + script + "}";
  auto l = launched("expect", {"-c", script});
  EXPECT_TRUE(l.opaque);
  EXPECT_TRUE(l.commands.empty());
  std::string unclosed = "exec [[[[[[[[rm";
  EXPECT_TRUE(launched("expect", {"-c", unclosed}).opaque);
}

TEST(WrapperLaunched, PackageRunners) {
  expect_started({
      {"npx kill-port 3000", "run: kill-port 3000\n"},
      {"npx -y kill-port@2 3000", "run: kill-port 3000\n"},
      {"npx --yes @scope/tool@1 x", "run: tool x\n"},
      {"npx -p pkg rm -rf x", "run: rm -rf x\n"},
      {"npx --package=pkg rm", "run: rm\n"},
      {"npx -c 'rm -rf x'", "sh: rm -rf x\n"},
      {"npx --call='rm -rf x'", "sh: rm -rf x\n"},
      {"npx 'rm -rf x'", "sh: rm -rf x\n"},
      // An unknown option may have taken the next word: both readings.
      {"npx --weird fkill-cli node", "run: fkill node\nrun: node\n"},
      {"npm exec -- fkill-cli node", "run: fkill node\n"},
      {"npm x kill-port", "run: kill-port\n"},
      {"pnpm dlx kill-port", "run: kill-port\n"},
      {"pnpm exec --shell-mode rm -rf x", "sh: rm -rf x\n"},
      {"yarn dlx kill-port", "run: kill-port\n"},
      {"bun x kill-port", "run: kill-port\n"},
      {"bunx kill-port", "run: kill-port\n"},
      {"uvx --from pkg rm", "run: rm\n"},
      {"uv run --with rich python x.py", "run: python x.py\n"},
      {"uv tool run ruff", "run: ruff\n"},
      {"pipx run --spec pkg tool", "run: tool\n"},
      {"npm run build", ""},
      {"npm install", ""},
      {"npx", ""},
  });
}

TEST(WrapperLaunched, OtherProgramsStartNothing) {
  expect_started({{"rm -rf x", ""}, {"ls -exec rm", ""}, {"sh -c rm", ""}, {"nohup rm", ""}});
}

TEST(WrapperPackages, WordsAndPrograms) {
  struct Words {
    std::string_view text;
    std::optional<std::size_t> from;
  };
  for (const auto& c : std::vector<Words>{
           {"npx a", 0},
           {"pnpx a", 0},
           {"bunx a", 0},
           {"uvx a", 0},
           {"npm exec a", 1},
           {"npm --yes exec a", 2},
           {"pnpm dlx a", 1},
           {"yarn exec a", 1},
           {"bun x a", 1},
           {"uv run a", 1},
           {"pipx run a", 1},
           {"npm run a", std::nullopt},
           {"bun run a", std::nullopt},
           {"pip run a", std::nullopt},
           {"npm", std::nullopt},
       }) {
    auto w = words(c.text);
    EXPECT_EQ(package_words(w.front(), {w.begin() + 1, w.end()}), c.from) << c.text;
  }
  for (const auto& c : std::vector<Case>{
           {"kill-port@2", "kill-port"},
           {"@scope/tool@1.2", "tool"},
           {"@scope/tool", "tool"},
           {"fkill-cli", "fkill"},
           {"fkill-cli@8", "fkill"},
           {"Cowsay", "cowsay"},
           {"tool", "tool"},
           {"", ""},
       })
    EXPECT_EQ(package_program(c.text), c.want) << c.text;
}

TEST(WrapperPackages, RunnerOptions) {
  struct Option {
    std::string_view runner, word;
    RunnerOption want;
  };
  for (const auto& c : std::vector<Option>{
           {"npx", "-p", RunnerOption::Valued},
           {"npx", "--package", RunnerOption::Valued},
           {"npx", "-y", RunnerOption::Flag},
           {"npx", "--", RunnerOption::Flag},
           {"npx", "--what", RunnerOption::Unknown},
           {"pnpm", "--filter", RunnerOption::Valued},
           {"uvx", "--from", RunnerOption::Valued},
           {"uv", "-p", RunnerOption::Valued},
           {"uv", "--with", RunnerOption::Valued},
           {"uv", "--no-sync", RunnerOption::Flag},
           {"uv", "--what", RunnerOption::Unknown},
           {"pipx", "--spec", RunnerOption::Valued},
           {"pipx", "-e", RunnerOption::Flag},
           {"pipx", "-p", RunnerOption::Unknown},
       })
    EXPECT_EQ(runner_option(c.runner, c.word), c.want) << c.runner << " " << c.word;
}

TEST(WrapperRunVariable, VariablesWhoseValueRuns) {
  struct Variable {
    std::string_view word;
    std::optional<std::string_view> want;
  };
  for (const auto& c : std::vector<Variable>{
           {"GIT_EDITOR=rm -rf x", "rm -rf x"},
           {"GIT_SEQUENCE_EDITOR=rm", "rm"},
           {"GIT_PAGER=rm", "rm"},
           {"GIT_SSH_COMMAND=rm", "rm"},
           {"GIT_EXTERNAL_DIFF=rm", "rm"},
           {"EDITOR=a=b", "a=b"},
           {"VISUAL=rm", "rm"},
           {"PAGER=rm", "rm"},
           {"BASH_ENV=$(rm)", "$(rm)"},
           {"ENV=x", "x"},
           {"EDITOR=", ""},
           {"EDITOR", std::nullopt},
           {"editor=rm", std::nullopt},
           {"HOME=rm", std::nullopt},
           {"XEDITOR=rm", std::nullopt},
           {"=rm", std::nullopt},
       })
    EXPECT_EQ(run_variable(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace quor_remote::wrappers
