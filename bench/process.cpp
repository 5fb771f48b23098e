// The command runner beside what a user would otherwise run. (1) `yes | head -c N`
// through the output capture (262144 bytes kept per stream) beside the same command
// writing to /dev/null, for 1 GiB and a quarter of it; peak memory of the process
// after each. (2) Starting and reaping `true` 1,000 times through the process layer
// beside plain posix_spawn + waitpid.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quor_runner/os.hpp"
#include "quor_sys/process.hpp"
#include "quor_sys/timing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void plain_sh(const std::string& cmd) {
  char sh[] = "/bin/sh";
  char c[] = "-c";
  std::string line = cmd;
  char* argv[] = {sh, c, line.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return;
  int st = 0;
  waitpid(pid, &st, 0);
}

void compare_capture() {
  auto tmp = fs::temp_directory_path();
  double first_ratio = 0;
  for (std::uint64_t bytes : {std::uint64_t{1} << 28, std::uint64_t{1} << 30}) {
    std::string cmd = "yes | head -c " + std::to_string(bytes);
    quor_remote::ExecOut out;
    double ours = quor_sys::timed([&] {
      auto r = quor_runner::os::run_keep(cmd, tmp, quor_remote::Shell::Sh, 600, 262144, tmp, false, nullptr);
      out = std::get<quor_remote::ExecOut>(std::move(r));
    });
    long peak = peak_kib();
    double theirs = quor_sys::timed([&] { plain_sh(cmd + " > /dev/null"); });
    double ratio = ours / theirs;
    std::printf("capture %4llu MiB: ours %.3fs, to /dev/null %.3fs, ratio %.2f; kept %zu bytes; peak RSS %ld KiB\n",
                static_cast<unsigned long long>(bytes >> 20), ours, theirs, ratio,
                out.stdout_text.size(), peak);
    if (first_ratio == 0) {
      first_ratio = ratio;
    } else {
      std::printf("capture growth for 4x input: ratio %.2f -> %.2f\n", first_ratio, ratio);
    }
  }
}

void compare_spawn() {
  for (int n : {250, 1000}) {
    double ours = quor_sys::timed([&] {
      for (int i = 0; i < n; ++i) {
        quor_sys::Options o;
        o.program = "/bin/true";
        (void)quor_sys::run(o);
      }
    });
    double theirs = quor_sys::timed([&] {
      for (int i = 0; i < n; ++i) {
        char t[] = "/bin/true";
        char* argv[] = {t, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) continue;
        int st = 0;
        waitpid(pid, &st, 0);
      }
    });
    std::printf("spawn true x%d: ours %.3fs, posix_spawn %.3fs, ratio %.2f\n", n, ours, theirs, ours / theirs);
  }
}

void BM_spawn_true(benchmark::State& state) {
  for (auto _ : state) {
    quor_sys::Options o;
    o.program = "/bin/true";
    benchmark::DoNotOptimize(quor_sys::run(o));
  }
}
BENCHMARK(BM_spawn_true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  compare_spawn();
  compare_capture();
  return 0;
}
