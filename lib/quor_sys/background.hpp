#pragma once
// Threads that work on beside the caller (store upkeep, jobs, probes, child waiters)
// without anyone joining them one by one. The process's exit waits for them, for a
// bounded time, before the libraries they use are torn down: a thread still hashing
// when exit() frees the crypto library's tables would crash the process after its
// work was done.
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

}  // namespace quor_sys::background
