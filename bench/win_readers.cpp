// The PowerShell and cmd readers on large texts: 1 MB holding 20,000 "|" (as one long
// pipeline, and inside a here-string or quoted run), then ten times that. The time
// must grow with the text, not faster. No PowerShell or cmd.exe runs here, so the
// reference is the shell a user has at hand: `dash -n` reading the same pipeline text
// (parse only, nothing runs; bash's parser gives up on a pipeline this long).
//
// The large texts' buffers lie above glibc's mmap threshold, so each run takes fresh
// pages from the kernel; where that is slow (some virtual machines) the 10 MB time grows
// faster than the text although the work does not. Running with
// GLIBC_TUNABLES=glibc.malloc.mmap_max=0 keeps freed memory for reuse and shows the
// reader's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quor_remote/cmdexe.hpp"
#include "quor_remote/ps.hpp"

namespace {

constexpr int kPipes = 20000;

// About 52 bytes per segment, so 20,000 segments make about 1 MB.
std::string pipeline(const char* program, int scale) {
  std::string out;
  out.reserve(static_cast<std::size_t>(kPipes) * scale * 56);
  char buf[96];
  for (int k = 0; k < kPipes * scale; ++k) {
    std::snprintf(buf, sizeof buf, "%s -Path work/project/src/file_%07d.txt | ", program, k);
    out += buf;
  }
  out += "Out-Null";
  return out;
}

std::string ps_here_string(int scale) { return "echo @'\n" + pipeline("Get-Item", scale) + "\n'@"; }
std::string cmd_quoted(int scale) { return "echo \"" + pipeline("type", scale) + "\""; }

void BM_ps_pipeline(benchmark::State& state) {
  auto text = pipeline("Get-Item", static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quor_remote::ps::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_ps_here_string(benchmark::State& state) {
  auto text = ps_here_string(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quor_remote::ps::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_cmd_pipeline(benchmark::State& state) {
  auto text = pipeline("type", static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quor_remote::cmdexe::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_cmd_quoted(benchmark::State& state) {
  auto text = cmd_quoted(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quor_remote::cmdexe::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ps_pipeline)->Arg(1)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ps_here_string)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cmd_pipeline)->Arg(1)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cmd_quoted)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

template <class F>
double best_ms(F f, int runs = 5) {
  double best = 1e300;
  for (int k = 0; k < runs; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// Our readers beside `dash -n` on the same 1 MB pipeline (sh syntax as well).
void compare_with_dash() {
  auto text = pipeline("type", 1);
  auto file = std::filesystem::temp_directory_path() / "quor_win_readers_bench.sh";
  std::ofstream(file, std::ios::binary) << text << '\n';
  const std::string cmd = "dash -n '" + file.string() + "' >/dev/null 2>&1";
  if (std::system("command -v dash >/dev/null 2>&1") != 0) {
    std::printf("dash not found: no reference run\n");
    return;
  }
  double dash = best_ms([&] { (void)std::system(cmd.c_str()); }, 3);
  double ps = best_ms([&] { benchmark::DoNotOptimize(quor_remote::ps::parse(text)); });
  double cmdexe = best_ms([&] { benchmark::DoNotOptimize(quor_remote::cmdexe::parse(text)); });
  std::filesystem::remove(file);
  std::printf("1 MB, 20000 pipes: dash -n %.1f ms, ps::parse %.1f ms (ratio %.2f), cmdexe::parse %.1f ms (ratio %.2f)\n",
              dash, ps, ps / dash, cmdexe, cmdexe / dash);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_dash();
  return 0;
}
