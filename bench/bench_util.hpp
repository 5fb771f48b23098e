#pragma once
// Shared by the benchmarks that end with a comparison line of their own.
#include <benchmark/benchmark.h>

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

}  // namespace bench_util
