// A folder's runner against the loopback stand-in server.
//
// Jobs: N small "read" jobs queued on the server, taken by one attached runner's long
// poll, read on a thread each and their results posted back, beside N bare HTTP round
// trips to the same server (an immediate poll answer, GET .../jobs?wait=0): by one
// libcurl handle that keeps its connection, and by the curl command fetching all N
// addresses in one run (its start included, as a user pays it). Prints jobs/s, round
// trips/s, the ratio, and the growth of the time for 4x N.
//
// Memory: resident memory and threads of this process with one, eight and thirty-two
// runners attached and idle in their long polls, and the cost of each extra runner. The
// server for this part runs in a child process so that its memory and threads are not
// counted.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "quor_runner/connect.hpp"
#include "quor_runner/test_server.hpp"
#include "quor_sys/test_util.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quor_runner::connect::Attached;
using quor_sys::testing::TempDir;
namespace fs = std::filesystem;

// Enough server threads for every held poll, the kept-alive connections of the runners'
// clients and the job threads posting at once.
constexpr std::size_t kServerThreads = 96;
constexpr int kSmallN = 64;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- A runner as the desktop attaches one, its log lines kept quiet ----

struct Runner {
  std::shared_ptr<Attached> attached;
  std::thread loop;

  Runner(const std::string& server, const fs::path& folder) {
    auto api = quor_runner::client::Api::make(server, "quor_session=s1", 60s);
    if (!api) throw std::runtime_error(api.error().text());
    quor_runner::connect::Options o;
    o.folder = folder.string();
    o.mode = quor_remote::Mode::Auto;
    quor_runner::connect::Hooks h;
    h.client = "desktop";
    h.log = [](std::string_view) {};
    h.stdin_terminal = false;
    auto a = quor_runner::connect::attach_with(std::move(*api), o, std::move(h));
    if (!a) throw std::runtime_error(a.error().text());
    attached = *a;
    loop = std::thread([a = attached] {
      auto served = a->serve();
      if (!served) std::fprintf(stderr, "runner loop ended: %s\n", served.error().text().c_str());
    });
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() {
    attached->stop->store(true);
    attached->api->shutdown();
    loop.join();
    attached->detach();
  }
};

// ---- Resident memory and threads of idle runners ----

struct Usage {
  long kib = 0;
  int threads = 0;
};

// Lets the newest runners reach their held polls and the allocator settle.
Usage settle_and_measure() {
  std::this_thread::sleep_for(1500ms);
  return {bench_util::rss_kib(), bench_util::thread_count()};
}

void idle_runners(const std::string& server) {
  std::vector<std::unique_ptr<TempDir>> folders;
  std::vector<std::unique_ptr<Runner>> runners;
  const auto grow_to = [&](std::size_t n) {
    while (runners.size() < n) {
      folders.push_back(std::make_unique<TempDir>());
      runners.push_back(std::make_unique<Runner>(server, folders.back()->path));
    }
    return settle_and_measure();
  };
  const Usage none = settle_and_measure();
  const Usage one = grow_to(1), eight = grow_to(8), many = grow_to(32);
  const auto per = [](const Usage& a, const Usage& b, int extra) {
    return std::pair{static_cast<double>(b.kib - a.kib) / extra, static_cast<double>(b.threads - a.threads) / extra};
  };
  const auto [kib_8, threads_8] = per(one, eight, 7);
  const auto [kib_32, threads_32] = per(eight, many, 24);
  std::printf("\nrunners attached and idle in their long polls (this process only; the server runs apart):\n");
  std::printf("  none: %ld KiB resident, %d threads\n", none.kib, none.threads);
  std::printf("  1 runner: %ld KiB resident, %d threads (first runner %+ld KiB, %+d threads)\n", one.kib, one.threads,
              one.kib - none.kib, one.threads - none.threads);
  std::printf("  8 runners: %ld KiB resident, %d threads; per extra runner %.0f KiB, %.1f threads\n", eight.kib,
              eight.threads, kib_8, threads_8);
  std::printf("  32 runners: %ld KiB resident, %d threads; per extra runner beyond 8: %.0f KiB, %.1f threads\n",
              many.kib, many.threads, kib_32, threads_32);
}

// ---- Jobs through one runner, against a server in this process ----

struct Env {
  std::unique_ptr<TempDir> folder;
  std::unique_ptr<quor_runner::test::TestServer> server;
  std::unique_ptr<Runner> runner;
  std::string poll_url;  // an immediate poll of the runner's jobs
  std::string key_header;
  std::uint64_t next_job = 1;
  std::size_t posted = 0;
};

Env& env() {
  static Env e;
  return e;
}

// Queues `n` reads and waits for their `n` results; false when they did not all come.
bool run_jobs(int n) {
  auto& e = env();
  for (int i = 0; i < n; ++i) {
    e.server->queue_job({{"id", e.next_job++}, {"op", "read"}, {"path", "src/notes.txt"}, {"max_bytes", 4096}});
  }
  e.posted += static_cast<std::size_t>(n);
  return e.server->wait_results(e.posted, 60s);
}

void BM_RunnerJobs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!run_jobs(n)) {
      state.SkipWithError("results missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RunnerJobs)->Arg(kSmallN)->Arg(4 * kSmallN)->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One handle for every round trip, so that it keeps its connection to the server.
struct Curl {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  Curl() {
    headers = curl_slist_append(headers, env().key_header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, env().poll_url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  }
  ~Curl() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  bool round_trip() {
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200;
  }
};

void BM_CurlRoundTrips(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static Curl curl;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      if (!curl.round_trip()) {
        state.SkipWithError("round trip failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CurlRoundTrips)->Arg(kSmallN)->Arg(4 * kSmallN)->UseRealTime()->Unit(benchmark::kMillisecond);

// The curl command fetching the poll address `n` times in one run, bodies to /dev/null;
// the best of three runs, in seconds, or a negative figure when curl is missing or failed.
double curl_command(int n) {
  const fs::path config = fs::path(env().folder->path) / "curl.conf";
  {
    std::ofstream out(config);
    out << "silent\nfail\nheader = \"" << env().key_header << "\"\n";
    for (int i = 0; i < n; ++i) out << "url = \"" << env().poll_url << "\"\n";
  }
  double best = -1;
  for (int round = 0; round < 3; ++round) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string k = "-K";
    std::string path = config.string();
    char curl_name[] = "curl";
    char* argv[] = {curl_name, k.data(), path.data(), nullptr};
    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double took = since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    best = best < 0 ? took : std::min(best, took);
  }
  return best;
}

void print_jobs(const bench_util::Recorder& rec) {
  const auto secs = [&](const std::string& name) {
    auto it = rec.seconds.find(name);
    return it == rec.seconds.end() ? 0.0 : it->second;
  };
  std::printf("\nsmall read jobs through one runner beside bare HTTP round trips to the same server\n");
  std::printf("(libcurl: one handle keeping its connection; curl: one run fetching all N addresses):\n");
  double first[3] = {0, 0, 0};
  for (int n : {kSmallN, 4 * kSmallN}) {
    const std::string arg = "/" + std::to_string(n) + "/real_time";
    const double runner = secs("BM_RunnerJobs" + arg), lib = secs("BM_CurlRoundTrips" + arg);
    const double cmd = curl_command(n);
    if (runner <= 0 || lib <= 0) {
      std::printf("  N=%d: a benchmark failed\n", n);
      return;
    }
    std::printf("  N=%d: runner %.0f jobs/s; libcurl %.0f round trips/s (runner/libcurl %.3f)", n, n / runner, n / lib,
                lib / runner);
    if (cmd > 0) {
      std::printf("; curl %.0f round trips/s (runner/curl %.3f)\n", n / cmd, cmd / runner);
    } else {
      std::printf("; curl command not run (missing or failed)\n");
    }
    if (n == kSmallN) {
      first[0] = runner;
      first[1] = lib;
      first[2] = cmd;
    } else {
      std::printf("  growth of the time for 4x N (linear: 4): runner x%.2f, libcurl x%.2f", runner / first[0],
                  lib / first[1]);
      if (cmd > 0 && first[2] > 0) std::printf(", curl x%.2f", cmd / first[2]);
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The child server first, while this process has no other thread.
  auto child = std::make_unique<bench_util::ChildServer>([](const auto& announce) {
    quor_runner::test::TestServer server(std::nullopt, kServerThreads);
    announce(server.port());
    server.release();
  });

  benchmark::Initialize(&argc, argv);
  ::setenv("QUOR_SHELL_ENV", "off", 1);

  try {
    idle_runners(child->url());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "idle runners: %s\n", ex.what());
    return 1;
  }
  child.reset();

  auto& e = env();
  e.folder = std::make_unique<TempDir>();
  quor_sys::testing::put(e.folder->path / "src" / "notes.txt",
                         "첫 줄: the runner reads this small file for every job\nsecond line\nthird line\n");
  e.server = std::make_unique<quor_runner::test::TestServer>(std::nullopt, kServerThreads);
  try {
    e.runner = std::make_unique<Runner>(e.server->url(), e.folder->path);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "attach: %s\n", ex.what());
    return 1;
  }
  const std::string id = e.runner->attached->id();
  e.poll_url = e.server->url() + "/api/runners/" + id + "/jobs?wait=0";
  e.key_header = "X-Quor-Runner-Key: runner-key-" + id;
  e.server->wait_held("/api/runners/" + id + "/jobs");
  // One job first: the runner answers a read of the file, not an error.
  if (!run_jobs(1) || e.server->results().back()["results"][0]["reply"].value("kind", "") == "err") {
    std::fprintf(stderr, "the runner did not read the file: %s\n", e.server->results().back().dump().c_str());
    return 1;
  }

  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  print_jobs(rec);

  e.runner.reset();
  e.server.reset();
  e.folder.reset();
  return 0;
}
