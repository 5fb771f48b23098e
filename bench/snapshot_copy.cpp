// Copy-mode snapshots of a generated tree (50,000 small files in 2,000 folders) beside
// what a user would otherwise run on a copy of the same tree: `git add -A && git
// write-tree` with a fresh index file, and `git status --porcelain` for the unchanged
// case. First snapshot, unchanged snapshot, snapshot after 1% of the files changed.
// The same three on one wide folder (25,000 and 100,000 files side by side in it)
// beside `git add -A && git write-tree`, with the peak of live heap bytes per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "heap_count.hpp"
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

// What a snapshot's record holds: the files whose content the store has (a file left
// out, for want of time say, is an entry too and does not count), the files left out
// for want of time, and the bytes of its names and entries.
struct Counted {
  std::size_t stored = 0, late = 0;
  double record = 0;
};
Counted count_record(const quor_snapshot::local::Local& l, const std::optional<std::string>& id) {
  Counted c;
  if (!id) return c;
  quor_snapshot::marks::Store st{quor_snapshot::store_dir(l)};
  auto m = st.get(*id);
  if (!m) return c;
  for (const auto& folder : m->entries.folders) {
    c.record += static_cast<double>(folder.name.size());
    for (const auto& [name, e] : folder.e) {
      c.record += static_cast<double>(name.size() + sizeof(e) + e.h.size() + e.to.size());
      if (e.k == quor_snapshot::marks::Kind::file && st.has_blob(e.h)) ++c.stored;
      if (e.k == quor_snapshot::marks::Kind::skip && e.w == quor_snapshot::marks::Why::time) ++c.late;
    }
  }
  return c;
}

// One folder holding n small files and nothing else, n = 25,000 and 4x that: first
// snapshot, unchanged, and 1% of the files changed, each beside `git add -A && git
// write-tree` on a copy of the same folder. The copy-mode walk's entry budget (50,000)
// would leave most of the larger folder out; it is raised to the git-mode budget here,
// so that both sides hold every file and the growth measures the folder's width.
struct Peaks {
  double heap = 0;      // live heap bytes at the peak of a snapshot, above those before it
  double resident = 0;  // the process's resident bytes at their peak during the snapshot
};
struct Wide {
  fs::path ours, theirs, store;
  std::string index;
  int round = 0;
  Peaks first, unchanged;
};
std::map<int, Wide> g_wide;

Wide& wide_folder(int files) {
  Wide& w = g_wide[files];
  if (!w.ours.empty()) return w;
  w.ours = bed->base / num("wide-quor-", files);
  w.theirs = bed->base / num("wide-git-", files);
  w.store = bed->base / num("wide-store-", files);
  w.index = (bed->base / num("wide-index-", files)).string();
  fs::create_directories(w.ours);
  for (int i = 0; i < files; ++i) write_file(w.ours / num("f", i, ".txt"), content(i, 0));
  fs::copy(w.ours, w.theirs, fs::copy_options::recursive);
  std::system(("git init -q '" + w.theirs.string() + "'").c_str());
  // Files written in the last 2 s are read again by design: let the folder settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  return w;
}

quor_snapshot::local::Local wide_local(const Wide& w) {
  auto l = quor_snapshot::local::Local::open(w.store, w.ours, {});
  l.walk_limit = l.git_walk_limit;
  return l;
}

void wide_git(const Wide& w, const std::string& args) {
  std::string cmd = "cd '" + w.theirs.string() + "' && export GIT_INDEX_FILE='" + w.index + "' && { " + args +
                    "; } >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
double status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) * 1024;
  }
  return 0;
}

// Snapshot time, with the peaks of live heap and of resident memory it reached (the
// kernel's high-water mark is set back to the present size first). The resident size
// is the whole process's: what the allocator still holds of earlier work counts too.
double tracked(const quor_snapshot::local::Local& l, Peaks* peaks = nullptr) {
  std::size_t base = g_live.load();
  g_peak.store(base);
  std::ofstream("/proc/self/clear_refs") << "5";
  double s = timed([&] { benchmark::DoNotOptimize(l.track()); });
  if (peaks != nullptr) {
    peaks->heap = static_cast<double>(g_peak.load() - base);
    peaks->resident = status_bytes("VmHWM");
  }
  return s;
}

// The snapshot store of the wide folder with its first snapshot taken, and git's
// index of the same folder.
quor_snapshot::local::Local wide_tracked(const Wide& w) {
  auto l = wide_local(w);
  (void)l.track();
  wide_git(w, "git add -A && git write-tree");
  return l;
}

// Our time for one round, then git's on the same folder, both recorded for the ratio.
void beside_git(benchmark::State& state, const Wide& w, const char* what, double ours, const Peaks* peaks) {
  const double theirs = timed([&] { wide_git(w, "git add -A && git write-tree"); });
  const int files = static_cast<int>(state.range(0));
  record(num(what, files, " quor"), ours);
  record(num(what, files, " git"), theirs);
  if (peaks != nullptr) state.counters["peak_MB"] = peaks->heap / 1e6;
  state.SetIterationTime(ours);
}

void BM_wide_first(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Wide& w = wide_folder(files);
  for (auto _ : state) {
    fs::remove_all(w.store);
    auto l = wide_local(w);
    double ours = tracked(l, &w.first);
    fs::remove(w.index);
    fs::remove_all(w.theirs / ".git/objects");
    fs::create_directories(w.theirs / ".git/objects");
    beside_git(state, w, "wide first ", ours, &w.first);
  }
}

void BM_wide_unchanged(benchmark::State& state) {
  Wide& w = wide_folder(static_cast<int>(state.range(0)));
  auto l = wide_tracked(w);
  for (auto _ : state) beside_git(state, w, "wide unchanged ", tracked(l, &w.unchanged), &w.unchanged);
}

void BM_wide_one_percent(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Wide& w = wide_folder(files);
  auto l = wide_tracked(w);
  for (auto _ : state) {
    ++w.round;
    for (const fs::path& dir : {w.ours, w.theirs}) {
      for (int i = 0; i < files; i += 100) write_file(dir / num("f", i, ".txt"), content(i, w.round));
    }
    beside_git(state, w, "wide 1% ", tracked(l), nullptr);
  }
}

// A folder n levels deep with one small file on each level, n = 500 and 4x that: the
// walk and the copy must cost about the same per level however deep it lies. Beside
// `git add -A && git write-tree` on a copy of the same folder.
fs::path deep_folder(int levels, const char* side) {
  fs::path top = bed->base / (std::string("deep-") + side + "-" + std::to_string(levels));
  if (fs::exists(top)) return top;
  std::string rel;
  for (int i = 0; i < levels; ++i) {
    rel += i ? "/d" : "d";
    fs::create_directories(top / rel);
    write_file(top / rel / "f.txt", num("level ", i, "\n"));
  }
  if (std::string(side) == "git") std::system(("git init -q '" + top.string() + "'").c_str());
  return top;
}

void BM_deep(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  fs::path ours = deep_folder(levels, "quor"), theirs = deep_folder(levels, "git");
  fs::path store = bed->base / "deep-store";
  std::string index = (bed->base / "deep-git-index").string();
  for (auto _ : state) {
    fs::remove_all(store);
    auto l = quor_snapshot::local::Local::open(store, ours, {});
    std::optional<std::string> id;
    double quor = timed([&] {
      auto got = l.track();
      if (got) id = *got;
    });
    Counted counted = count_record(l, id);
    fs::remove(index);
    fs::remove_all(theirs / ".git/objects");
    fs::create_directories(theirs / ".git/objects");
    std::string cmd = "cd '" + theirs.string() + "' && export GIT_INDEX_FILE='" + index +
                      "' && git add -A && git write-tree >/dev/null";
    double git_s = timed([&] {
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: git add at %d levels\n", levels);
    });
    record("deep " + std::to_string(levels) + " quor", quor);
    record("deep " + std::to_string(levels) + " git", git_s);
    state.counters["stored"] = static_cast<double>(counted.stored);
    state.counters["late"] = static_cast<double>(counted.late);
    state.SetIterationTime(quor);
  }
  fs::remove_all(store);
}

// A chain of folders n levels deep, one small file on each level, n = 2,500 and 4x
// that: deeper than one path may be long, so it is made and removed level by level
// through descriptors. Beside `find` over the same chain; with the peak of live heap
// bytes during the snapshot against the size of the record it makes (its names and
// entries), and how many of the chain's files it stored. Files of one size and time
// are copied deepest first, so each must cost the same wherever the one before lay.
// Writes a small file into the folder `dir`.
void put_at(int dir, const char* name, const std::string& text) {
  int f = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0) return;
  if (::write(f, text.data(), text.size()) < 0) std::fprintf(stderr, "cannot write %s\n", name);
  ::close(f);
}

// A chain of folders "d" below `top`, `levels` deep, made through descriptors; `fill`
// writes the files of each level into its folder.
fs::path make_chain(const fs::path& top, int levels, const std::function<void(int dir, int level)>& fill) {
  if (fs::exists(top)) return top;
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    fill(fd, i);
    ::mkdirat(fd, "d", 0755);
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  if (fd >= 0) ::close(fd);
  return top;
}

fs::path deep_chain(int levels) {
  return make_chain(bed->base / num("chain-", levels), levels,
                    [](int dir, int i) { put_at(dir, "f.txt", num("level ", i, "\n")); });
}

void remove_deep(const fs::path& p) {
  std::string cmd = "rm -rf '" + p.string() + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

struct ChainRun {
  double peak = 0, record = 0;  // peak heap bytes during the snapshot, bytes of its record
  std::size_t stored = 0, late = 0;  // files stored, files left out for want of time
};
std::map<int, ChainRun> g_chain;

void BM_deep_chain(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  fs::path top = deep_chain(levels);
  fs::path store = bed->base / "chain-store";
  // find prints every path, as the snapshot records every path.
  std::string find = "find '" + top.string() + "' >/dev/null";
  for (auto _ : state) {
    remove_deep(store);
    auto l = quor_snapshot::local::Local::open(store, top, {});
    std::size_t base = g_live.load();
    g_peak.store(base);
    std::optional<std::string> id;
    double quor = timed([&] {
      auto got = l.track();
      if (got) id = *got;
    });
    double peak = static_cast<double>(g_peak.load() - base);
    Counted counted = count_record(l, id);
    double find_s = timed([&] {
      if (std::system(find.c_str()) != 0) std::fprintf(stderr, "failed: find at %d levels\n", levels);
    });
    record(num("chain ", levels, " quor"), quor);
    record(num("chain ", levels, " find"), find_s);
    g_chain[levels] = {peak, counted.record, counted.stored, counted.late};
    state.counters["stored"] = static_cast<double>(counted.stored);
    state.counters["late"] = static_cast<double>(counted.late);
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["record_MB"] = counted.record / 1e6;
    state.SetIterationTime(quor);
  }
  remove_deep(store);
}

// The paths that differ between two snapshots of a chain n levels deep, one file per
// level, after the file on the top level, the middle one and the deepest changed and a
// file was added at the bottom. Beside `diff -rq` and `git diff --no-index
// --name-only` of the two trees, while their paths stay short enough for those tools
// (n = 400 and 1,600); deeper (2,500 and 10,000) ours alone, for its growth.
fs::path listing_chain(int levels, bool after) {
  return make_chain(bed->base / num(after ? "list-b-" : "list-a-", levels), levels, [&](int dir, int i) {
    const bool changed = after && (i == 0 || i == levels / 2 || i == levels - 1);
    put_at(dir, "f.txt", num(changed ? "changed level " : "level ", i, "\n"));
    if (after && i == levels - 1) put_at(dir, "new.txt", "new\n");
  });
}

struct Listed {
  std::string from, to;
  std::size_t paths = 0;
};
std::map<int, Listed> g_listed;

void BM_listing(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  const fs::path a = listing_chain(levels, false), b = listing_chain(levels, true);
  // Both snapshots are of one folder: each tree is moved into its place in turn.
  const fs::path place = bed->base / num("list-", levels), store = bed->base / "list-store";
  fs::create_directories(place);
  auto l = quor_snapshot::local::Local::open(store, place, {});
  fs::remove(place);
  Listed& got = g_listed[levels];
  for (const auto& [tree, id] : {std::pair{a, &got.from}, std::pair{b, &got.to}}) {
    fs::rename(tree, place);
    auto made = l.track();
    fs::rename(place, tree);
    if (!made) state.SkipWithError(made.error().text().c_str());
    *id = made ? *made : "";
  }
  const bool tools = levels <= 1600;
  const std::string rel_a = fs::relative(a, bed->base).string(), rel_b = fs::relative(b, bed->base).string();
  const std::string diff = "cd '" + bed->base.string() + "' && diff -rq " + rel_a + " " + rel_b + " >/dev/null";
  const std::string git = "cd '" + bed->base.string() + "' && git diff --no-index --name-only " + rel_a + " " + rel_b +
                          " >/dev/null";
  for (auto _ : state) {
    std::size_t base = g_live.load();
    g_peak.store(base);
    double ours = timed([&] {
      auto listed = l.files(got.from, got.to);
      got.paths = listed ? listed->size() : 0;
    });
    state.counters["peak_MB"] = static_cast<double>(g_peak.load() - base) / 1e6;
    record(num("list ", levels, " quor"), ours);
    if (tools) {
      record(num("list ", levels, " diff"), timed([&] { (void)std::system(diff.c_str()); }));
      record(num("list ", levels, " git"), timed([&] { (void)std::system(git.c_str()); }));
    }
    state.counters["paths"] = static_cast<double>(got.paths);
    state.SetIterationTime(ours);
  }
  remove_deep(store);
}

BENCHMARK(BM_first)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_percent)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wide_first)->Arg(25000)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wide_unchanged)->Arg(25000)->Arg(100000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wide_one_percent)->Arg(25000)->Arg(100000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_expire_to_newest)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep)->Arg(500)->Arg(2000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep_chain)->Arg(2500)->Arg(10000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_listing)->Arg(400)->Arg(1600)->Arg(2500)->Arg(10000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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
  if (!b.seconds["first quor"].empty()) {
    std::printf("\nsnapshot of 50,000 files in 2,000 folders, quor vs git (medians):\n");
    ratio("first: track vs add+write-tree", "first quor", "first git", 1.5);
    ratio("unchanged: track vs status", "unchanged quor", "unchanged git status", 1.0);
    ratio("unchanged: track vs add+write-tree", "unchanged quor", "unchanged git add", 1.0);
    ratio("1% changed: track vs add+write-tree", "1% quor", "1% git", 1.5);
  }
  if (!b.seconds["wide first 25000 quor"].empty() && !b.seconds["wide first 100000 quor"].empty()) {
    std::printf("\nsnapshot of one folder holding n files, quor vs git add+write-tree (medians):\n");
    for (const char* what : {"first", "unchanged", "1%"}) {
      for (int n : {25000, 100000}) {
        std::string k = std::string("wide ") + what + num(" ", n);
        double q = median(b.seconds[k + " quor"]), g = median(b.seconds[k + " git"]);
        std::printf("  %-9s n = %6d: %8.1f ms vs %8.1f ms  ratio %.2fx\n", what, n, q * 1e3, g * 1e3, q / g);
      }
      std::string k = std::string("wide ") + what;
      std::printf("  %-9s growth for 4x the files: quor x%.2f, git x%.2f (linear: about 4)\n", what,
                  median(b.seconds[k + " 100000 quor"]) / median(b.seconds[k + " 25000 quor"]),
                  median(b.seconds[k + " 100000 git"]) / median(b.seconds[k + " 25000 git"]));
    }
    for (int n : {25000, 100000}) {
      const Wide& w = g_wide[n];
      for (const auto& [what, p] : {std::pair{"first", &w.first}, std::pair{"unchanged", &w.unchanged}}) {
        std::printf("  peak, n = %6d, %-9s: heap %6.1f MB (%4.0f bytes a file), process resident %6.1f MB (%4.0f bytes a file)\n",
                    n, what, p->heap / 1e6, p->heap / n, p->resident / 1e6, p->resident / n);
      }
    }
  }
  if (!b.seconds["deep 500 quor"].empty() && !b.seconds["deep 2000 quor"].empty()) {
    std::printf("\nfirst snapshot of a folder n levels deep, one file per level, quor vs git add+write-tree (medians):\n");
    for (int n : {500, 2000}) {
      std::string k = "deep " + std::to_string(n);
      std::printf("  n = %4d: %8.1f ms vs %8.1f ms  ratio %.2fx\n", n, median(b.seconds[k + " quor"]) * 1e3,
                  median(b.seconds[k + " git"]) * 1e3, median(b.seconds[k + " quor"]) / median(b.seconds[k + " git"]));
    }
    std::printf("  growth for 4x the depth: quor x%.2f, git x%.2f (linear: about 4)\n",
                median(b.seconds["deep 2000 quor"]) / median(b.seconds["deep 500 quor"]),
                median(b.seconds["deep 2000 git"]) / median(b.seconds["deep 500 git"]));
  }
  if (!b.seconds["chain 2500 quor"].empty() && !b.seconds["chain 10000 quor"].empty()) {
    std::printf("\nfirst snapshot of a chain of folders n levels deep, one file per level, quor vs find (medians):\n");
    for (int n : {2500, 10000}) {
      std::string k = num("chain ", n);
      const ChainRun& r = g_chain[n];
      std::printf("  n = %5d: %8.1f ms vs %8.1f ms  ratio %.2fx; %zu of %d files stored (%zu out of time); "
                  "peak heap %.1f MB, record %.1f MB (%.2fx)\n",
                  n, median(b.seconds[k + " quor"]) * 1e3, median(b.seconds[k + " find"]) * 1e3,
                  median(b.seconds[k + " quor"]) / median(b.seconds[k + " find"]), r.stored, n, r.late, r.peak / 1e6,
                  r.record / 1e6, r.record > 0 ? r.peak / r.record : 0.0);
    }
    std::printf("  growth for 4x the depth: quor x%.2f, find x%.2f (target at most 5)\n",
                median(b.seconds["chain 10000 quor"]) / median(b.seconds["chain 2500 quor"]),
                median(b.seconds["chain 10000 find"]) / median(b.seconds["chain 2500 find"]));
    std::printf("  peak heap growth for 4x the depth: x%.2f (linear: about 4)\n",
                g_chain[2500].peak > 0 ? g_chain[10000].peak / g_chain[2500].peak : 0.0);
    if (g_chain[2500].stored < 2500 || g_chain[10000].stored < 10000)
      std::printf("  not every file was stored: the times leave out what was skipped, the growth is no measure\n");
  }
  if (!b.seconds["list 400 quor"].empty() && !b.seconds["list 1600 quor"].empty()) {
    std::printf("\nchanged paths between two snapshots of a chain n levels deep (4 of n files differ), quor vs "
                "diff -rq and git diff --no-index --name-only (medians):\n");
    for (int n : {400, 1600}) {
      std::string k = num("list ", n);
      double q = median(b.seconds[k + " quor"]), d = median(b.seconds[k + " diff"]), g = median(b.seconds[k + " git"]);
      std::printf("  n = %5d: %8.2f ms vs diff %8.1f ms (ratio %.3fx), git %8.1f ms (ratio %.3fx); %zu paths\n", n,
                  q * 1e3, d * 1e3, q / d, g * 1e3, q / g, g_listed[n].paths);
    }
    std::printf("  growth for 4x the depth (400 to 1,600): quor x%.2f, diff x%.2f, git x%.2f\n",
                median(b.seconds["list 1600 quor"]) / median(b.seconds["list 400 quor"]),
                median(b.seconds["list 1600 diff"]) / median(b.seconds["list 400 diff"]),
                median(b.seconds["list 1600 git"]) / median(b.seconds["list 400 git"]));
  }
  if (!b.seconds["list 2500 quor"].empty() && !b.seconds["list 10000 quor"].empty()) {
    std::printf("  past the tools' path length: n = 2,500 %.2f ms, n = 10,000 %.2f ms (%zu paths), growth x%.2f\n",
                median(b.seconds["list 2500 quor"]) * 1e3, median(b.seconds["list 10000 quor"]) * 1e3,
                g_listed[10000].paths,
                median(b.seconds["list 10000 quor"]) / median(b.seconds["list 2500 quor"]));
  }
  remove_deep(b.base);
  return 0;
}
