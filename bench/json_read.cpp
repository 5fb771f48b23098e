// Reading JSON text with many values in one container: our reader (NUL check, lone
// surrogates, the depth bound, numbers beyond the double range, the value built from
// its events) beside the library's plain parse of the same bytes, which is what any
// reader has to pay at least. Two shapes: a page message of empty objects, and a server
// answer of records. Each runs at 80,000 and at 4 x 80,000 objects; the lines at the end
// give the ratio to the plain parse and how each time grows for four times the input
// (linear reading grows about 4x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_remote/json.hpp"

namespace {

constexpr int kBase = 80000;

// [{},{},...]: the shape whose reading once grew with the square of its count.
std::string empty_objects(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i ? ",{}" : "{}";
  return out + "]";
}

// An answer as the server lists things: records with texts, numbers, flags and a list.
std::string records(int n) {
  std::string out = R"({"total":)" + std::to_string(n) + R"(,"items":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"flow-)" + std::to_string(i) +
           R"( \"검토\"","score":)" + std::to_string(i % 97) + R"(.25,"done":)" + (i % 3 ? "true" : "false") +
           R"(,"tags":["a","b\u00e9"],"owner":{"id":7,"login":"kim"}})";
  }
  return out + "]}";
}

const std::string& text(int shape, int scale) {
  static std::map<std::pair<int, int>, std::string> made;
  auto& t = made[{shape, scale}];
  if (t.empty()) t = shape == 0 ? empty_objects(kBase * scale) : records(kBase * scale);
  return t;
}

void Plain(benchmark::State& state) {
  const auto& t = text(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void Ours(benchmark::State& state) {
  const auto& t = text(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto v = quor_remote::parse_json(t);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

// Arguments: shape (0 empty objects, 1 records), scale (1 or 4). Repeated, and the
// fastest repetition counts: on a shared machine the others measure the neighbours.
BENCHMARK(Plain)->ArgsProduct({{0, 1}, {1, 4}})->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours)->ArgsProduct({{0, 1}, {1, 4}})->Repetitions(5)->Unit(benchmark::kMillisecond);

// The console table, and the fastest time per iteration, in seconds, of each benchmark
// and arguments over its repetitions.
class Fastest : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0) continue;
      double s = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto key = r.run_name.function_name + "/" + r.run_name.args;
      if (auto it = seconds.find(key); it == seconds.end() || s < it->second) seconds[key] = s;
    }
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The texts are made, and the allocator has seen the largest value once, before any
  // timing begins, so that neither side pays for the other's first use of memory.
  for (int shape : {0, 1})
    for (int scale : {1, 4}) (void)text(shape, scale);
  auto warm = nlohmann::json::parse(text(1, 4));
  benchmark::DoNotOptimize(warm);
  Fastest rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto time = [&](const char* who, int shape, int scale) {
    auto it = rec.seconds.find(std::string(who) + "/" + std::to_string(shape) + "/" + std::to_string(scale));
    return it == rec.seconds.end() ? 0.0 : it->second;
  };
  for (int shape : {0, 1}) {
    double p1 = time("Plain", shape, 1), p4 = time("Plain", shape, 4);
    double o1 = time("Ours", shape, 1), o4 = time("Ours", shape, 4);
    if (p1 <= 0 || p4 <= 0 || o1 <= 0 || o4 <= 0) continue;
    std::printf("%s, %d objects: ours %.1f ms, plain parse %.1f ms, ratio %.2fx; at 4x the objects: ours %.1f ms, "
                "plain %.1f ms, ratio %.2fx; growth for 4x: ours %.2fx, plain %.2fx\n",
                shape == 0 ? "empty objects" : "records", kBase, o1 * 1e3, p1 * 1e3, o1 / p1, o4 * 1e3, p4 * 1e3,
                o4 / p4, o4 / o1, p4 / p1);
  }
  benchmark::Shutdown();
  return 0;
}
