// Masking speed on a corpus of logs and source code with a planted secret every 10 KB,
// beside secretlint with its recommended preset (the scanner a user would otherwise
// run) on the same corpus.
//
// Google Benchmark runs the masker on 10 MB of the corpus and on hostile inputs
// (inputs built to make a careless masker rescan). main() then times one core on
// 10 MB, 100 MB and 1 GB, each in a fresh child process so that its peak memory is its
// own, and runs secretlint on the 100 MB corpus written out as 1 MB files. Times are CPU
// times (this machine is shared while it builds), wall times beside them. secretlint is
// looked for in $QUOR_SECRETLINT_DIR (default: mask-npm beside the repository) and
// installed there by bench/mask-secretlint.sh when missing.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quor_mask/detail.hpp"
#include "quor_mask/mask.hpp"

namespace {

constexpr std::size_t kMB = 1u << 20;

const char* kWords[] = {"request", "user",   "config", "value",  "index", "cache",  "handler", "result", "buffer",
                        "stream",  "client", "server", "error",  "retry", "queue",  "worker",  "session", "token",
                        "payload", "status", "path",   "item",   "count", "offset", "timeout", "password"};

std::string word(std::mt19937_64& rng) { return kWords[rng() % std::size(kWords)]; }

// n characters drawn from `set`.
std::string chars(std::mt19937_64& rng, std::string_view set, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += set[rng() % set.size()];
  return s;
}

std::string hex(std::mt19937_64& rng, int n) { return chars(rng, "0123456789abcdef", n); }

std::string alnum(std::mt19937_64& rng, int n) {
  return chars(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", n);
}

std::string log_line(std::mt19937_64& rng) {
  char ts[64];
  std::snprintf(ts, sizeof ts, "2024-05-%02d %02d:%02d:%02d.%03d ", static_cast<int>(1 + rng() % 28),
                static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60),
                static_cast<int>(rng() % 1000));
  std::string l = ts;
  switch (rng() % 6) {
    case 0:
      l += "INFO  [worker-" + std::to_string(rng() % 16) + "] GET /api/v1/" + word(rng) + "s/" +
           std::to_string(rng() % 100000) + "?page=" + std::to_string(rng() % 50) + " 200 " +
           std::to_string(rng() % 900) + "ms";
      break;
    case 1:
      l += "DEBUG " + word(rng) + "." + word(rng) + ": loaded " + std::to_string(rng() % 5000) + " entries from /var/lib/app/" +
           word(rng) + ".db";
      break;
    case 2:
      l += "WARN  retrying " + word(rng) + " after timeout (attempt " + std::to_string(rng() % 5) + "), commit " + hex(rng, 40);
      break;
    case 3:
      l += "ERROR failed to refresh " + word(rng) + ": connection reset by peer -> https://api.example.com/" + word(rng);
      break;
    case 4:
      l += "INFO  user=" + word(rng) + std::to_string(rng() % 100) + " action=" + word(rng) + " duration_ms=" +
           std::to_string(rng() % 10000) + " ok=true";
      break;
    default:
      l += "TRACE span=" + hex(rng, 16) + " parent=" + hex(rng, 16) + " name=\"" + word(rng) + " " + word(rng) + "\"";
      break;
  }
  return l + "\n";
}

std::string source_line(std::mt19937_64& rng) {
  std::string ind(2 * (rng() % 4), ' ');
  switch (rng() % 7) {
    case 0:
      return ind + "if (" + word(rng) + ".empty()) return std::nullopt;\n";
    case 1:
      return ind + "auto " + word(rng) + " = " + word(rng) + "_->" + word(rng) + "(" + word(rng) + ", " +
             std::to_string(rng() % 100) + ");\n";
    case 2:
      return ind + "// Keep the " + word(rng) + " until the " + word(rng) + " has been flushed.\n";
    case 3:
      return ind + "for (const auto& " + word(rng) + " : " + word(rng) + "s) total += " + word(rng) + ".size();\n";
    case 4:
      return "#include \"" + word(rng) + "/" + word(rng) + ".hpp\"\n";
    case 5:
      return ind + "}\n";
    default:
      return ind + "const std::string " + word(rng) + "_name = \"" + word(rng) + "-" + word(rng) + "\";\n";
  }
}

std::string planted(std::mt19937_64& rng, int k) {
  switch (k % 10) {
    case 0:
      return "DB_PASSWORD=" + alnum(rng, 14) + "\n";
    case 1:
      return "curl -H 'Authorization: Bearer " + alnum(rng, 32) + "' https://api.example.com\n";
    case 2:
      return "DATABASE_URL=postgres://app:" + alnum(rng, 12) + "@db.internal:5432/app\n";
    case 3:
      return "aws configure set key AKIA" + chars(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16) + "\n";
    case 4:
      return "git remote set-url origin https://ghp_" + alnum(rng, 36) + "@github.example/x.git\n";
    case 5:
      return "  \"api_key\": \"" + alnum(rng, 24) + "\",\n";
    case 6:
      return "-----BEGIN RSA PRIVATE KEY-----\n" + alnum(rng, 64) + "\n" + alnum(rng, 64) +
             "\n-----END RSA PRIVATE KEY-----\n";
    case 7:
      return "export OPENAI_KEY=sk-" + alnum(rng, 40) + "\n";
    case 8:
      return "  <password>" + alnum(rng, 16) + "</password>\n";
    default:
      return "signature: " + alnum(rng, 64) + "\n";
  }
}

// Logs and source in blocks of a few dozen lines, one planted secret per 10 KB.
std::string corpus(std::size_t size, std::uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(size + 4096);
  std::size_t next_secret = 10 * 1024;
  int k = 0;
  bool logs = true;
  while (s.size() < size) {
    int lines = 10 + static_cast<int>(rng() % 40);
    for (int i = 0; i < lines && s.size() < size; ++i) {
      s += logs ? log_line(rng) : source_line(rng);
      if (s.size() >= next_secret) {
        s += planted(rng, k++);
        next_secret += 10 * 1024;
      }
    }
    logs = !logs;
  }
  s.resize(size);
  return s;
}

const std::string& corpus10() {
  static const std::string c = corpus(10 * kMB);
  return c;
}

void BM_mask_corpus(benchmark::State& state) {
  const auto& c = corpus10();
  for (auto _ : state) benchmark::DoNotOptimize(quor_mask::mask(c));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size()));
}
BENCHMARK(BM_mask_corpus)->Unit(benchmark::kMillisecond);

// The whole-text scan that the trigger windows replace: every rule runs its pattern
// over all of the text.
void BM_mask_whole_text_scan(benchmark::State& state) {
  const auto& c = corpus10();
  for (auto _ : state) benchmark::DoNotOptimize(quor_mask::detail::mask_plain(c));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size()));
}
BENCHMARK(BM_mask_whole_text_scan)->Unit(benchmark::kMillisecond)->Iterations(2);

std::string repeat(std::string_view unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

// Hostile inputs of 4 MB: a tag that never closes full of secret names, one long run of
// secret words, a secret on every line, a base64 blob, nothing but triggers.
void BM_mask_hostile(benchmark::State& state) {
  static const std::vector<std::string> inputs = {
      repeat("name=\"password\" ", 4 * kMB),
      repeat("tokentokentoken", 4 * kMB),
      repeat("password=x\n", 4 * kMB),
      [] {
        std::mt19937_64 rng(1);
        return alnum(rng, static_cast<int>(4 * kMB));
      }(),
      repeat("bearer login :// sk- AKIA <password> ", 4 * kMB),
      repeat("-----BEGIN PRIVATE KEY-----\n", 4 * kMB),
  };
  const auto& in = inputs[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(quor_mask::mask(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_mask_hostile)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// One line of many key/value matches with no line feed, beside the same bytes with a
// line feed after each pair, at 1 MB and 4 MB: the masker's cost must grow with the
// text, not with the square of the line. sed with a key/value substitution (what a
// user would otherwise put in a pipe) masks the same texts from a file.
struct LongLine {
  double ours[2][2] = {};  // [size 1/4 MB][0 one line, 1 in lines], seconds
  double sed[2][2] = {};
};
LongLine long_line;

std::string key_values(std::size_t size, bool lines) { return repeat(lines ? "password=x\n" : "password=x ", size); }

void BM_mask_long_line(benchmark::State& state) {
  const std::size_t mb = static_cast<std::size_t>(state.range(0));
  const bool lines = state.range(1) != 0;
  const std::string in = key_values(mb * kMB, lines);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto m = quor_mask::mask(in);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(m);
    state.SetIterationTime(s);
    long_line.ours[mb == 1 ? 0 : 1][lines ? 1 : 0] = s;
    state.counters["count"] = static_cast<double>(m.count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_mask_long_line)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// sed's time for the same text, from a file to /dev/null.
double sed_seconds(const std::string& text) {
  auto base = std::filesystem::temp_directory_path() / ("quor-mask-line-" + std::to_string(getpid()));
  std::ofstream(base.string() + ".txt", std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  std::ofstream(base.string() + ".sed") << R"(s/(password["']?[[:space:]]*[:=][[:space:]]*)[^[:space:],;&"'<>]+/\1[MASKED:secret]/gI)"
                                        << "\n";
  std::string cmd = "sed -E -f '" + base.string() + ".sed' '" + base.string() + ".txt' > /dev/null";
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::filesystem::remove(base.string() + ".txt");
  std::filesystem::remove(base.string() + ".sed");
  return rc == 0 ? s : 0;
}

void print_long_line() {
  const auto& l = long_line;
  if (l.ours[0][0] <= 0 || l.ours[1][0] <= 0) return;
  LongLine& w = long_line;
  for (int size = 0; size < 2; ++size)
    for (int lines = 0; lines < 2; ++lines) w.sed[size][lines] = sed_seconds(key_values((size ? 4 : 1) * kMB, lines));
  std::printf("\n\"password=x \" repeated on one line (beside the same pairs one per line, and sed):\n");
  for (int size = 0; size < 2; ++size) {
    std::printf("  %d MB: one line %8.1f ms, in lines %8.1f ms (%.2fx); sed one line %8.1f ms, ratio quor/sed %.2fx\n",
                size ? 4 : 1, l.ours[size][0] * 1e3, l.ours[size][1] * 1e3, l.ours[size][0] / l.ours[size][1],
                l.sed[size][0] * 1e3, l.sed[size][0] > 0 ? l.ours[size][0] / l.sed[size][0] : 0.0);
  }
  std::printf("  growth for 4x the input: one line x%.2f, in lines x%.2f, sed x%.2f (linear: about 4)\n",
              l.ours[1][0] / l.ours[0][0], l.ours[1][1] / l.ours[0][1],
              l.sed[0][0] > 0 ? l.sed[1][0] / l.sed[0][0] : 0.0);
}

struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of this process's CPU time
  double peak_mb = 0;
  double base_mb = 0;  // resident before the corpus was made
  std::size_t count = 0;
};

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMB;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The child: a fresh process (so its peak memory is its own) that makes the corpus,
// masks it once and prints the figures.
int child(std::size_t size) {
  Run r;
  r.base_mb = rss_mb();
  {
    std::string c = corpus(size);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    auto m = quor_mask::mask(c);
    r.cpu = cpu_seconds() - c0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.count = m.count;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  r.peak_mb = static_cast<double>(u.ru_maxrss) / 1024.0;
  std::printf("%.6f %.6f %.3f %.3f %zu\n", r.wall, r.cpu, r.peak_mb, r.base_mb, r.count);
  return 0;
}

// Best of `rounds` children, by CPU time.
Run run_in_child(std::size_t size, int rounds) {
  Run best;
  for (int i = 0; i < rounds; ++i) {
    std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --mask-child " + std::to_string(size);
    Run r;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      if (std::fscanf(f, "%lf %lf %lf %lf %zu", &r.wall, &r.cpu, &r.peak_mb, &r.base_mb, &r.count) != 5) r = {};
      pclose(f);
    }
    if (i == 0 || r.cpu < best.cpu) best = r;
  }
  return best;
}

std::filesystem::path secretlint_dir() {
  if (const char* d = std::getenv("QUOR_SECRETLINT_DIR")) return d;
  return std::filesystem::path(QUOR_ROOT).parent_path() / "mask-npm";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--mask-child") return child(std::stoull(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_long_line();
  // QUOR_MASK_BENCH_SHORT=1 stops after the Google Benchmark part (for profiling).
  if (const char* e = std::getenv("QUOR_MASK_BENCH_SHORT"); e && *e == '1') return 0;

  std::printf("\none core, corpus of logs and source with a planted secret every 10 KB:\n");
  Run r10 = run_in_child(10 * kMB, 3);
  Run r100 = run_in_child(100 * kMB, 3);
  Run r1000 = run_in_child(1000 * kMB, 2);
  for (auto [mb, r] : {std::pair{10, r10}, std::pair{100, r100}, std::pair{1000, r1000}}) {
    std::printf("  %5d MB: cpu %7.3f s = %6.1f MB/s (wall %7.3f s)  %6zu replacements  peak %7.1f MB = %.2fx input, "
                "%.1f MB before the corpus\n",
                mb, r.cpu, mb / r.cpu, r.wall, r.count, r.peak_mb, r.peak_mb / mb, r.base_mb);
  }
  std::printf("  cpu time for 10x the input: 10->100 MB x%.2f, 100->1000 MB x%.2f (linear: 10)\n", r100.cpu / r10.cpu,
              r1000.cpu / r100.cpu);

  auto bin = secretlint_dir() / "node_modules" / ".bin" / "secretlint";
  if (!std::filesystem::exists(bin)) {
    std::string install = std::string("'") + QUOR_ROOT + "/bench/mask-secretlint.sh'";
    if (std::system(install.c_str()) != 0) std::printf("secretlint: install failed\n");
  }
  if (!std::filesystem::exists(bin)) {
    std::printf("secretlint: not installed at %s (run bench/mask-secretlint.sh); no comparison\n", bin.c_str());
    return 0;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "quor-mask-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  {
    const std::string c = corpus(100 * kMB);
    for (std::size_t i = 0; i < 100; ++i) {
      std::ofstream(dir / ("part" + std::to_string(i) + ".log"), std::ios::binary)
          .write(c.data() + i * kMB, static_cast<std::streamsize>(kMB));
    }
  }
  std::ofstream(dir / ".secretlintrc.json") << R"({"rules":[{"id":"@secretlint/secretlint-rule-preset-recommend"}]})";
  std::string cmd = "cd '" + dir.string() + "' && '" + bin.string() +
                    "' --secretlintrc .secretlintrc.json --format json '*.log' > findings.json 2> errors.txt";
  // CPU time of the node process (children of this one), beside its wall time.
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double sl_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_CHILDREN, &after);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  double sl = secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime);
  std::size_t findings_bytes = std::filesystem::exists(dir / "findings.json") ? std::filesystem::file_size(dir / "findings.json") : 0;
  std::size_t error_bytes = std::filesystem::exists(dir / "errors.txt") ? std::filesystem::file_size(dir / "errors.txt") : 0;
  std::filesystem::remove_all(dir);
  std::printf("secretlint (preset-recommend) on the same 100 MB as 100 files: cpu %.2f s = %.1f MB/s (wall %.2f s; exit "
              "%d, %zu bytes of findings, %zu bytes of errors)\n",
              sl, 100 / sl, sl_wall, WEXITSTATUS(rc), findings_bytes, error_bytes);
  std::printf("ratio secretlint/quor_mask::mask on 100 MB: cpu time %.1fx, wall time %.1fx\n", sl / r100.cpu,
              sl_wall / r100.wall);
  return 0;
}
