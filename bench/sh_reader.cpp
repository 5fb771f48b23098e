// The sh reader over a long here-document full of pipes (1 MB with 20,000 "|", and
// the same ten times over to show the time grows linearly), beside `bash -n`, the
// syntax check a user would otherwise run over the same text.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quor_remote/danger.hpp"

extern char** environ;

namespace {

// A here-document of `lines` lines of 50 bytes, each with one pipe.
std::string here_doc(std::size_t lines) {
  std::string line = "printf '%s\\n' lorem ipsum dolor | tr a-z A-Z";
  line.resize(49, ' ');
  line += '\n';
  std::string text = "cat <<'EOF'\n";
  text.reserve(lines * line.size() + 32);
  for (std::size_t i = 0; i < lines; ++i) text += line;
  text += "EOF\n";
  return text;
}

const std::string& text_of(std::size_t lines) {
  static std::map<std::size_t, std::string> texts;
  auto& t = texts[lines];
  if (t.empty()) t = here_doc(lines);
  return t;
}

void ShReader(benchmark::State& state) {
  const std::string& text = text_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    quor_remote::danger::Parsed p;
    quor_remote::danger::parse(text, 0, p);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BashSyntaxCheck(benchmark::State& state) {
  const std::string& text = text_of(static_cast<std::size_t>(state.range(0)));
  auto path = std::filesystem::temp_directory_path() / ("sh_reader_bench_" + std::to_string(getpid()) + ".sh");
  std::ofstream(path, std::ios::binary) << text;
  std::string file = path.string();
  for (auto _ : state) {
    char arg0[] = "bash", arg1[] = "-n";
    char* argv[] = {arg0, arg1, file.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("bash not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(ShReader)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BashSyntaxCheck)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration to print the ratios at the end.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto get = [&](const char* name) {
    auto it = rec.ms.find(name);
    return it == rec.ms.end() ? 0.0 : it->second;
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
