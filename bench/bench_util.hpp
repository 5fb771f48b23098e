#pragma once
// Shared by the benchmarks that end with a comparison line of their own.
#include <benchmark/benchmark.h>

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

}  // namespace bench_util
