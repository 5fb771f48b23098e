// The bridge between the page and the server, against a loopback server in a process of
// its own: forwarded requests per second with their p50 and p99 through the bridge's
// workers beside curl fetching the same path from the same server; the peak memory of
// two concurrent uploads at the message limit (budget 1 GiB); and events per second
// of 16 progress streams beside 16 parallel curl transfers of the same streams. Each
// comparison also runs with four times the input and prints the growth.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "app/host_bridge.hpp"
#include "quor_runner/client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPage = "quor://localhost/index.html";
constexpr int kStreamEventsBase = 2000;

// ---- The server, in a child process so that its memory is not ours ----

template <class Announce>
void serve(const Announce& announce) {
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr.set_tcp_nodelay(true);  // no delayed-ACK stall between the header and the body
  svr.Get("/api/projects", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"projects":[{"id":7,"name":"app"},{"id":8,"name":"site"}]})", "application/json");
  });
  svr.Post("/api/flows/3/uploads", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json{{"received", req.files.size()}}.dump(), "application/json");
  });
  svr.Get(R"(/api/runs/(\d+)/stream)", [](const httplib::Request& req, httplib::Response& res) {
    int events = std::stoi(req.matches[1].str());
    res.set_chunked_content_provider("text/event-stream", [events, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
      std::string batch;
      for (int i = 0; i < 100 && sent < events; ++i, ++sent)
        batch += "event: progress\ndata: {\"step\":" + std::to_string(sent) + ",\"of\":" + std::to_string(events) + "}\n\n";
      if (!batch.empty() && !sink.write(batch.data(), batch.size())) return false;
      if (sent == events) sink.done();
      return true;
    });
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread listening([&svr] { svr.listen_after_bind(); });
  announce(port);
  svr.stop();
  listening.join();
}

// ---- The page side: what the bridge posts, with the time it arrived ----

struct Page {
  std::shared_ptr<quor_app::EventChannel> channel = std::make_shared<quor_app::EventChannel>();
  std::shared_ptr<quor_app::host::Bridge> bridge;
  std::mutex mutex;
  std::map<std::int64_t, Clock::time_point> answered;
  std::atomic<std::size_t> responses{0};
  std::atomic<std::size_t> events{0};
  std::atomic<std::size_t> ended{0};
  std::atomic<std::size_t> failures{0};
  std::thread reader;

  Page() {
    bridge = quor_app::host::Bridge::create(quor_app::Proxy(channel));
    reader = std::thread([this] {
      while (true) {
        auto e = channel->pop_until(Clock::now() + 3600s);
        if (!e) return;
        auto* p = std::get_if<quor_app::UserEvent::PostToPage>(&e->value);
        if (p == nullptr) continue;
        // The page's own dispatch: by type, then by id.
        if (p->json.starts_with(R"({"data")")) {
          ++events;
          continue;
        }
        auto m = json::parse(p->json);
        if (m["type"] == "stream-error") {
          ++ended;
        } else if (m["type"] == "response") {
          if (!m.contains("status") || m["status"] != 200) ++failures;
          std::lock_guard lock(mutex);
          answered[m["id"].get<std::int64_t>()] = Clock::now();
          ++responses;
        }
      }
    });
  }
  ~Page() {
    channel->close();
    reader.join();
  }
  void send(const std::string& text) { bridge->on_message(kPage, text); }
};

// Texts joined by appending: g++ 12's release build sees false overlaps in "lit" + text.
template <class... T>
std::string cat(const T&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Rate {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// `n` GET requests through the bridge, at most `window` waiting or running at once.
Rate bridge_requests(Page& page, int n, int window) {
  page.responses = 0;
  {
    std::lock_guard lock(page.mutex);
    page.answered.clear();
  }
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(n));
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    while (static_cast<int>(i - page.responses.load()) >= window) std::this_thread::yield();
    sent[static_cast<std::size_t>(i)] = Clock::now();
    page.send(cat(R"({"type":"request","method":"GET","path":"/api/projects","id":)", std::to_string(i), "}"));
  }
  while (page.responses.load() < static_cast<std::size_t>(n)) std::this_thread::sleep_for(100us);
  double total = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> ms;
  std::lock_guard lock(page.mutex);
  for (int i = 0; i < n; ++i)
    ms.push_back(std::chrono::duration<double, std::milli>(page.answered[i] - sent[static_cast<std::size_t>(i)]).count());
  return {n / total, percentile(ms, 0.5), percentile(ms, 0.99)};
}

// The curl program with the same requests, `parallel` at a time, each transfer's time
// written out.
Rate curl_requests(const std::string& server, const std::string& path, int n, int parallel) {
  auto dir = fs::temp_directory_path() / ("quor-bench-bridge-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto config = dir / "urls";
  {
    std::ofstream out(config);
    for (int i = 0; i < n; ++i) out << "url = \"" << server << path << "\"\noutput = \"/dev/null\"\n";
  }
  auto times = dir / "times";
  std::vector<std::string> argv = {"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", std::to_string(parallel),
                                   "-H", "Accept: application/json", "-w", "%{time_total}\\n", "-K", config.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, times.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", &fa, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  double total = std::chrono::duration<double>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  std::vector<double> ms;
  std::ifstream in(times);
  for (double s; in >> s;) ms.push_back(s * 1e3);
  fs::remove_all(dir);
  if (ms.empty()) ms.push_back(0);
  return {n / total, percentile(ms, 0.5), percentile(ms, 0.99)};
}

// 16 streams of `events` events each through the bridge; events per second.
double bridge_streams(Page& page, int events) {
  page.events = 0;
  page.ended = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < 16; ++i)
    page.send(json{{"type", "stream"}, {"id", cat("s", std::to_string(i))}, {"path", cat("/api/runs/", std::to_string(events), "/stream")}}
                  .dump());
  while (page.ended.load() < 16) std::this_thread::sleep_for(100us);
  double total = std::chrono::duration<double>(Clock::now() - t0).count();
  if (page.events.load() != static_cast<std::size_t>(16 * events)) {
    std::fprintf(stderr, "streams: %zu events of %d\n", page.events.load(), 16 * events);
    std::abort();
  }
  return 16.0 * events / total;
}

double curl_streams(const std::string& server, int events) {
  std::vector<std::string> argv = {"curl", "-s", "--no-progress-meter", "-N", "--parallel", "--parallel-max", "16", "-H", "Accept: text/event-stream"};
  for (int i = 0; i < 16; ++i) {
    argv.push_back(cat(server, "/api/runs/", std::to_string(events), "/stream"));
    argv.push_back("-o");
    argv.push_back("/dev/null");
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 16.0 * events / std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Two upload messages just under the message limit, sent at once.
void uploads(Page& page) {
  page.responses = 0;
  page.failures = 0;
  reset_peak();
  long before = peak_kib();
  for (int i = 0; i < 2; ++i) {
    std::string head = R"({"type":"request","method":"POST","path":"/api/flows/3/uploads","form":[{"name":"file","file":"big.bin","base64":")";
    std::string tail = cat(R"("}],"id":)", std::to_string(1000 + i), "}");
    std::size_t b64 = (quor_app::host::kMaxMessage - head.size() - tail.size()) / 4 * 4;
    std::string text;
    text.reserve(head.size() + b64 + tail.size());
    text += head;
    text.append(b64, 'Q');
    text += tail;
    page.send(text);  // the web view's copy goes away once the message is handed over
  }
  while (page.responses.load() < 2) std::this_thread::sleep_for(1ms);
  long peak = peak_kib();
  constexpr long kBudgetKiB = 1024 * 1024;
  std::printf("two concurrent uploads of %.1f MiB messages (%.1f MiB files): peak memory %.1f MiB (%.1f MiB before), "
              "budget %.0f MiB: %s\n",
              quor_app::host::kMaxMessage / 1048576.0, quor_app::host::kMaxMessage / 1048576.0 * 3 / 4, peak / 1024.0,
              before / 1024.0, kBudgetKiB / 1024.0, peak <= kBudgetKiB ? "within" : "OVER");
  if (page.failures.load() != 0) std::printf("  (an upload was not answered with 200)\n");
}

struct Env {
  std::string server;
  fs::path dir;
  std::unique_ptr<Page> page;
};

Env& env() {
  static Env e;
  return e;
}

void BM_BridgeRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto r = bridge_requests(*env().page, 1, 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BridgeRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench_util::ChildServer server([](const auto& announce) { serve(announce); });
  auto& e = env();
  e.server = server.url();

  e.dir = fs::temp_directory_path() / ("quor-bench-config-" + std::to_string(::getpid()));
  fs::create_directories(e.dir);
  fs::permissions(e.dir, fs::perms::owner_all);
  ::setenv("QUOR_CONFIG_DIR", e.dir.c_str(), 1);
  ::setenv("QUOR_SHELL_ENV", "off", 1);
  {
    std::ofstream(e.dir / "desktop.json") << json{{"server", e.server}}.dump();
    fs::permissions(e.dir / "desktop.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  quor_app::config::set_address_rules({quor_runner::client::norm_server, quor_runner::client::check_transport,
                                       quor_runner::client::built_in_server});
  e.page = std::make_unique<Page>();
  std::this_thread::sleep_for(100ms);  // the login thread finds no saved login

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  uploads(*e.page);

  Rate first_ours, first_curl;
  for (int n : {2000, 8000}) {
    auto ours = bridge_requests(*e.page, n, 16);
    auto curl = curl_requests(e.server, "/api/projects", n, 8);
    std::printf("%d requests: bridge %.0f/s (p50 %.2f ms, p99 %.2f ms), curl %.0f/s (p50 %.2f ms, p99 %.2f ms), "
                "ratio bridge/curl %.3f\n",
                n, ours.per_second, ours.p50_ms, ours.p99_ms, curl.per_second, curl.p50_ms, curl.p99_ms,
                ours.per_second / curl.per_second);
    if (n == 2000) {
      first_ours = ours;
      first_curl = curl;
    } else {
      std::printf("4x the requests: time growth bridge %.2fx, curl %.2fx\n", 4 * first_ours.per_second / ours.per_second,
                  4 * first_curl.per_second / curl.per_second);
    }
  }

  (void)bridge_streams(*e.page, 100);  // warm-up: threads, connections
  (void)curl_streams(e.server, 100);
  double ours1 = bridge_streams(*e.page, kStreamEventsBase);
  double curl1 = curl_streams(e.server, kStreamEventsBase);
  double ours4 = bridge_streams(*e.page, 4 * kStreamEventsBase);
  double curl4 = curl_streams(e.server, 4 * kStreamEventsBase);
  std::printf("16 streams x %d events: bridge %.0f events/s, curl %.0f events/s, ratio %.3f\n", kStreamEventsBase, ours1,
              curl1, ours1 / curl1);
  std::printf("16 streams x %d events: bridge %.0f events/s (time growth %.2fx), curl %.0f events/s (time growth %.2fx)\n",
              4 * kStreamEventsBase, ours4, 4 * ours1 / ours4, curl4, 4 * curl1 / curl4);

  e.page.reset();
  server.stop();
  fs::remove_all(e.dir);
  return 0;
}
