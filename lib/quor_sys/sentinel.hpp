#pragma once
// What the agents' commands start must not outlive the program that started them,
// however the program ends: its own quit, a kill, a crash, a lost display. A process
// of the program's is told which environment entries mark the commands (each command
// and everything it starts inherits them, a process that left the command's process
// group or session included); once the program is gone, it ends every process that
// carries one. The same sweep ends such processes while the program runs, when a
// folder's commands are stopped.
#include <cstddef>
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
// holds an entry beginning with one of the marks, and the process groups that such a
// process leads (so that a member that dropped the mark goes too), until a look finds
// none left. This process itself is spared. How many processes it ended.
std::size_t end_marked(const std::vector<std::string>& marks);

}  // namespace quor_sys::sentinel
