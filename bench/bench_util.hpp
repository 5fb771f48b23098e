#pragma once
// Shared by the benchmarks that end with a comparison line of their own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bench_util {

// Prints the usual console table and keeps each benchmark's time per iteration, in
// seconds, by name. Failed runs and aggregate rows are not kept.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
  }
  std::map<std::string, double> seconds;
};

// Resident memory of this process in KiB (VmRSS in /proc/self/status); -1 when the
// line cannot be read.
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) {
      try {
        return std::stol(line.substr(6));
      } catch (...) {
        return -1;
      }
    }
  return -1;
}

// Threads of this process right now (entries of /proc/self/task); -1 when unreadable.
inline int thread_count() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// A loopback server in a child process of its own, so that its memory and threads are
// not counted as ours. Fork it first, while this process has no other thread.
class ChildServer {
 public:
  // `serve(announce)` runs in the child: it starts the server and calls announce(port),
  // which hands the port over and returns when this process ends or calls stop().
  template <class Serve>
  explicit ChildServer(Serve serve) {
    int port_fds[2];
    int ctl_fds[2];
    if (::pipe2(port_fds, O_CLOEXEC) != 0 || ::pipe2(ctl_fds, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ctl_fds[1]);  // else the child would keep its own pipe open
      serve([&](int port) {
        (void)!::write(port_fds[1], &port, sizeof port);
        char c = 0;
        while (::read(ctl_fds[0], &c, 1) > 0) {
        }
      });
      std::_Exit(0);
    }
    ::close(ctl_fds[0]);
    ::close(port_fds[1]);
    ctl_ = ctl_fds[1];
    if (::read(port_fds[0], &port_, sizeof port_) != sizeof port_) std::abort();
    ::close(port_fds[0]);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() { stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() {
    if (ctl_ < 0) return;
    ::close(ctl_);
    ctl_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int ctl_ = -1;
  int port_ = 0;
};

}  // namespace bench_util
