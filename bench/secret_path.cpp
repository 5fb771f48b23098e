// Cost of the secret name tests per path over 100,000 paths shaped like a real
// project tree (sources, dependencies, build output, git objects, a few secrets),
// beside `grep -Eic` with a pattern for the same secret names over the same list,
// the filter a user would otherwise run over `find` output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "quor_remote/secret.hpp"

namespace {

std::vector<std::string> make_paths(std::size_t count) {
  const char* roots[] = {"src", "lib", "app", "node_modules", "build", "docs", "test", "packages", ".git", "config",
                         "deploy", "scripts", "vendor", "target", "web"};
  const char* dirs[] = {"components", "utils", "core", "api", "internal", "lodash", "fp", "objects", "refs", "main",
                        "java", "com", "example", "service", "handlers", "models", "views", "static", "assets",
                        "i18n", "migrations", "fixtures", "k8s", "helm", "templates", "secrets", ".ssh", "dist"};
  const char* stems[] = {"index", "main", "Button", "user_service", "README", "package", "merge", "schema",
                         "handler", "routes", "App", "config", "values", "db_password", "server", "id_rsa",
                         "credentials", "utils", "types", "test_helpers", "Makefile", "LICENSE", "settings"};
  const char* exts[] = {".ts", ".tsx", ".js", ".json", ".md", ".py", ".go", ".rs", ".java", ".yml", ".yaml",
                        ".css", ".html", ".pem", ".txt", "", ".lock", ".xml", ".toml", ".cpp", ".h", ".png"};
  std::mt19937_64 rng(42);
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string p = roots[rng() % std::size(roots)];
    std::size_t depth = 1 + rng() % 6;
    for (std::size_t d = 0; d < depth; ++d) {
      p += '/';
      p += dirs[rng() % std::size(dirs)];
    }
    p += '/';
    if (rng() % 40 == 0) {
      p += ".env.local";
    } else {
      p += stems[rng() % std::size(stems)];
      p += exts[rng() % std::size(exts)];
    }
    paths.push_back(std::move(p));
  }
  return paths;
}

// The paths stand one after another in one buffer, as a walker that reuses its
// path buffer or a list read from a file has them.
struct PathList {
  std::string arena;
  std::vector<std::string_view> views;
  std::size_t size() const { return views.size(); }
  auto begin() const { return views.begin(); }
  auto end() const { return views.end(); }
};

const PathList& paths() {
  static const PathList list = [] {
    PathList l;
    auto ps = make_paths(100'000);
    std::vector<std::size_t> offsets;
    for (const auto& p : ps) {
      offsets.push_back(l.arena.size());
      l.arena += p;
    }
    for (std::size_t i = 0; i < ps.size(); ++i) l.views.emplace_back(l.arena.data() + offsets[i], ps[i].size());
    return l;
  }();
  return list;
}

void BM_secret_path(benchmark::State& state) {
  const auto& ps = paths();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& p : ps) hits += quor_remote::secret_path(p);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ps.size()));
}
BENCHMARK(BM_secret_path)->Unit(benchmark::kMillisecond);

void BM_masked_secret(benchmark::State& state) {
  const auto& ps = paths();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& p : ps) hits += quor_remote::masked_secret(p);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ps.size()));
}
BENCHMARK(BM_masked_secret)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The same list through both, timed the same way, for the ratio.
  const auto& ps = paths();
  double ours = 1e9;
  std::size_t hits = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    hits = 0;
    for (const auto& p : ps) hits += quor_remote::secret_path(p);
    ours = std::min(ours, seconds_since(t0));
  }

  char name[] = "/tmp/quor-secret-bench-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return 1;
  close(fd);
  {
    std::ofstream out(name);
    for (const auto& p : ps) out << p << '\n';
  }
  const std::string pattern =
      "(^|/)(\\.git|\\.ssh|\\.aws|\\.kube|\\.gnupg|\\.docker|\\.?secrets)(/|$)|"
      "(^|/)(\\.env|\\.npmrc|\\.netrc|\\.pypirc|\\.pgpass|\\.htpasswd|\\.dockercfg|\\.git-credentials|settings\\.xml)$|"
      "(^|/)\\.env\\.[^/]*$|"
      "\\.(pem|key|p12|pfx|jks|keystore|kdbx|ppk|asc|gpg|tfvars|tfstate)$|"
      "(^|/)(id_rsa|id_dsa|id_ecdsa|id_ed25519|credentials)[^/]*$|secret[^/]*$|"
      "(^|/)[^/]*(password|passwd|credential)[^/]*\\.(txt|csv|tsv|yml|ini|cfg|json|yaml|conf|toml|properties)$";
  std::string cmd = "grep -Eic '" + pattern + "' " + name + " > /dev/null";
  double grep_s = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "grep failed\n");
      break;
    }
    grep_s = std::min(grep_s, seconds_since(t0));
  }
  std::remove(name);

  double n = static_cast<double>(ps.size());
  std::printf("secret_path: %.1f ns per path over %zu paths (%zu secret)\n", ours * 1e9 / n, ps.size(), hits);
  std::printf("grep -Eic:   %.1f ns per path (process start included)\n", grep_s * 1e9 / n);
  std::printf("ratio secret_path/grep: %.3f\n", ours / grep_s);
  return 0;
}
