// Ignore decisions for 200,000 paths beside `git check-ignore --no-index --stdin` on
// the same ignore files.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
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

// A hostile ignore line of n "**/a" parts and "/**/c" against the path of n folders
// named a (no match: every way of placing the "**" is tried), n = 40 and 4x that,
// beside git check-ignore on the same file and path.
struct Stars {
  fs::path dir;
  std::string path;
  double ours = 0, git = 0;
  bool git_stopped = false;
};
Stars stars[2];
constexpr int kGitLimit = 30;

Stars& stars_bed(int n) {
  Stars& s = stars[n == 40 ? 0 : 1];
  if (!s.dir.empty()) return s;
  s.dir = base / ("stars-" + std::to_string(n));
  std::string line, path;
  for (int i = 0; i < n; ++i) {
    line += i ? "/**/a" : "**/a";
    path += i ? "/a" : "a";
  }
  write_file(s.dir / ".gitignore", line + "/**/c\n");
  write_file(s.dir / "path.txt", path + "\n");
  std::system(("git init -q '" + s.dir.string() + "'").c_str());
  s.path = path;
  return s;
}

void BM_quor_many_stars(benchmark::State& state) {
  Stars& s = stars_bed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t0 = Clock::now();
    quor_snapshot::ignore::Ignores ig(s.dir);
    ig.ensure_path(s.path);
    bool hit = ig.ignored(s.path, false);
    benchmark::DoNotOptimize(hit);
    s.ours = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s.ours);
  }
}

void BM_git_many_stars(benchmark::State& state) {
  Stars& s = stars_bed(static_cast<int>(state.range(0)));
  // git's own matcher is exponential in the number of "**" here: it is stopped after
  // kGitLimit seconds.
  std::string cmd = "cd '" + s.dir.string() + "' && timeout " + std::to_string(kGitLimit) +
                    " git check-ignore --no-index --stdin < path.txt > /dev/null";
  for (auto _ : state) {
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    s.git = std::chrono::duration<double>(Clock::now() - t0).count();
    s.git_stopped = WIFEXITED(rc) && WEXITSTATUS(rc) == 124;
    state.SetIterationTime(s.git);
  }
}

BENCHMARK(BM_quor_ignores)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_many_stars)->Arg(40)->Arg(160)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_many_stars)->Arg(40)->Arg(160)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_check_ignore)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ours_s > 0 && git_s > 0) {
    std::printf("\nignore decisions for %zu paths: quor %.1f ms, git check-ignore %.1f ms, ratio %.2fx\n", paths.size(),
                ours_s * 1e3, git_s * 1e3, ours_s / git_s);
  }
  if (stars[0].ours > 0 && stars[1].ours > 0) {
    std::printf("\n\"**/a\" x n + \"/**/c\" against n folders a (one path; git's time is mostly its start):\n");
    for (int i = 0; i < 2; ++i) {
      std::printf("  n = %3d: quor %9.3f ms, git check-ignore %s%9.3f ms, ratio quor/git %s%.5fx\n", i ? 160 : 40,
                  stars[i].ours * 1e3, stars[i].git_stopped ? "stopped after " : "", stars[i].git * 1e3,
                  stars[i].git_stopped ? "below " : "", stars[i].git > 0 ? stars[i].ours / stars[i].git : 0.0);
    }
    std::printf("  growth for 4x the input: quor x%.2f, git %sx%.2f (pattern parts x path parts: about 16)\n",
                stars[1].ours / stars[0].ours, stars[1].git_stopped ? "above " : "",
                stars[0].git > 0 ? stars[1].git / stars[0].git : 0.0);
  }
  std::error_code err;
  fs::remove_all(base, err);
  return 0;
}
