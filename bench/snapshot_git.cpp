// Git-mode snapshots of a repository of 50,000 tracked files in 2,000 folders beside
// what a user would otherwise run in the same repository: `git add -A && git
// write-tree` with a temporary index file, and `git status --porcelain` for the
// unchanged case. First snapshot (no shadow store yet; once taking the person's index
// over, once building its own index), unchanged snapshot, snapshot
// after 1% of the files changed. Then a chain of nested folders with a file at every
// level, 1,000, 2,000 and 4,000 levels deep: first snapshot against `git add -A &&
// git write-tree` on the same chain, and how each grows when the depth doubles.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// The first snapshots run on the whole tree (argument kTop) and on a quarter of it, for
// the growth with four times the files.
fs::path repo_of(int tops) { return tops == kTop ? bed->repo : bed->base / "repo-quarter"; }
std::string sized(const char* name, int tops) { return tops == kTop ? name : std::string(name) + " quarter"; }

void first_quor(benchmark::State& state, const char* name) {
  const int tops = static_cast<int>(state.range(0));
  const fs::path repo = repo_of(tops), store = bed->base / "first-store";
  for (auto _ : state) {
    fs::remove_all(store);
    auto l = quor_snapshot::local::Local::open(store, repo, {});
    if (!l.git) std::fprintf(stderr, "not in git mode\n");
    record(state, sized(name, tops), timed([&] {
             auto r = l.track();
             check(r);
             benchmark::DoNotOptimize(r);
           }));
    wait_for_upkeep(l);
  }
}

void BM_first_quor(benchmark::State& state) { first_quor(state, "first quor"); }

// The same first snapshot where the store cannot take the person's index over: the
// person's git converts line ends (given through the environment, so that only the
// judgement sees it and the files and the git side stay as they are), and the store
// builds its own index from the disk.
void BM_first_quor_own_index(benchmark::State& state) {
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "core.autocrlf", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "true", 1);
  first_quor(state, "first quor own index");
  for (const char* name : {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) ::unsetenv(name);
}

void BM_first_git(benchmark::State& state) {
  const int tops = static_cast<int>(state.range(0));
  const std::string index = (bed->base / "first-index").string();
  const std::string cmd = "cd '" + repo_of(tops).string() + "' && export GIT_INDEX_FILE='" + index +
                          "' && git add -A && git write-tree >/dev/null";
  for (auto _ : state) {
    fs::remove(index);
    record(state, sized("first git", tops), timed([&] {
             if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
           }));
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

// A repository holding one chain of nested folders "d/d/.../d", `depth` levels deep,
// with a file at every level and one at the bottom. Built a folder at a time through
// descriptors: the deep end lies beyond what one path may name.
fs::path chain(int depth) {
  fs::path repo = bed->base / ("chain-" + std::to_string(depth));
  fs::create_directories(repo);
  int dir = ::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level <= depth; ++level) {
    const std::string text = "level " + std::to_string(level) + "\n";
    int fd = ::openat(dir, level == depth ? "bottom.txt" : "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (::write(fd, text.data(), text.size()) < 0) std::fprintf(stderr, "write failed\n");
      ::close(fd);
    }
    if (level == depth) break;
    ::mkdirat(dir, "d", 0755);
    int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  ::close(dir);
  const std::string cmd = "cd '" + repo.string() + "' && git init -q";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return repo;
}

std::string depth_name(const char* side, int depth) { return std::string(side) + " depth " + std::to_string(depth); }

void BM_depth_quor(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const fs::path repo = chain(depth);
  const fs::path store = bed->base / ("chain-store-" + std::to_string(depth));
  for (auto _ : state) {
    fs::remove_all(store);
    auto l = quor_snapshot::local::Local::open(store, repo, {});
    if (!l.git) std::fprintf(stderr, "not in git mode\n");
    record(state, depth_name("quor", depth), timed([&] { check(l.track()); }));
    wait_for_upkeep(l);
  }
}

void BM_depth_git(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const fs::path repo = bed->base / ("chain-" + std::to_string(depth));
  const std::string index = (bed->base / ("chain-index-" + std::to_string(depth))).string();
  // git warns about every folder and file beyond the longest path it can name.
  const std::string cmd = "cd '" + repo.string() + "' && export GIT_INDEX_FILE='" + index +
                          "' && git add -A 2>/dev/null; git write-tree >/dev/null";
  for (auto _ : state) {
    fs::remove(index);
    record(state, depth_name("git", depth), timed([&] {
             if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
           }));
  }
}

constexpr int kRuns = 3;
constexpr int kQuarter = kTop / 4;
BENCHMARK(BM_first_quor)->Arg(kTop)->Arg(kQuarter)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_quor_own_index)->Arg(kTop)->Arg(kQuarter)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_git)->Arg(kTop)->Arg(kQuarter)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged_quor)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged_git_status)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged_git_add)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_percent_quor)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_percent_git)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
constexpr int kDepths[] = {1000, 2000, 4000};
BENCHMARK(BM_depth_quor)->Arg(kDepths[0])->Arg(kDepths[1])->Arg(kDepths[2])->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_depth_git)->Arg(kDepths[0])->Arg(kDepths[1])->Arg(kDepths[2])->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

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
  generate(b.base / "repo-quarter", kTop / 4);
  const std::string quarter = "cd '" + (b.base / "repo-quarter").string() +
                              "' && git init -q && git -c user.name=b -c user.email=b@example.com add -A && "
                              "git -c user.name=b -c user.email=b@example.com commit -q -m base >/dev/null";
  if (std::system(quarter.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", quarter.c_str());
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
  ratio("first, own index: track vs add+write-tree", "first quor own index", "first git", 1.5);
  for (const char* side : {"first quor", "first quor own index", "first git"}) {
    std::printf("%-22s growth for 4x the files (12,500 -> 50,000): %.2fx; linear is 4x\n", side,
                b.seconds[side] / b.seconds[std::string(side) + " quarter"]);
  }
  ratio("unchanged: track vs status", "unchanged quor", "unchanged git status", 1.5);
  ratio("unchanged: track vs add+write-tree", "unchanged quor", "unchanged git add", 1.5);
  ratio("1% changed: track vs add+write-tree", "1% quor", "1% git", 1.5);
  std::printf("\ngit-mode first snapshot of a chain of nested folders, a file at every level, quor vs git:\n");
  for (int depth : kDepths) {
    const std::string what = "depth " + std::to_string(depth) + ": track vs add+write-tree";
    ratio(what.c_str(), depth_name("quor", depth).c_str(), depth_name("git", depth).c_str(), 1.5);
  }
  std::printf("(at 4,000 levels git leaves out every file whose path is 4,096 bytes or longer; quor records them)\n");
  for (const char* side : {"quor", "git"}) {
    std::printf("%-5s growth per doubling of depth: %.2fx (1,000 -> 2,000), %.2fx (2,000 -> 4,000); linear is 2x\n",
                side, b.seconds[depth_name(side, kDepths[1])] / b.seconds[depth_name(side, kDepths[0])],
                b.seconds[depth_name(side, kDepths[2])] / b.seconds[depth_name(side, kDepths[1])]);
  }
  // rm goes down the chains a folder at a time, where one path could not name their ends.
  const std::string rm = "rm -rf '" + b.base.string() + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", rm.c_str());
  return 0;
}
