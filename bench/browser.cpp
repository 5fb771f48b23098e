// Browser actions on a loopback page with a warm browser: open, snapshot, click and
// screenshot through quor_browser::run, beside a playwright-core script (node) driving
// the same Chromium to the same ends (goto + aria snapshot, aria snapshot, click + aria
// snapshot, JPEG screenshot at quality 70). Prints per-action times, our time above
// the fixed pauses of the actions, the ratios, and the snapshot's growth for a page
// with four times as many elements; and the same actions again with every document
// request of the tab checked against an allow rule before it is sent, for what that
// guard costs.
//
// playwright-core is installed with npm into build/bench-node under the repository
// (QUOR_PLAYWRIGHT_DIR moves it); node_modules is never committed. Runs as root need
// Chromium's --no-sandbox: both sides start it through the tests' wrapper script.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "quor_browser/run.hpp"
#include "quor_browser/test_pages.hpp"
#include "quor_browser/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using quor_browser::Action;
using quor_browser::Outcome;

constexpr int kRounds = 7;
constexpr const char* kPlaywright = "1.66.0";
// The pauses each action takes by design before and after its readiness check.
const std::map<std::string, double> kPausesMs = {{"open", 300 + 250}, {"snapshot", 0}, {"click", 400 + 250},
                                                 {"screenshot", 0}};
const char* kActions[] = {"open", "snapshot", "click", "screenshot"};

fs::path wrapper() {
  if (const char* bin = std::getenv("QUOR_BROWSER_BIN")) return bin;
  return fs::path(QUOR_ROOT) / "lib" / "quor_browser" / "testdata" / "chromium-test.sh";
}

// The demo site and "/list?n=N", a page of N links.
quor_test::Page site(const std::string& target) {
  if (target.starts_with("/list?n=")) {
    int n = std::atoi(target.c_str() + 8);
    std::string body = "<!doctype html><html><head><title>list</title></head><body><ul>";
    for (int i = 0; i < n; ++i)
      body += "<li><a href=\"/next\">link " + std::to_string(i) + "</a> text " + std::to_string(i) + "</li>";
    return {body + "</ul></body></html>"};
  }
  return quor_test::demo_site(target);
}

struct Setup {
  quor_test::TempDir dir;
  quor_test::PageServer server{site};
  quor_browser::Config config{.profile_dir = dir.path() / "profile", .executable = wrapper()};
  // The same, with the tab's documents held to the server's own port.
  quor_browser::Config guarded = [this] {
    quor_browser::Config c = config;
    c.document_allowed = [port = server.port()](std::string_view url) {
      return url == "about:blank" || url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/");
    };
    return c;
  }();

  Outcome act(const Action& a, bool guard = false) const { return quor_browser::run(guard ? guarded : config, a); }
  Outcome must(const Action& a, bool guard = false) const {
    Outcome o = act(a, guard);
    if (!o.ok) {
      std::fprintf(stderr, "browser action failed: %s\n", o.error.value_or("").c_str());
      std::abort();
    }
    return o;
  }
  std::string url(const std::string& path) const { return server.origin() + path; }
  ~Setup() { act(Action{Action::Close{}}); }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string button_ref(const std::string& snapshot) {
  std::smatch m;
  if (!std::regex_search(snapshot, m, std::regex("button \"누르기\" \\[ref=(e[0-9]+)\\]"))) std::abort();
  return m[1].str();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Per action, the times of each round in milliseconds.
std::map<std::string, std::vector<double>> ours(bool guard) {
  Setup& s = setup();
  std::map<std::string, std::vector<double>> t;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    s.must(Action{Action::Open{s.url("/")}}, guard);
    t["open"].push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    Outcome snap = s.must(Action{Action::Snapshot{}}, guard);
    t["snapshot"].push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    s.must(Action{Action::Click{button_ref(snap.text)}}, guard);
    t["click"].push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    s.must(Action{Action::Screenshot{}}, guard);
    t["screenshot"].push_back(ms_since(t0));
  }
  return t;
}

// The median snapshot time of a page of n links, the page already open.
double our_list_snapshot(int n, bool guard) {
  Setup& s = setup();
  s.must(Action{Action::Open{s.url("/list?n=" + std::to_string(n))}}, guard);
  std::vector<double> t;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    s.must(Action{Action::Snapshot{}}, guard);
    t.push_back(ms_since(t0));
  }
  return median(t);
}

fs::path playwright_dir() {
  if (const char* d = std::getenv("QUOR_PLAYWRIGHT_DIR")) return d;
  return fs::path(QUOR_ROOT) / "build" / "bench-node";
}

constexpr std::string_view kScript = R"(const { chromium } = require('playwright-core');
const [exe, origin, rounds] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
(async () => {
  const browser = await chromium.launch({ executablePath: exe });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const body = page.locator('body');
  const t = { open: [], snapshot: [], click: [], screenshot: [], list: {} };
  await page.goto(origin + '/'); await body.ariaSnapshot();
  for (let r = 0; r < rounds; r++) {
    let t0 = process.hrtime.bigint();
    await page.goto(origin + '/'); await body.ariaSnapshot();
    t.open.push(ms(t0));
    t0 = process.hrtime.bigint();
    await body.ariaSnapshot();
    t.snapshot.push(ms(t0));
    t0 = process.hrtime.bigint();
    await page.getByRole('button', { name: '누르기' }).click(); await body.ariaSnapshot();
    t.click.push(ms(t0));
    t0 = process.hrtime.bigint();
    await page.screenshot({ type: 'jpeg', quality: 70 });
    t.screenshot.push(ms(t0));
  }
  for (const n of [500, 2000]) {
    await page.goto(origin + '/list?n=' + n);
    const s = [];
    for (let r = 0; r < rounds; r++) { const t0 = process.hrtime.bigint(); await body.ariaSnapshot(); s.push(ms(t0)); }
    t.list[n] = s;
  }
  await browser.close();
  console.log(JSON.stringify(t));
})().catch((e) => { console.error(e); process.exit(1); });
)";

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool playwright_ready() {
  const fs::path dir = playwright_dir();
  if (!fs::exists(dir / "node_modules" / "playwright-core")) {
    if (std::system("command -v npm >/dev/null 2>&1") != 0) return false;
    fs::create_directories(dir);
    if (!fs::exists(dir / "package.json")) std::ofstream(dir / "package.json") << R"({"private":true})";
    const std::string cmd = "cd " + quote(dir.string()) +
                            " && npm install --no-audit --no-fund --ignore-scripts playwright-core@" + kPlaywright +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
  }
  std::ofstream(dir / "browser.js") << kScript;
  return fs::exists(dir / "node_modules" / "playwright-core");
}

std::optional<nlohmann::json> playwright() {
  if (!playwright_ready()) return std::nullopt;
  std::string cmd = "cd " + quote(playwright_dir().string()) + " && timeout 600 node browser.js " +
                    quote(wrapper().string()) + " " + quote(setup().server.origin()) + " " + std::to_string(kRounds);
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return std::nullopt;
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void BM_SnapshotWarm(benchmark::State& state) {
  Setup& s = setup();
  s.must(Action{Action::Open{s.url("/")}});
  for (auto _ : state) s.must(Action{Action::Snapshot{}});
}
void BM_ScreenshotWarm(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.must(Action{Action::Screenshot{}});
}
BENCHMARK(BM_SnapshotWarm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ScreenshotWarm)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  setup().must(Action{Action::Open{setup().url("/")}});  // starts the browser: every figure below is warm
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto mine = ours(false);
  auto held = ours(true);
  double list500 = our_list_snapshot(500, false), list2000 = our_list_snapshot(2000, false);
  double held500 = our_list_snapshot(500, true), held2000 = our_list_snapshot(2000, true);
  auto theirs = playwright();

  std::printf("\nBrowser actions, warm browser, median of %d rounds (ms)\n", kRounds);
  std::printf("  %-11s %9s %9s %13s %16s %14s %14s\n", "action", "quor", "pauses", "quor-pauses",
              "playwright-core", "ratio", "ratio-pauses");
  for (const char* a : kActions) {
    double q = median(mine[a]), pause = kPausesMs.at(a);
    if (theirs) {
      double p = median((*theirs)[a].get<std::vector<double>>());
      std::printf("  %-11s %9.1f %9.0f %13.1f %16.1f %13.2fx %13.2fx\n", a, q, pause, q - pause, p, q / p,
                  (q - pause) / p);
    } else {
      std::printf("  %-11s %9.1f %9.0f %13.1f %16s\n", a, q, pause, q - pause, "not installed");
    }
  }
  std::printf("Snapshot growth, 500 -> 2000 links: quor %.1f -> %.1f ms (%.2fx)", list500, list2000,
              list2000 / list500);
  if (theirs) {
    double p500 = median((*theirs)["list"]["500"].get<std::vector<double>>());
    double p2000 = median((*theirs)["list"]["2000"].get<std::vector<double>>());
    std::printf("; playwright-core %.1f -> %.1f ms (%.2fx)", p500, p2000, p2000 / p500);
  }
  std::printf("\n");
  std::printf("\nThe document guard, warm browser, median of %d rounds (ms)\n", kRounds);
  std::printf("  %-11s %9s %9s %9s %16s %14s\n", "action", "quor", "guarded", "cost", "playwright-core",
              "guarded/pw");
  for (const char* a : kActions) {
    double q = median(mine[a]), g = median(held[a]);
    double p = theirs ? median((*theirs)[a].get<std::vector<double>>()) : 0;
    std::printf("  %-11s %9.1f %9.1f %9.1f %16.1f %13.2fx\n", a, q, g, g - q, p, p > 0 ? g / p : 0.0);
  }
  std::printf("Guarded snapshot growth, 500 -> 2000 links: %.1f -> %.1f ms (%.2fx)\n", held500, held2000,
              held2000 / held500);
  if (!theirs) std::printf("playwright-core: not installed and npm could not install it into %s\n",
                           playwright_dir().c_str());
  return 0;
}
