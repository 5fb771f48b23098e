// A 5 MiB page over loopback, plain HTTP and TLS: the web client beside the curl program
// fetching the same page from the same server, and the growth for a body four times
// as large. Prints the ratios.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "quor_browser/test_server.hpp"
#include "quor_web/http.hpp"
#include "quor_web/test_tls.hpp"

namespace {

using namespace quor_web::http;

constexpr std::size_t kMiB = 1024 * 1024;

struct TestDirect : Direct {
  std::shared_ptr<const TlsConfig> config;
  TestDirect(std::string host, std::shared_ptr<const TlsConfig> c)
      : Direct(quor_browser::host::WebRules{.hosts = {std::move(host)}}, {}, std::nullopt), config(std::move(c)) {}
  std::shared_ptr<const TlsConfig> tls() const override { return config; }
};

double best_seconds(int runs, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void run_curl(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

struct Setup {
  quor_test::Pki pki;
  quor_test::ServerCtx ctx{pki.server_crt, pki.server_key};
  std::size_t size = 5 * kMiB;
  std::string answer;
  quor_test::Server plain{[this](const std::string&) { return quor_test::Answer{answer}; }};
  quor_test::Server tls{[this](const std::string&) { return quor_test::Answer{answer}; }, ctx.sessions()};
  std::shared_ptr<const TlsConfig> config = *TlsConfig::with_roots(quor_test::read_text(pki.ca_crt));

  void body(std::size_t bytes) {
    size = bytes;
    answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    answer.append(bytes, 'x');
  }
  std::string url(bool secure) const {
    auto port = secure ? tls.port() : plain.port();
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/page";
  }
  void ours(bool secure) const {
    auto port = secure ? tls.port() : plain.port();
    TestDirect d("127.0.0.1:" + std::to_string(port), config);
    auto got = send(d, Request{.method = "GET",
                               .url = url(secure),
                               .deadline = Clock::now() + std::chrono::seconds(60),
                               .limit = size,
                               .timeout_s = 60});
    if (!got || got->body.size() != size) std::abort();
  }
  void curl(bool secure) const {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "--fail"};
    if (secure) argv.insert(argv.end(), {"--cacert", pki.ca_crt.string()});
    argv.push_back(url(secure));
    run_curl(argv);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_FetchHttp5MiB(benchmark::State& state) {
  setup().body(5 * kMiB);
  for (auto _ : state) setup().ours(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 5 * kMiB));
}
void BM_FetchTls5MiB(benchmark::State& state) {
  setup().body(5 * kMiB);
  for (auto _ : state) setup().ours(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 5 * kMiB));
}
BENCHMARK(BM_FetchHttp5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchTls5MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Setup& s = setup();
  for (bool secure : {false, true}) {
    const char* name = secure ? "TLS" : "HTTP";
    s.body(5 * kMiB);
    double ours = best_seconds(10, [&] { s.ours(secure); });
    double curl = best_seconds(10, [&] { s.curl(secure); });
    s.body(20 * kMiB);
    double ours4 = best_seconds(5, [&] { s.ours(secure); });
    double curl4 = best_seconds(5, [&] { s.curl(secure); });
    std::printf("%s 5 MiB: ours %.2f ms, curl %.2f ms, ratio ours/curl %.3f\n", name, ours * 1e3, curl * 1e3, ours / curl);
    std::printf("%s 20 MiB: ours %.2f ms (growth %.2fx), curl %.2f ms (growth %.2fx), ratio ours/curl %.3f\n", name,
                ours4 * 1e3, ours4 / ours, curl4 * 1e3, curl4 / curl, ours4 / curl4);
  }
  return 0;
}
