// Copy-mode snapshots of a generated tree (50,000 small files in 2,000 folders) beside
// what a user would otherwise run on a copy of the same tree: `git add -A && git
// write-tree` with a fresh index file, and `git status --porcelain` for the unchanged
// case. First snapshot, unchanged snapshot, snapshot after 1% of the files changed.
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
#include <vector>
#include <algorithm>

#include "quor_snapshot/local.hpp"
#include "quor_sys/timing.hpp"
#include "tree_util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace tree_util;

struct Bed {
  fs::path base, ours, theirs, store;
  std::string index;  // GIT_INDEX_FILE for the git side
  std::map<std::string, std::vector<double>> seconds;
  int round = 0;
};
Bed* bed = nullptr;

// Changes every 100th file in both trees.
void change_one_percent() {
  ++bed->round;
  for (const fs::path& root : {bed->ours, bed->theirs}) {
    each_file(root, [](const fs::path& p, int n) {
      if (n % 100 == 0) write_file(p, content(n, bed->round));
    });
  }
}

void git(const std::string& args) {
  std::string cmd = "cd '" + bed->theirs.string() + "' && export GIT_INDEX_FILE='" + bed->index + "' && { " + args + "; } >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

using quor_sys::timed;

quor_snapshot::local::Local local() { return quor_snapshot::local::Local::open(bed->store, bed->ours, {}); }

// Each case runs ours and git's turn about, so that a machine busy with other work
// weighs on both alike; medians are compared.
void record(const std::string& name, double s) { bed->seconds[name].push_back(s); }

void BM_first(benchmark::State& state) {
  for (auto _ : state) {
    fs::remove_all(bed->store);
    auto l = local();
    double ours = timed([&] { benchmark::DoNotOptimize(l.track()); });
    fs::remove(bed->index);
    fs::remove_all(bed->theirs / ".git/objects");
    fs::create_directories(bed->theirs / ".git/objects");
    double theirs = timed([] { git("git add -A && git write-tree"); });
    record("first quor", ours);
    record("first git", theirs);
    state.SetIterationTime(ours);
  }
}

void BM_unchanged(benchmark::State& state) {
  auto l = local();
  (void)l.track();
  git("git add -A && git write-tree && git status --porcelain");
  for (auto _ : state) {
    double ours = timed([&] { benchmark::DoNotOptimize(l.track()); });
    double status = timed([] { git("git status --porcelain"); });
    double add = timed([] { git("git add -A && git write-tree"); });
    record("unchanged quor", ours);
    record("unchanged git status", status);
    record("unchanged git add", add);
    state.SetIterationTime(ours);
  }
}

void BM_one_percent(benchmark::State& state) {
  auto l = local();
  for (auto _ : state) {
    change_one_percent();
    double ours = timed([&] { benchmark::DoNotOptimize(l.track()); });
    double theirs = timed([] { git("git add -A && git write-tree"); });
    record("1% quor", ours);
    record("1% git", theirs);
    state.SetIterationTime(ours);
  }
}

// A store over its cap gives up its oldest snapshots one at a time; the trees of the
// ones left are looked at again after each. Eight snapshots, 1% of the files changed
// between each, expired down to the newest; each round starts from a copy of the store
// with its file times kept. Not part of the comparison with git.
void BM_expire_to_newest(benchmark::State& state) {
  fs::path root = bed->base / "expire";
  fs::remove_all(root);
  auto l = quor_snapshot::local::Local::open(root, bed->ours, {});
  for (int i = 0; i < 8; ++i) {
    if (i > 0) change_one_percent();
    benchmark::DoNotOptimize(l.track());
  }
  quor_snapshot::marks::Store copy{bed->base / "expire-copy"};
  std::string cp = "cp -a '" + quor_snapshot::store_dir(l).string() + "' '" + copy.root.string() + "'";
  for (auto _ : state) {
    fs::remove_all(copy.root);
    if (std::system(cp.c_str()) != 0) state.SkipWithError("cannot copy the store");
    double s = timed([&] { copy.expire(std::chrono::hours(24 * 7), 0, std::chrono::seconds(0)); });
    state.SetIterationTime(s);
  }
  fs::remove_all(root);
  fs::remove_all(copy.root);
}

BENCHMARK(BM_first)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_percent)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_expire_to_newest)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Bed b;
  bed = &b;
  b.base = fs::temp_directory_path() / ("quor-bench-snapshot-" + std::to_string(::getpid()));
  b.ours = b.base / "ours";
  b.theirs = b.base / "theirs";
  b.store = b.base / "store";
  b.index = (b.base / "git-index").string();
  generate(b.ours);
  fs::copy(b.ours, b.theirs, fs::copy_options::recursive);
  std::system(("git init -q '" + b.theirs.string() + "'").c_str());
  // Files written in the last 2 s are read again by design (and git hashes racily
  // clean files too): start with a tree that has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto ratio = [&](const char* what, const char* ours, const char* theirs, double target) {
    double o = median(b.seconds[ours]), t = median(b.seconds[theirs]);
    std::printf("%-36s %8.1f ms vs %8.1f ms  ratio %.2fx (target at most %.1fx)\n", what, o * 1e3, t * 1e3, o / t,
                target);
  };
  std::printf("\nsnapshot of 50,000 files in 2,000 folders, quor vs git (medians):\n");
  ratio("first: track vs add+write-tree", "first quor", "first git", 1.5);
  ratio("unchanged: track vs status", "unchanged quor", "unchanged git status", 1.0);
  ratio("unchanged: track vs add+write-tree", "unchanged quor", "unchanged git add", 1.0);
  ratio("1% changed: track vs add+write-tree", "1% quor", "1% git", 1.5);
  std::error_code err;
  fs::remove_all(b.base, err);
  return 0;
}
