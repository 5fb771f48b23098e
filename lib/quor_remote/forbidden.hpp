#pragma once
// Commands that never run, whatever the folder's mode, rules or the user's approval:
// fork bombs, writes to raw devices, wholesale deletes of the root or a home folder,
// wiping disks, powering off, killing every process or vital ones by name, and kill
// patterns that would also hit this runner. Each check gives the first fixed Korean
// reason it finds, or nothing. All checks are pure and never fail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/mode.hpp"

namespace quor_remote::danger {

// What a sh text runs, read once for every rule of one decision: the text's own
// reading and the commands it runs by routes that reading does not show.
struct Runs {
  // The reading without the here-documents and here-strings that only a program
  // reading data gets (wc -w <<< 'pkill x', cat <<EOF); empty where the text has none,
  // the reading itself then being what runs.
  Parsed kept;
  // What the text runs beyond its reading, found where it runs: what eval or a command
  // word held in a variable runs, a function that runs its arguments, text printed into
  // a shell, a script the text writes and then runs, program code's command lines, a
  // shell escape of an editor or a debugger.
  Parsed found;
  // Some of it starts a program the never-run or must-ask rules guard in a way that
  // cannot be read (os.system(cmd) beside "reboot", tclsh <<< 'exec ...').
  bool unknown = false;
  // The shell texts `found` was read from, for the rules that look at a text's pipes.
  std::vector<std::string> texts;
};

// The one reading of what a sh text runs; `reading` is its sh reading at depth 0.
Runs runs_of(std::string_view text, const Parsed& reading);
// runs_of where the sh reading is not at hand: `reading` gets it only where
// own_commands needs it (the text keeps no here-document or here-string apart), and
// stays empty otherwise.
Runs read_runs(std::string_view text, Parsed& reading);

// The commands of `runs` that the text runs in its own reading: `kept`, or `reading`
// where that is empty.
const Parsed& own_commands(const Runs& runs, const Parsed& reading);

// The never-run check over the one reading.
std::optional<std::string> never_run_in(std::string_view text, const Parsed& reading, const Runs& runs);

// The never-run check of a sh text.
std::optional<std::string> forbidden(std::string_view text);
// The same for a text whose sh reading (depth 0) is already at hand, so checks that
// go on with the reading read the text once.
std::optional<std::string> forbidden(std::string_view text, const Parsed& reading);
// The same, also giving the commands the text runs beyond its reading (values that
// eval runs, text printed into a shell...), which the check judged too; left empty
// when the reading already gave the reason.
std::optional<std::string> forbidden(std::string_view text, const Parsed& reading, Parsed& found);
// The same, also giving in `kept` the reading without the here-documents and
// here-strings that only a program reading data gets (wc -w <<< 'pkill x', cat <<EOF):
// their lines are no commands. `kept` stays empty where the text has none, and
// `reading` is then the one judged.
std::optional<std::string> forbidden(std::string_view text, const Parsed& reading, Parsed& found, Parsed& kept,
                                     bool* unknown = nullptr);

// forbidden(), plus kill patterns that match one of the runner's own process lines
// (blank lines ignored).
std::optional<std::string> forbidden_here(std::string_view text, const std::vector<std::string>& own_lines);
std::optional<std::string> forbidden_here(std::string_view text, const Parsed& reading,
                                          const std::vector<std::string>& own_lines);
std::optional<std::string> forbidden_here(std::string_view text, const Parsed& reading, const Runs& runs,
                                          const std::vector<std::string>& own_lines);

// The core over a reading. `windows` switches on "erase", the Windows spellings of
// protected folders and the Windows command rules.
std::optional<std::string> never_run(const Parsed& reading, bool windows);

// Some operand names the file-system root, a home folder or a system folder.
bool root_or_home(const std::vector<std::string>& operands, bool windows);

// The process operands of a kill command ("kill -9 -1" and "kill -1" give "-1",
// "kill -1 1234" gives "1234", "kill -l" gives nothing).
std::vector<std::string> kill_targets(const std::vector<std::string>& args);

// Some pkill/killall operand names this runner's own programs or a vital system
// process.
bool hits_vital_process(const std::vector<std::string>& operands);

}  // namespace quor_remote::danger

namespace quor_remote {

// The readings of one text that the rules of a run decision share, made once: its
// reading in the runner's shell, parsed(text, shell), and for sh what it runs,
// danger::read_runs(text, parsed) (empty for the Windows shells). The sh rules read
// the text's own commands through danger::own_commands, so `parsed` is left empty
// where runs.kept holds them.
struct DecisionReading {
  danger::Parsed parsed;
  danger::Runs runs;
};
DecisionReading decision_reading(std::string_view text, Shell shell);

// The never-run check in the runner's shell dialect.
std::optional<std::string> forbidden_in(std::string_view text, Shell shell);

// The text runs a program the never-run or must-ask rules guard in a way they cannot
// read (program code that starts a command it makes, with such a program among its
// strings): not run without the user's approval.
bool runs_unreadable(std::string_view text, Shell shell);
bool runs_unreadable(std::string_view text, Shell shell, const DecisionReading& reading);

// forbidden_in(), plus kills that would also hit the runner's own process lines.
std::optional<std::string> forbidden_here_in(std::string_view text, Shell shell,
                                             const std::vector<std::string>& own_lines);

// The same two for a text whose reading in that shell, parsed(text, shell), is
// already at hand: the steps of one run decision read a long text once.
std::optional<std::string> forbidden_in(std::string_view text, Shell shell, const danger::Parsed& reading);
std::optional<std::string> forbidden_here_in(std::string_view text, Shell shell,
                                             const std::vector<std::string>& own_lines,
                                             const danger::Parsed& reading);
// The same two over the shared readings of a decision.
std::optional<std::string> forbidden_in(std::string_view text, Shell shell, const DecisionReading& reading);
std::optional<std::string> forbidden_here_in(std::string_view text, Shell shell,
                                             const std::vector<std::string>& own_lines,
                                             const DecisionReading& reading);

// The word (quotes trimmed) is a device under /dev/ other than the harmless ones
// (tty, null, zero, the standard streams, /dev/fd/...).
bool device_path(std::string_view word);

}  // namespace quor_remote
