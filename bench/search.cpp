// `search` of the folder root beside `rg -n --no-heading -j1` (one thread, the same
// folders left out, files over 2 MiB and binary files passed over by both) over a
// copy of /usr/include plus generated text, warm cache, for a literal, an
// alternation and a class-heavy pattern; then the same over four times the input.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quor_runner/files.hpp"

namespace {

namespace fs = std::filesystem;

fs::path base;
std::string rg_excludes;

struct Pattern {
  const char* name;
  const char* regex;
};
const Pattern kPatterns[] = {
    {"literal", "PTHREAD_MUTEX_INITIALIZER"},
    {"alternation", "EOPNOTSUPP|EAFNOSUPPORT|ENOTRECOVERABLE"},
    {"class", "[A-Z][a-z]+[0-9]{2,}_[a-z]+\\("},
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Source-like text with Korean comments, some files over 2 MiB and some binary ones.
void generate(const fs::path& dir) {
  std::mt19937 rng(7);
  const char* words[] = {"value", "count", "buffer", "index", "result", "handle", "length", "offset", "state", "node"};
  auto line = [&]() {
    std::string s = "    ";
    int n = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += std::string(words[rng() % 10]) + (i + 1 < n ? "_" : "");
    s += " = " + std::to_string(rng() % 100000) + ";  // 값을 계산한다\n";
    return s;
  };
  for (int f = 0; f < 400; ++f) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += line();
    write_file(dir / ("mod" + std::to_string(f % 20)) / ("gen" + std::to_string(f) + ".c"), text);
  }
  for (int f = 0; f < 5; ++f) {
    std::string text;
    while (text.size() < 3u * 1024 * 1024) text += line();
    write_file(dir / "large" / ("big" + std::to_string(f) + ".log"), text);
  }
  for (int f = 0; f < 50; ++f) {
    std::string bin(64 * 1024, '\0');
    for (auto& c : bin) c = static_cast<char>(rng() % 7 == 0 ? 0 : rng() % 256);
    write_file(dir / "bin" / ("blob" + std::to_string(f) + ".o"), bin);
  }
  write_file(dir / "node_modules/pkg/index.h", "PTHREAD_MUTEX_INITIALIZER\n");
  write_file(dir / "build/out.h", "PTHREAD_MUTEX_INITIALIZER\n");
}

// A shell command of words, each in single quotes (the paths hold none).
std::string sh(std::initializer_list<std::string> words) {
  std::string cmd;
  for (const auto& w : words) cmd.append(cmd.empty() ? "" : " ").append("'").append(w).append("'");
  return cmd;
}

void setup() {
  base = fs::temp_directory_path() / ("quor-bench-search-" + std::to_string(::getpid()));
  fs::path one = base / "x1";
  fs::create_directories(one);
  if (std::system(sh({"cp", "-r", "/usr/include", (one / "include").string()}).c_str()) != 0) std::abort();
  generate(one / "gen");
  // Four times the input: the same files again under three more names, as hard links.
  fs::path four = base / "x4";
  fs::create_directories(four);
  for (const char* copy : {"c0", "c1", "c2", "c3"})
    if (std::system(sh({"cp", "-al", one.string(), (four / copy).string()}).c_str()) != 0) std::abort();
  // Warm the page cache for both.
  if (std::system(sh({"cat", "-"}).append(" < /dev/null; find '").append(base.string()).append("' -type f -exec cat {} + > /dev/null").c_str()) != 0)
    std::abort();
  // The folders the walk never enters, as ripgrep globs.
  for (const char* d : {"node_modules", "bower_components", ".pnpm-store", "vendor", ".npm", "dist", "build", "out",
                        ".next", "target", "bin", "obj", ".git", ".svn", ".hg", ".vscode", ".idea", ".turbo", ".output",
                        "desktop", ".sst", ".cache", ".webkit-cache", "__pycache__", ".pytest_cache", "mypy_cache",
                        ".history", ".gradle", "tmp", "logs", "temp", "coverage", ".nyc_output"})
    rg_excludes.append(" -g '!").append(d).append("/'");
}

std::map<std::string, std::size_t> found;

void BM_quor_search(benchmark::State& state, const Pattern& p, const char* size) {
  auto root = quor_runner::files::Root::make(base / size);
  if (!root) std::abort();
  for (auto _ : state) {
    auto r = root->search(p.regex, "", std::nullopt, 1000000, 2000);
    const auto& lines = std::get<quor_remote::Reply::Lines>(r.kind);
    found[std::string("quor ") + p.name + " " + size] = lines.lines.size();
    benchmark::DoNotOptimize(lines);
  }
}

void BM_rg(benchmark::State& state, const Pattern& p, const char* size) {
  std::string cmd = "cd '" + (base / size).string() +
                    "' && rg -n --no-heading -j1 --hidden --no-ignore --max-filesize 2M" + rg_excludes + " -e '" +
                    p.regex + "' . > out.txt; wc -l < out.txt > count.txt";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    benchmark::DoNotOptimize(rc);
  }
  std::ifstream in(base / size / "count.txt");
  std::size_t n = 0;
  in >> n;
  found[std::string("rg ") + p.name + " " + size] = n;
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  for (const auto& p : kPatterns) {
    for (const char* size : {"x1", "x4"}) {
      benchmark::RegisterBenchmark((std::string("quor/") + p.name + "/" + size).c_str(), BM_quor_search, p, size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
      benchmark::RegisterBenchmark((std::string("rg/") + p.name + "/" + size).c_str(), BM_rg, p, size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
  }
  benchmark::Initialize(&argc, argv);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  // Benchmark names carry their settings after the name given here.
  auto secs = [&](const std::string& name) {
    for (const auto& [key, value] : rec.seconds)
      if (key.starts_with(name + "/")) return value;
    return 0.0;
  };
  std::printf("\nsearch over a copy of /usr/include plus generated text (x1), and four times that (x4):\n");
  for (const auto& p : kPatterns) {
    double q1 = secs(std::string("quor/") + p.name + "/x1"), r1 = secs(std::string("rg/") + p.name + "/x1");
    double q4 = secs(std::string("quor/") + p.name + "/x4"), r4 = secs(std::string("rg/") + p.name + "/x4");
    std::printf("  %-12s quor %7.1f ms  rg %7.1f ms  ratio %.2fx | x4: quor %7.1f ms  rg %7.1f ms  ratio %.2fx  "
                "growth quor %.2fx rg %.2fx | lines quor %zu rg %zu\n",
                p.name, q1 * 1e3, r1 * 1e3, q1 / r1, q4 * 1e3, r4 * 1e3, q4 / r4, q4 / q1, r4 / r1,
                found[std::string("quor ") + p.name + " x1"], found[std::string("rg ") + p.name + " x1"]);
  }
  std::error_code err;
  fs::remove_all(base, err);
  return 0;
}
