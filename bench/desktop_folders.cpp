// What an attached folder costs the desktop application: resident memory and threads of
// this process with none, one, two and eight folders attached through the supervisor,
// each runner holding its long poll against a loopback server in a process of its own;
// the per-folder cost and its growth from two folders to four times as many. The timed
// benchmarks attach one folder and close it again (runner login, machine facts,
// registration, loop start; then stop, detach and logout), and quit with a folder open
// while the server holds the runner's removal (0), or its removal and its logout (1).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "app/runners.hpp"
#include "bench/bench_util.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server in a child process, so that neither its memory nor its threads are ours.
struct Env {
  std::string server;
  fs::path dir;
  std::shared_ptr<quor_app::EventChannel> channel = std::make_shared<quor_app::EventChannel>();
  std::unique_ptr<quor_app::main::FolderRunners> runners;
  int next_folder = 0;
};

Env& env() {
  static Env e;
  return e;
}

fs::path new_folder() {
  // Appended, not "lit" + text: g++ 12's release build sees false overlaps in that.
  std::string name = "f";
  name.append(std::to_string(env().next_folder++));
  auto p = env().dir / "folders" / name;
  fs::create_directories(p);
  return p;
}

void open_one() {
  auto p = new_folder();
  if (auto opened = env().runners->open_folder(p.string(), quor_remote::Mode::Auto, false); !opened) {
    std::fprintf(stderr, "could not open %s: %s\n", p.c_str(), opened.error().c_str());
    std::abort();
  }
  while (env().channel->try_pop()) {
  }
}

void wait_empty() {
  while (!env().runners->slots().empty()) std::this_thread::sleep_for(1ms);
  env().runners->settle(60s);
  while (env().channel->try_pop()) {
  }
}

struct Sample {
  long rss_kib;
  int threads;
};

Sample sample() {
  // The runners' loops send their first poll right after the open; let them get there.
  std::this_thread::sleep_for(300ms);
  return {bench_util::rss_kib(), bench_util::thread_count()};
}

void BM_AttachAndClose(benchmark::State& state) {
  for (auto _ : state) {
    open_one();
    env().runners->close_folder(env().runners->slots().front().id);
    wait_empty();
  }
}
BENCHMARK(BM_AttachAndClose)->Unit(benchmark::kMillisecond);

// A server that never answers a runner's goodbyes (its removal, with `logout` its logout
// too) while it runs; the first runners' ids are enough for the rounds measured.
std::unique_ptr<bench_util::ChildServer> holding_server(bool logout) {
  return std::make_unique<bench_util::ChildServer>([logout](const auto& announce) {
    quor_runner::test::TestServer s(std::nullopt, 64);
    auto hold = [&s](const httplib::Request&, httplib::Response& res) {
      s.wait_released();
      res.status = 204;
    };
    for (int id = 1; id <= 16; ++id) s.handle("/api/runners/" + std::to_string(id), hold);
    if (logout) s.handle("/api/logout", hold);
    announce(s.port());
  });
}

void BM_QuitWhileTheServerHoldsTheGoodbyes(benchmark::State& state) {
  auto server = holding_server(state.range(0) == 1);
  auto channel = std::make_shared<quor_app::EventChannel>();
  quor_app::main::FolderRunners runners{quor_app::Proxy(channel)};
  quor_app::main::HostLink link;
  link.session = [url = server->url()]() -> std::expected<quor_app::host::Session, std::string> {
    return quor_app::host::Session{url, "quor_session=s1", "kim"};
  };
  link.check_me = [] {};
  link.post = [](const nlohmann::json&) {};
  runners.set_link(std::move(link));
  for (auto _ : state) {
    state.PauseTiming();
    auto p = new_folder();
    if (auto opened = runners.open_folder(p.string(), quor_remote::Mode::Auto, false); !opened) {
      std::fprintf(stderr, "could not open %s: %s\n", p.c_str(), opened.error().c_str());
      std::abort();
    }
    state.ResumeTiming();
    runners.quit_runners();
  }
  runners.wait_threads(60s);
  while (channel->try_pop()) {
  }
}
BENCHMARK(BM_QuitWhileTheServerHoldsTheGoodbyes)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The server's memory and threads are not the supervisor's.
  bench_util::ChildServer server([](const auto& announce) {
    quor_runner::test::TestServer s(std::nullopt, 64);
    announce(s.port());
    s.release();
  });
  auto& e = env();
  e.server = server.url();

  e.dir = fs::temp_directory_path() / ("quor-bench-folders-" + std::to_string(::getpid()));
  fs::create_directories(e.dir / "config");
  fs::permissions(e.dir, fs::perms::owner_all);
  fs::permissions(e.dir / "config", fs::perms::owner_all);
  ::setenv("QUOR_CONFIG_DIR", (e.dir / "config").c_str(), 1);
  ::setenv("QUOR_SHELL_ENV", "off", 1);
  quor_app::config::set_address_rules({quor_runner::client::norm_server, quor_runner::client::check_transport,
                                       quor_runner::client::built_in_server});

  e.runners = std::make_unique<quor_app::main::FolderRunners>(quor_app::Proxy(e.channel));
  quor_app::main::HostLink link;
  link.session = [server = e.server]() -> std::expected<quor_app::host::Session, std::string> {
    return quor_app::host::Session{server, "quor_session=s1", "kim"};
  };
  link.check_me = [] {};
  link.post = [](const nlohmann::json&) {};
  e.runners->set_link(std::move(link));

  // One folder attached and closed first pays the one-time costs (client library,
  // machine facts), as a running application has by the time it attaches folders.
  open_one();
  e.runners->close_folder(e.runners->slots().front().id);
  wait_empty();
  auto none = sample();
  open_one();
  auto one = sample();
  open_one();
  auto two = sample();
  for (int i = 0; i < 6; ++i) open_one();
  auto eight = sample();
  e.runners->stop_all_runners();
  wait_empty();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("attached folders: 0 -> %ld KiB, %d threads; 1 -> %ld KiB, %d threads; 2 -> %ld KiB, %d threads; "
              "8 -> %ld KiB, %d threads\n",
              none.rss_kib, none.threads, one.rss_kib, one.threads, two.rss_kib, two.threads, eight.rss_kib,
              eight.threads);
  std::printf("per folder: %.0f KiB and %.2f threads (8 beside none), %.0f KiB (8 beside 2); the first folder: "
              "%ld KiB, %d threads\n",
              static_cast<double>(eight.rss_kib - none.rss_kib) / 8,
              static_cast<double>(eight.threads - none.threads) / 8,
              static_cast<double>(eight.rss_kib - two.rss_kib) / 6, one.rss_kib - none.rss_kib,
              one.threads - none.threads);
  std::printf("4x the folders (8 beside 2): memory growth %.2fx, thread growth %.2fx\n",
              static_cast<double>(eight.rss_kib - none.rss_kib) /
                  static_cast<double>(std::max(1L, two.rss_kib - none.rss_kib)),
              static_cast<double>(eight.threads - none.threads) / std::max(1, two.threads - none.threads));

  e.runners->quit_runners();
  e.runners->wait_threads(60s);
  e.runners.reset();
  server.stop();
  fs::remove_all(e.dir);
  return 0;
}
