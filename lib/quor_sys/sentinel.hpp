#pragma once
// What the agents' commands start must not outlive the program that started them,
// however the program ends: its own quit, a kill, a crash, a lost display. A process
// of the program's is told which environment entries mark the commands (each command
// and everything it starts inherits them, a process that left the command's process
// group or session included); once the program is gone, it ends every process that
// carries one. The same sweep ends such processes while the program runs, when a
// folder's commands are stopped.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace quor_sys::sentinel {

// Starts the watching process; later calls do nothing. It is forked, so it belongs at
// the very start of the program, before any thread runs. It holds no descriptor of
// ours but its end of a channel, is in a process group of its own (a terminal's
// Ctrl+C or hang-up to the program's group does not reach it) and ignores the signals
// that end programs politely: only the end of the channel, which comes when this
// process is gone, ends it. Linux only; elsewhere nothing is started.
std::error_code start();

// Whether start() succeeded in this process.
bool running();

// Processes whose environment holds an entry that begins with `mark` are ended by the
// watching process once this process is gone. Nothing happens without one.
void watch(const std::string& mark);
// The mark no longer counts (its processes were ended, or were let go).
void forget(const std::string& mark);

// Ends (SIGKILL) every process that this process may signal and whose environment
// holds an entry beginning with one of the marks, everything below such a process
// (whatever its environment now says: one that hides it, or wrote over it, goes too)
// and the process groups that such a process leads (so that a member that dropped the
// mark goes too), until a look finds none left. This process itself is spared. How
// many processes it ended.
std::size_t end_marked(const std::vector<std::string>& marks);

// ---- What the program's commands leave behind, known by where it came from.
//
// A process whose parent ends goes to the nearest ancestor that asked for such
// processes (a child subreaper). The program asks (adopt_orphans), and so does each of
// its commands (Options::keeps_orphans): what a command starts stays below it while it
// runs, and comes to the program when the command ends. A child of the program that
// the program did not start itself (nor the web engine, which starts its helpers in the
// program's own process group) is then a command's leftover, however it hides: it is
// recorded (with the watching process too, which ends it should the program end first),
// collected when it ends, and ended with everything below it at the program's quit.

// Makes this process a child subreaper and starts looking for such children (now and
// then, and whenever a command ends). Linux only; elsewhere nothing happens.
std::error_code adopt_orphans();

// Held while this process starts a child of its own and names it (add): such a child
// is never taken for a leftover. `collected` once it has been waited for.
class Births {
 public:
  Births();
  ~Births();
  Births(const Births&) = delete;
  Births& operator=(const Births&) = delete;
  void add(pid_t pid);
  // A process group started for the person (an opened file's program): what it
  // leaves behind is theirs, not a command's.
  void spare_group(pid_t group);
};
void collected(pid_t pid);

// Looks for leftovers now: records new ones and collects those that ended. How many are
// recorded after the look.
std::size_t sweep();

// Ends every recorded leftover with everything below it and the groups it leads. How
// many processes it ended.
std::size_t end_adopted();

// The watching process ends this process (known by its number and its start) with
// everything below it, should this program end before `let_go`.
void hold(pid_t pid);
void let_go(pid_t pid);

// Watches the watching process: should it end (killed), it is collected, `say` is told
// and a new one starts with everything the old one knew. Once; later calls do nothing.
void keep_watching(std::function<void(const std::string&)> say);

// The watching process's id; 0 when none runs.
pid_t watcher();

}  // namespace quor_sys::sentinel
