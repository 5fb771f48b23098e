// Reading a 1 MiB "write" job (our parse with its depth guard, then the job reader)
// beside nlohmann's bare parse of the same bytes, which is what any reader of the
// job has to pay at least. Prints MB/s of both and the ratio of their times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "quor_remote/job.hpp"
#include "quor_remote/json.hpp"

#include "bench_util.hpp"

namespace {

// A job as the server sends it: a file of source-like lines, with quotes,
// backslashes, tabs and Korean text that the JSON text has to escape.
const std::string& write_job() {
  static const std::string text = [] {
    std::string content;
    const char* lines[] = {
        "fn main() {\n",
        "\tlet greeting = \"안녕하세요, 세계\";\n",
        "\tprintln!(\"{}\\n\", greeting); // path C:\\temp\\x\n",
        "    let v: Vec<u32> = (0..100).map(|x| x * 2).collect();\n",
        "}\n",
    };
    for (std::size_t i = 0; content.size() < (1u << 20); ++i) content += lines[i % 5];
    nlohmann::json job = {{"id", 123456},       {"op", "write"},       {"path", "src/main.rs"},
                          {"content", content}, {"append", false},     {"approved", true},
                          {"run_id", 42},       {"trace", {1, 2, 3}}};
    return job.dump();
  }();
  return text;
}

void BM_BareParse(benchmark::State& state) {
  const auto& text = write_job();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_ParseAndReadJob(benchmark::State& state) {
  const auto& text = write_job();
  for (auto _ : state) {
    auto v = quor_remote::parse_json(text);
    auto job = quor_remote::read_job(*v);
    if (!job) state.SkipWithError(job.error().message().c_str());
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndReadJob)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  double mb = static_cast<double>(write_job().size()) / 1e6;
  auto bare = rec.seconds.find("BM_BareParse");
  auto ours = rec.seconds.find("BM_ParseAndReadJob");
  if (bare != rec.seconds.end() && ours != rec.seconds.end() && bare->second > 0 && ours->second > 0) {
    std::printf("job of %.2f MB: nlohmann bare parse %.1f MB/s, parse + job reader %.1f MB/s, ratio %.2fx (target <= 2x)\n",
                mb, mb / bare->second, mb / ours->second, ours->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
