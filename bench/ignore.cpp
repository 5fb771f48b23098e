// Ignore decisions for 200,000 paths beside `git check-ignore --no-index --stdin` on
// the same ignore files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quor_snapshot/ignore.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path base;
std::vector<std::string> paths;
double ours_s = 0, git_s = 0;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void setup() {
  base = fs::temp_directory_path() / ("quor-bench-ignore-" + std::to_string(::getpid()));
  write_file(base / ".gitignore",
             "# build output\n*.o\n*.a\n*.so\n/dist/\nbuild/\n*.log\n!important.log\n.env\n.env.*\n"
             "coverage/\n*.tmp\n*~\n.DS_Store\nsrc/**/generated/\ndocs/_build/\n*.py[cod]\n__pycache__/\n"
             "/config/local.*\n[Tt]humbs.db\n");
  const char* exts[] = {".c", ".h", ".o", ".log", ".txt", ".pyc", ".md", ".tmp", ".js", ".json"};
  for (int a = 0; a < 20; ++a) {
    std::string top = (a % 5 == 0 ? "src/" : "pkg") + std::to_string(a);
    if (a % 3 == 0) write_file(base / top / ".gitignore", "*.json\n!package.json\nout/\nsecret*\n");
    for (int b = 0; b < 50; ++b) {
      std::string dir = top + "/m" + std::to_string(b);
      if (b % 10 == 0) dir += "/generated";
      if (b % 7 == 0) dir += "/out";
      for (int c = 0; c < 200; ++c) paths.push_back(dir + "/file" + std::to_string(c) + exts[(a + b + c) % 10]);
    }
  }
  std::ofstream list(base / "paths.txt");
  for (const auto& p : paths) list << p << "\n";
  std::system(("git init -q '" + base.string() + "'").c_str());
}

void BM_quor_ignores(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    quor_snapshot::ignore::Ignores ig(base);
    std::size_t hits = 0;
    for (const auto& p : paths) {
      ig.ensure_path(p);
      hits += ig.ignored(p, false) ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    ours_s += s / static_cast<double>(state.max_iterations);
    state.counters["ignored"] = static_cast<double>(hits);
  }
}

void BM_git_check_ignore(benchmark::State& state) {
  std::string cmd = "cd '" + base.string() + "' && git check-ignore --no-index --stdin < paths.txt > /dev/null";
  for (auto _ : state) {
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    benchmark::DoNotOptimize(rc);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    git_s += s / static_cast<double>(state.max_iterations);
  }
}

BENCHMARK(BM_quor_ignores)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_check_ignore)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nignore decisions for %zu paths: quor %.1f ms, git check-ignore %.1f ms, ratio %.2fx\n", paths.size(),
              ours_s * 1e3, git_s * 1e3, ours_s / git_s);
  std::error_code err;
  fs::remove_all(base, err);
  return 0;
}
