// The sh reader over a long here-document full of pipes (1 MB with 20,000 "|", and
// the same ten times over to show the time grows linearly), beside `bash -n`, the
// syntax check a user would otherwise run over the same text.
//
// The large texts' buffers lie above glibc's mmap threshold, so each run takes fresh
// pages from the kernel; where that is slow (some virtual machines) the 10 MB time grows
// faster than the text although the work does not. Running with
// GLIBC_TUNABLES=glibc.malloc.mmap_max=0 keeps freed memory for reuse and shows the
// reader's own cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_util.hpp"
#include "quor_remote/danger.hpp"
#include "sh_util.hpp"

namespace {

void ShReader(benchmark::State& state) {
  const std::string& text = sh_util::here_doc(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    quor_remote::danger::Parsed p;
    quor_remote::danger::parse(text, 0, p);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BashSyntaxCheck(benchmark::State& state) {
  const std::string& text = sh_util::here_doc(static_cast<std::size_t>(state.range(0)));
  sh_util::bash_check(state, text, "sh_reader");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(ShReader)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BashSyntaxCheck)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  // Milliseconds per iteration; 0 for a run that failed.
  auto get = [&](const char* name) {
    auto it = rec.seconds.find(name);
    return it == rec.seconds.end() ? 0.0 : it->second * 1e3;
  };
  double small = get("ShReader/20000"), large = get("ShReader/200000");
  double bash_small = get("BashSyntaxCheck/20000"), bash_large = get("BashSyntaxCheck/200000");
  std::printf("sh reader, 1 MB here-doc with 20,000 pipes: %.2f ms (goal under 50 ms)\n", small);
  if (small > 0) std::printf("sh reader, 10 MB: %.2f ms, %.1f times the 1 MB time\n", large, large / small);
  if (small > 0 && bash_small > 0)
    std::printf("bash -n / sh reader: %.2f (1 MB), %.2f (10 MB)\n", bash_small / small, bash_large / large);
  benchmark::Shutdown();
  return 0;
}
