#pragma once
// Threads that work on beside the caller (store upkeep, jobs, probes, child waiters)
// without anyone joining them one by one. The program stops them and waits for them,
// for a bounded time, on its way out of `main` (`StopOnReturn`), before any static
// object or library they use is torn down: a thread still deciding on a command or
// hashing when the exit frees those tables would crash the process after its work was
// done. The exit itself waits too, but only as a fallback: by the time its handler
// runs, the statics made after it was registered are gone already.
#include <chrono>
#include <functional>

namespace quor_sys::background {

// Runs `work` on a new thread that the exit of the process waits for. Throws
// std::system_error when no thread can be started, as std::thread does.
void start(std::move_only_function<void()> work);

// True once the process has begun to exit: long work stops at its next safe point
// (between two files, or by ending the child it waits for).
bool stopping();

// A descriptor that turns readable once `stopping` is true, for work that sleeps in
// poll(); -1 when none could be made (then poll with a short timeout and ask
// `stopping`).
int stop_fd();

// Asks every thread to stop and waits at most `limit` for all of them (but the
// caller) to end; true when they all did. The exit of the process runs this.
bool stop_all(std::chrono::milliseconds limit);

// Threads started here that have not ended yet.
std::size_t running();

// Made in `main`, after the objects that threads may still use (it goes before
// them): every way out of `main` (the end of the loop, a failed start, a missing
// display) stops the threads and waits for them, as `stop_all` does with the exit's
// limit, before `main` returns and the static objects are destroyed. The exit's own
// wait is then skipped.
class StopOnReturn {
 public:
  StopOnReturn() = default;
  ~StopOnReturn();
  StopOnReturn(const StopOnReturn&) = delete;
  StopOnReturn& operator=(const StopOnReturn&) = delete;
};

}  // namespace quor_sys::background
