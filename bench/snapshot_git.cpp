// Git-mode snapshots of a repository of 50,000 tracked files in 2,000 folders beside
// what a user would otherwise run in the same repository: `git add -A && git
// write-tree` with a temporary index file, and `git status --porcelain` for the
// unchanged case. First snapshot (no shadow store yet), unchanged snapshot, snapshot
// after 1% of the files changed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "quor_snapshot/local.hpp"
#include "quor_sys/timing.hpp"
#include "tree_util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace tree_util;

struct Bed {
  fs::path base, repo, store;
  std::string index;  // GIT_INDEX_FILE for the git side
  std::map<std::string, double> seconds;
  int round = 0;
};
Bed* bed = nullptr;

// Changes every 100th file; both sides see the same change.
void change_one_percent() {
  ++bed->round;
  each_file(bed->repo, [](const fs::path& p, int n) {
    if (n % 100 == 0) write_file(p, content(n, bed->round));
  });
  // Let the changed files settle, as between two tool calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

void sh(const std::string& line) {
  std::string cmd = "cd '" + bed->repo.string() + "' && " + line + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}
// Exported, so that every command of the line (not only the first) uses the temporary index.
void git(const std::string& args) { sh("export GIT_INDEX_FILE='" + bed->index + "' && " + args); }

using quor_sys::timed;

quor_snapshot::local::Local local() {
  auto l = quor_snapshot::local::Local::open(bed->store, bed->repo, {});
  if (!l.git) std::fprintf(stderr, "not in git mode\n");
  return l;
}

void record(benchmark::State& state, const std::string& name, double s) {
  state.SetIterationTime(s);
  bed->seconds[name] += s / static_cast<double>(state.max_iterations);
}

void check(const quor_remote::Result<std::string>& r) {
  if (!r) std::fprintf(stderr, "snapshot failed: %s\n", r.error().text().c_str());
}

// A new store's first snapshot starts its daily upkeep (a full repack) in the
// background; it is let finish so that it does not run beside later measurements.
void wait_for_upkeep(const quor_snapshot::local::Local& l) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 1200 && fs::exists(l.git->store / "quor-pack.lock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void BM_first_quor(benchmark::State& state) {
  for (auto _ : state) {
    fs::remove_all(bed->store);
    auto l = local();
    record(state, "first quor", timed([&] {
             auto r = l.track();
             check(r);
             benchmark::DoNotOptimize(r);
           }));
    wait_for_upkeep(l);
  }
}

void BM_first_git(benchmark::State& state) {
  for (auto _ : state) {
    fs::remove(bed->index);
    record(state, "first git", timed([] { git("git add -A && git write-tree"); }));
  }
}

void BM_unchanged_quor(benchmark::State& state) {
  auto l = local();
  check(l.track());
  for (auto _ : state) record(state, "unchanged quor", timed([&] { check(l.track()); }));
}

void BM_unchanged_git_status(benchmark::State& state) {
  sh("git status --porcelain");
  for (auto _ : state) record(state, "unchanged git status", timed([] { sh("git status --porcelain"); }));
}

void BM_unchanged_git_add(benchmark::State& state) {
  git("git add -A && git write-tree");
  for (auto _ : state) record(state, "unchanged git add", timed([] { git("git add -A && git write-tree"); }));
}

void BM_one_percent_quor(benchmark::State& state) {
  auto l = local();
  for (auto _ : state) {
    change_one_percent();
    record(state, "1% quor", timed([&] { check(l.track()); }));
    // Brings the git side's index to the same state, untimed.
    git("git add -A && git write-tree");
  }
}

void BM_one_percent_git(benchmark::State& state) {
  auto l = local();
  for (auto _ : state) {
    change_one_percent();
    record(state, "1% git", timed([] { git("git add -A && git write-tree"); }));
    check(l.track());
  }
}

constexpr int kRuns = 3;
BENCHMARK(BM_first_quor)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_git)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged_quor)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged_git_status)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged_git_add)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_percent_quor)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_percent_git)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Bed b;
  bed = &b;
  b.base = fs::temp_directory_path() / ("quor-bench-snapshot-git-" + std::to_string(::getpid()));
  b.repo = b.base / "repo";
  b.store = b.base / "store";
  b.index = (b.base / "git-index").string();
  generate(b.repo);
  sh("git init -q && git -c user.name=b -c user.email=b@example.com add -A && "
     "git -c user.name=b -c user.email=b@example.com commit -q -m base");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto ratio = [&](const char* what, const char* ours, const char* theirs, double target) {
    double r = b.seconds[ours] / b.seconds[theirs];
    std::printf("%-36s %8.1f ms vs %8.1f ms  ratio %.2fx (target at most %.1fx)\n", what, b.seconds[ours] * 1e3,
                b.seconds[theirs] * 1e3, r, target);
  };
  std::printf("\ngit-mode snapshot of a repository of 50,000 tracked files, quor vs git:\n");
  ratio("first: track vs add+write-tree", "first quor", "first git", 1.5);
  ratio("unchanged: track vs status", "unchanged quor", "unchanged git status", 1.5);
  ratio("unchanged: track vs add+write-tree", "unchanged quor", "unchanged git add", 1.5);
  ratio("1% changed: track vs add+write-tree", "1% quor", "1% git", 1.5);
  std::error_code err;
  fs::remove_all(b.base, err);
  return 0;
}
