// The answer filter on a server answer that holds a login secret among very many small
// values ([{"token":"x"},{},{},...]), the shape whose filtering once built the whole
// value: its time and the most heap it holds at once, beside the library's plain parse
// of the same bytes (what any reader that builds the value pays), at 16 MiB and at four
// times that (64 MiB, the answer cap). The lines at the end give the ratios and how
// each grows for four times the input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "heap_count.hpp"
#include "quor_remote/host.hpp"

namespace {

constexpr std::size_t kBase = std::size_t{16} << 20;

const std::string& answer(int scale) {
  static std::map<int, std::string> made;
  auto& t = made[scale];
  if (t.empty()) {
    std::size_t size = kBase * static_cast<std::size_t>(scale);
    t.reserve(size + 2);
    t = R"([{"token":"x"})";
    while (t.size() + 4 <= size) t += ",{}";
    t += ']';
  }
  return t;
}

void Filter(benchmark::State& state) {
  const auto& t = answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = quor_remote::host::scrub(t);
    if (!out || out->find("token") != std::string::npos) state.SkipWithError("not filtered");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void Plain(benchmark::State& state) {
  const auto& t = answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

BENCHMARK(Filter)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Plain)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

// The most heap bytes `step` holds at once beyond those held before it.
template <class Step>
double peak_mib(Step step) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  step();
  return static_cast<double>(g_peak.load() - base) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int scale : {1, 4}) (void)answer(scale);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::map<int, double> filter_mib, plain_mib;
  for (int scale : {1, 4}) {
    filter_mib[scale] = peak_mib([&] { benchmark::DoNotOptimize(quor_remote::host::scrub(answer(scale))); });
    plain_mib[scale] = peak_mib([&] { benchmark::DoNotOptimize(nlohmann::json::parse(answer(scale))); });
  }
  auto time = [&](const char* who, int scale) {
    auto it = rec.seconds.find(std::string(who) + "/" + std::to_string(scale) + "/iterations:3");
    return it == rec.seconds.end() ? 0.0 : it->second;
  };
  for (int scale : {1, 4}) {
    double f = time("Filter", scale), p = time("Plain", scale);
    if (f <= 0 || p <= 0) continue;
    std::printf("%.0f MiB answer with a secret: filter %.0f ms, peak %.0f MiB; plain parse %.0f ms, peak %.0f MiB; "
                "time ratio %.2fx, memory ratio %.3fx\n",
                static_cast<double>(answer(scale).size()) / (1 << 20), f * 1e3, filter_mib[scale], p * 1e3, plain_mib[scale], f / p,
                filter_mib[scale] / plain_mib[scale]);
  }
  double f1 = time("Filter", 1), f4 = time("Filter", 4), p1 = time("Plain", 1), p4 = time("Plain", 4);
  if (f1 > 0 && p1 > 0)
    std::printf("growth for 4x: filter time %.2fx, peak %.2fx; plain parse time %.2fx, peak %.2fx\n", f4 / f1,
                filter_mib[4] / filter_mib[1], p4 / p1, plain_mib[4] / plain_mib[1]);
  benchmark::Shutdown();
  return 0;
}
