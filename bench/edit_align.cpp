// The tolerant edit of a whole file whose new text adds or removes thousands of lines,
// so that the line endings of the file must be carried over by an alignment of the old
// and the new lines. Each shape at 1x and 4x its size: time and peak heap of
// quor_remote::edit::apply, beside GNU diff on the same two texts (the old string and
// the new string as files), the tool a person would use to line them up. The last
// shape is the worst the file limit allows: 4 MiB of short mixed-ending lines from a
// handful of texts, every second one changed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "heap_count.hpp"
#include "quor_remote/edit.hpp"

namespace {

// The file (mixed endings), the old string (the whole file with "\n" endings) and the
// new string of one edit.
struct Edit {
  std::string text, old, repl;
  std::size_t lines = 0;
  // For each new line: the ending of the old line it was kept from (1: CRLF, 0: LF),
  // -1 for an added or changed line.
  std::vector<signed char> kept;
};

struct Builder {
  std::mt19937_64 rng{44};
  Edit e;
  bool crlf = false;  // the ending of the last old line
  void old_line(const std::string& line) {
    crlf = rng() % 2 == 0;
    e.text.append(line).append(crlf ? "\r\n" : "\n");
    e.old.append(line).push_back('\n');
    ++e.lines;
  }
  void new_line(const std::string& line) {
    e.repl.append(line).push_back('\n');
    e.kept.push_back(-1);
  }
  void keep(const std::string& line) {
    e.repl.append(line).push_back('\n');
    e.kept.push_back(crlf ? 1 : 0);
  }
};

// Kept lines whose ending in the edited text is not the one they had.
std::size_t moved_endings(const Edit& e, std::string_view got) {
  std::size_t wrong = 0, at = 0;
  for (signed char want : e.kept) {
    const std::size_t nl = got.find('\n', at);
    if (nl == std::string_view::npos) break;
    const bool crlf = nl > at && got[nl - 1] == '\r';
    if (want >= 0 && crlf != (want == 1)) ++wrong;
    at = nl + 1;
  }
  return wrong;
}

std::string named(const char* prefix, std::size_t i, const char* suffix = "") {
  std::string s(prefix);
  s.append(std::to_string(i)).append(suffix);
  return s;
}

const char* kShapes[] = {
    "every 42nd of 4,200 lines kept",
    "a quarter of 20,000 lines deleted",
    "30% added to 20,000 repetitive lines",
    "every 40th of 200,000 lines deleted",
    "1 MiB of short lines, every second changed",
};

Edit make(int shape, std::size_t scale) {
  Builder b;
  static const char* code[] = {"}", "{", "", "  return 0;", "  i++;", "  break;", "} else {", "  x = y;"};
  switch (shape) {
    case 0:
      for (std::size_t i = 0; i < 4200 * scale; ++i) {
        const std::string line = named("line ", i, " of the file");
        b.old_line(line);
        if (i % 42 == 0) b.keep(line);
      }
      break;
    case 1:
      for (std::size_t i = 0; i < 20000 * scale; ++i) {
        const std::string line = named("line ", i, " of the file");
        b.old_line(line);
        if (b.rng() % 4 != 0) b.keep(line);
      }
      break;
    case 2:
      for (std::size_t i = 0; i < 20000 * scale; ++i) {
        const std::string line = code[b.rng() % std::size(code)];
        b.old_line(line);
        if (b.rng() % 10 < 3) b.new_line(named("added ", i));
        b.keep(line);
      }
      break;
    case 3:
      for (std::size_t i = 0; i < 200000 * scale; ++i) {
        const std::string line = named("l", i);
        b.old_line(line);
        if (i % 40 != 7) b.keep(line);
      }
      break;
    default:
      while (b.e.text.size() < (std::size_t{1} << 20) * scale) {
        const std::string line = code[b.rng() % std::size(code)];
        b.old_line(line);
        if (b.e.lines % 2 == 0)
          b.new_line(code[b.rng() % std::size(code)]);
        else
          b.keep(line);
      }
      break;
  }
  return std::move(b.e);
}

std::map<std::pair<int, std::size_t>, Edit>& edits() {
  static std::map<std::pair<int, std::size_t>, Edit> all;
  return all;
}

const Edit& edit(int shape, std::size_t scale) {
  auto [it, added] = edits().try_emplace({shape, scale});
  if (added) it->second = make(shape, scale);
  return it->second;
}

std::map<std::pair<int, std::size_t>, double> g_heap;        // peak heap of one edit, bytes
std::map<std::pair<int, std::size_t>, double> g_seconds;     // the fastest edit
std::map<std::pair<int, std::size_t>, std::size_t> g_moved;  // moved_endings of the result

void BM_apply(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const auto scale = static_cast<std::size_t>(state.range(1));
  const Edit& e = edit(shape, scale);
  state.SetLabel(kShapes[shape]);
  double& heap = g_heap[{shape, scale}];
  double& best = g_seconds[{shape, scale}];
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = quor_remote::edit::apply(e.text, e.old, e.repl, false);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got) state.SkipWithError(got.error().c_str());
    heap = std::max(heap, static_cast<double>(g_peak.load() - base));
    best = best == 0 ? took : std::min(best, took);
    if (got) g_moved[{shape, scale}] = moved_endings(e, got->text);
    benchmark::DoNotOptimize(got);
  }
  state.counters["peak_MB"] = heap / 1e6;
  state.counters["lines"] = static_cast<double>(e.lines);
}
BENCHMARK(BM_apply)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 4}})
    ->ArgNames({"shape", "scale"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

struct Run {
  double seconds = 0;
  double max_rss_mb = 0;
};

// Runs GNU diff for the benchmark from a child forked before the texts were made: a
// child started later would count this process's memory in its own peak.
class DiffRunner {
 public:
  DiffRunner() {
    if (pipe(to_) != 0 || pipe(from_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
      ::close(to_[0]);
      ::close(from_[1]);
      return;
    }
    ::close(to_[1]);
    ::close(from_[0]);
    char dir[4096];
    for (;;) {
      std::size_t n = 0;
      while (n < sizeof dir - 1 && ::read(to_[0], dir + n, 1) == 1 && dir[n] != '\n') ++n;
      if (n == 0) _exit(0);
      dir[n] = 0;
      Run r = spawn(dir);
      char line[64];
      const int len = std::snprintf(line, sizeof line, "%.6f %.3f\n", r.seconds, r.max_rss_mb);
      if (::write(from_[1], line, static_cast<std::size_t>(len)) != len) _exit(1);
    }
  }
  ~DiffRunner() {
    if (pid_ <= 0) return;
    ::close(to_[1]);
    ::close(from_[0]);
    waitpid(pid_, nullptr, 0);
  }

  // diff of the old and the new string, written as files into a fresh folder.
  Run run(const Edit& e) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quor-edit-align-XXXXXX").string();
    if (pid_ <= 0 || mkdtemp(tmpl.data()) == nullptr) return {};
    const std::filesystem::path dir = tmpl;
    std::ofstream(dir / "old", std::ios::binary) << e.old;
    std::ofstream(dir / "new", std::ios::binary) << e.repl;
    const std::string ask = tmpl + "\n";
    Run r;
    if (::write(to_[1], ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
      char line[64];
      std::size_t n = 0;
      while (n < sizeof line - 1 && ::read(from_[0], line + n, 1) == 1 && line[n] != '\n') ++n;
      line[n] = 0;
      if (std::sscanf(line, "%lf %lf", &r.seconds, &r.max_rss_mb) != 2) r = {};
    }
    std::filesystem::remove_all(dir);
    return r;
  }

 private:
  static Run spawn(const char* dir) {
    const std::string old_path = std::string(dir) + "/old", new_path = std::string(dir) + "/new";
    char* argv[] = {const_cast<char*>("diff"), const_cast<char*>(old_path.c_str()), const_cast<char*>(new_path.c_str()),
                    nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "diff", &fa, nullptr, argv, environ) == 0) {
      int status = 0;
      rusage u{};
      wait4(pid, &status, 0, &u);
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      r.max_rss_mb = static_cast<double>(u.ru_maxrss) / 1024.0;
    }
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }

  int to_[2] = {-1, -1}, from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  DiffRunner diff_runner;  // first, while this process is small
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nquor_remote::edit::apply beside GNU diff on the same old and new text (best of the runs)\n");
  for (int shape = 0; shape < static_cast<int>(std::size(kShapes)); ++shape) {
    std::map<std::size_t, Run> diff;
    for (std::size_t scale : {1, 4}) {
      if (!g_seconds.contains({shape, scale})) continue;
      const Edit& e = edit(shape, scale);
      diff[scale] = diff_runner.run(e);
      const double ours = g_seconds[{shape, scale}];
      std::printf(
          "%-44s %dx: %7zu lines, %5.2f MB: apply %7.1f ms, peak heap %6.1f MB | diff %7.1f ms, max RSS %6.1f MB"
          " | ratio apply/diff %.3f | kept lines with another ending: %zu of %zu\n",
          kShapes[shape], static_cast<int>(scale), e.lines, static_cast<double>(e.text.size()) / 1e6, ours * 1e3,
          g_heap[{shape, scale}] / 1e6, diff[scale].seconds * 1e3, diff[scale].max_rss_mb, ours / diff[scale].seconds,
          g_moved[{shape, scale}],
          static_cast<std::size_t>(std::count(e.kept.begin(), e.kept.end(), 1) +
                                   std::count(e.kept.begin(), e.kept.end(), 0)));
    }
    if (diff.size() == 2)
      std::printf("%-44s growth for 4x input: apply time %.2fx, peak heap %.2fx; diff time %.2fx, max RSS %.2fx\n",
                  kShapes[shape], g_seconds[{shape, 4}] / g_seconds[{shape, 1}],
                  g_heap[{shape, 4}] / g_heap[{shape, 1}], diff[4].seconds / diff[1].seconds,
                  diff[4].max_rss_mb / diff[1].max_rss_mb);
  }
  return 0;
}
