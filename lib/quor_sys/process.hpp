#pragma once
// The one way this program starts and reads a child process: a chosen program, folder
// and environment; its own process group; no descriptor of ours leaks into it; its
// output read into bounded buffers; a deadline after which its whole group is killed;
// and reaping, so no child is left behind as a zombie.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quor_sys {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes away; -1 when there is none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec: a program that another thread starts
// meanwhile cannot inherit them and keep a reader waiting for its end.
std::error_code make_pipe(Fd& read_end, Fd& write_end);

// The process's environment as "NAME=value" entries, in its order.
std::vector<std::string> process_env();

// What the child's standard streams are joined to.
enum class Stream { Null, Pipe };

struct Options {
  // Started as given: an absolute path, or one relative to the calling process's
  // folder. A bare name is not searched for (the search is the caller's, so that it
  // decides which path list is trusted) and fails to start.
  std::filesystem::path program;
  std::vector<std::string> args;      // after the program name
  std::optional<std::string> argv0;   // the program name the child sees; the program's text when absent
  std::optional<std::filesystem::path> cwd;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; absent: the process's own
  Stream in = Stream::Null;
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;
  bool own_group = true;  // leader of a new process group, so it can be killed with its descendants
  // Killed (SIGKILL) by the system the moment this process ends, however it ends, a
  // crash or a kill included: for a child that must not run on unwatched. Linux only;
  // elsewhere the child outlives us as any other does.
  bool dies_with_process = false;
  // What its processes leave behind when they end comes to it, not to us or the system
  // (it is their child subreaper): a command's leftovers stay below the command while
  // it runs, and come to this process when it ends (sentinel::adopt_orphans). Linux
  // only.
  bool keeps_orphans = false;
};

// How a child ended.
struct Status {
  bool exited = false;  // ended by exit(); false after a signal, or when waiting failed
  int code = 0;         // exit code when exited
  int signal = 0;       // the signal that ended it, 0 when none
  int error = 0;        // errno of a failed wait
  std::optional<int> exit_code() const { return exited ? std::optional<int>(code) : std::nullopt; }
};

// Sends the signal to the whole group led by `pid`. Ids 0 and 1 are refused: they
// would name the caller's own group or every process.
void kill_group(pid_t pid, int sig);

// One started child. It is killed with its group and reaped when it goes away still
// running; moving it hands that duty on.
class Child {
 public:
  static std::expected<Child, std::error_code> start(const Options& options);

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  // The end, once it was seen (by poll, wait, wait_for or kill).
  const std::optional<Status>& ended() const { return ended_; }

  // Whether it ended, without blocking; reaps it when it did.
  std::optional<Status> poll();
  // Blocks until it ends.
  Status wait();
  // Waits at most `d` for the end; wakes as soon as it comes where the system can tell.
  std::optional<Status> wait_for(Clock::duration d);
  // Kills its group and itself at once and reaps it.
  Status kill();
  // Lets it run on past this object (a browser, a relaunched program): it is no longer
  // killed here, and a waiter thread collects its exit status whenever that comes, so
  // it never stays a zombie. Gives its pid (-1 when there is none).
  pid_t detach();

  // Our ends of its pipes, for Stream::Pipe; callers may take them.
  Fd in, out, err;

 private:
  void reset();
  pid_t pid_ = -1;
  Fd pidfd_;  // wakes wait_for at the child's end, where the system has them
  Clock::time_point started_{};
  std::optional<Status> ended_;
  bool keeps_orphans_ = false;
  // Its end is seen: it is no longer ours to tell apart, and what it left behind
  // has come to us.
  void reaped();
};

// The output kept of one stream: the first `half` bytes and the latest `half` bytes
// after them, with a count of all bytes seen. Memory stays at most 2 x half, whatever
// the stream delivers. Safe to push and read from different threads.
class Capture {
 public:
  explicit Capture(std::size_t half) : half_(half) {}
  virtual ~Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void push(std::string_view bytes);

  struct View {
    std::string head;
    std::string tail;  // in stream order
    std::uint64_t total = 0;
    // Bytes seen but not held.
    std::uint64_t omitted() const { return total - head.size() - tail.size(); }
  };
  View view() const;
  std::size_t half() const { return half_; }

 private:
  mutable std::mutex mu_;
  std::size_t half_;
  std::string head_;
  std::vector<char> ring_;  // grows to half_, then wraps at next_
  std::size_t next_ = 0;
  std::uint64_t total_ = 0;
};

// Reads one stream into a capture on a detached thread of its own until the stream
// ends or fails, then closes it. The thread and the capture outlive the reader handle
// when the stream is still held open by a process that inherited it.
class Reader {
 public:
  // A thread that cannot be started leaves the stream closed (its writer then sees a
  // broken pipe) and the reader ended.
  static Reader start(Fd fd, std::shared_ptr<Capture> into);
  // True when the stream ended by then.
  bool wait_until(Clock::time_point until) const;
  bool ended() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
};

// How `collect` reads a child.
struct Collect {
  // From the start: after it the whole group is killed and the result says timed_out.
  std::optional<Clock::duration> deadline;
  // After the child's own end, how long its streams are still read: a descendant that
  // inherited them may hold them open for ever.
  Clock::duration after_exit = std::chrono::seconds(2);
  // The most bytes kept per stream; more kills the group and the result says overflow.
  std::size_t limit = SIZE_MAX;
  // Written to the child's standard input (Stream::Pipe), which is then closed.
  std::optional<std::string> input;
};

struct Collected {
  Status status;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool overflow = false;   // a stream passed the limit; it holds the first `limit` bytes
  bool lingering = false;  // the child ended but its streams were still open when reading stopped
  int error = 0;           // errno of a failed read or poll; what was read is kept
};

// Reads the child's pipes on the calling thread until they end and the child is
// reaped, within the bounds of `how`. The child has ended (and was reaped) afterwards.
Collected collect(Child& child, Collect how = {});

// start + collect; the start failure as its error.
std::expected<Collected, std::error_code> run(const Options& options, Collect how = {});

}  // namespace quor_sys
