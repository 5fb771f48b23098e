// Line counts and patch of two 2 MiB source-like files with 1% of their lines
// changed (replaced, inserted or removed at random places), beside
// `git diff --no-index --numstat` on the same two files, the command a user would
// otherwise run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "quor_snapshot/diff.hpp"

namespace {

struct Pair {
  std::string old_bytes;
  std::string new_bytes;
};

std::string source_line(std::mt19937_64& rng) {
  static const char* words[] = {"int", "return", "value", "const", "auto", "std::string", "if", "for", "else",
                                "result", "count", "index", "name", "path", "size_t", "=", "+", "(", ")",
                                "nullptr", "true", "false", "data", "buffer", "push_back", "error", "json"};
  switch (rng() % 10) {
    case 0:
      return "\n";
    case 1:
      return std::string(2 * (rng() % 4), ' ') + "}\n";
    default: {
      std::string l(2 * (1 + rng() % 4), ' ');
      for (int w = 0, n = 3 + static_cast<int>(rng() % 7); w < n; ++w) {
        l += words[rng() % std::size(words)];
        l += ' ';
      }
      l += std::to_string(rng() % 1000);
      l += ";\n";
      return l;
    }
  }
}

Pair make_pair_of_files() {
  std::mt19937_64 rng(2024);
  std::vector<std::string> old_lines;
  std::size_t size = 0;
  while (size < (2u << 20)) {
    old_lines.push_back(source_line(rng));
    size += old_lines.back().size();
  }
  std::vector<std::string> new_lines;
  new_lines.reserve(old_lines.size() + 1000);
  for (const auto& l : old_lines) {
    if (rng() % 100 != 0) {
      new_lines.push_back(l);
      continue;
    }
    switch (rng() % 3) {
      case 0:  // replaced
        new_lines.push_back(source_line(rng));
        break;
      case 1:  // a line inserted before
        new_lines.push_back(source_line(rng));
        new_lines.push_back(l);
        break;
      default:  // removed
        break;
    }
  }
  Pair p;
  for (const auto& l : old_lines) p.old_bytes += l;
  for (const auto& l : new_lines) p.new_bytes += l;
  return p;
}

const Pair& files() {
  static const Pair p = make_pair_of_files();
  return p;
}

void BM_counts(benchmark::State& state) {
  const Pair& p = files();
  for (auto _ : state) benchmark::DoNotOptimize(quor_snapshot::diff::counts(p.old_bytes, p.new_bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (p.old_bytes.size() + p.new_bytes.size())));
}
BENCHMARK(BM_counts)->Unit(benchmark::kMillisecond);

void BM_render(benchmark::State& state) {
  const Pair& p = files();
  for (auto _ : state) benchmark::DoNotOptimize(quor_snapshot::diff::render("src/big.cpp", p.old_bytes, p.new_bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (p.old_bytes.size() + p.new_bytes.size())));
}
BENCHMARK(BM_render)->Unit(benchmark::kMillisecond);

// Two unrelated files: the search runs to the edit cap and gives up, the most it
// ever does.
void BM_render_unrelated(benchmark::State& state) {
  const Pair& p = files();
  static const std::string other = [] {
    std::mt19937_64 rng(7);
    std::string s;
    while (s.size() < (2u << 20)) s += source_line(rng);
    return s;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(quor_snapshot::diff::render("src/big.cpp", p.old_bytes, other));
}
BENCHMARK(BM_render_unrelated)->Unit(benchmark::kMillisecond);

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const Pair& p = files();
  std::string tmpl = (std::filesystem::temp_directory_path() / "quor-line-diff-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "old.cpp", std::ios::binary) << p.old_bytes;
  std::ofstream(dir / "new.cpp", std::ios::binary) << p.new_bytes;

  // Ours reads the two files too, so both sides start from the same disk state.
  std::pair<std::uint64_t, std::uint64_t> ours_counts;
  double ours = best_seconds(10, [&] {
    ours_counts = quor_snapshot::diff::counts(slurp(dir / "old.cpp"), slurp(dir / "new.cpp"));
  });

  std::string cmd = "cd '" + dir.string() + "' && git diff --no-index --numstat old.cpp new.cpp";
  std::string git_out;
  double git = best_seconds(10, [&] {
    git_out.clear();
    FILE* f = popen(cmd.c_str(), "r");
    char buf[256];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) git_out.append(buf, n);
    pclose(f);
  });
  std::filesystem::remove_all(dir);

  std::printf("files: %zu and %zu bytes\n", p.old_bytes.size(), p.new_bytes.size());
  std::printf("counts: %.2f ms, +%lu -%lu\n", ours * 1e3, static_cast<unsigned long>(ours_counts.first),
              static_cast<unsigned long>(ours_counts.second));
  std::printf("git diff --no-index --numstat: %.2f ms, %s", git * 1e3, git_out.c_str());
  std::printf("ratio counts/git: %.3f\n", ours / git);
  return 0;
}
