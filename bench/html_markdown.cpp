// HTML to Markdown beside the converters a user would otherwise reach for: pandoc
// (`pandoc -f html -t gfm`) and the npm package turndown, on the same files.
//
// Inputs: every HTML file under /usr/share/doc (made valid UTF-8, so that all three
// read the same text), and generated worst cases: 5 MiB of paragraph text, 10,000
// nested elements and a table of 1,000 rows by 20 columns. Google Benchmark times our
// converter, also on a quarter of each generated case (the growth for 4x the input).
// main() then writes the inputs to a scratch folder and runs pandoc once per file
// (wall time, its start-up measured apart) and turndown in one node process that
// times each conversion itself after a warm-up pass.
//
// A conversion whose deadline passes as it starts, on 4 MiB and 16 MiB of text: the
// time it takes to give up.
//
// Deeply nested lists (numbered with the widest marker, and definitions), where every
// line is indented by every level around it: our time and peak heap for 4x the items
// and for 4x the depth, beside our parser alone on the same page and pandoc, and the
// same pages held to the fetch's 5 MiB as the fetch converts them.
//
// Layout pages of tables nested in one another's only cell, the text in the innermost:
// the same 540 KiB of text 16 and 64 tables deep (the growth for 4x the depth, which
// should cost nothing), and 4.75 MiB 66 deep as the fetch may get it; beside pandoc and
// turndown like the other pages.
//
// pandoc comes from `scripts/deps bench`; turndown is installed, pinned, into
// build/bench-node under the repository (QUOR_TURNDOWN_DIR moves it), and driven by a
// small script that this program writes there.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "heap_count.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_web/html.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBase = "https://example.com/docs/page.html";
constexpr std::size_t kMiB = 1u << 20;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<std::string>& doc_pages() {
  static const std::vector<std::string> pages = [] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto ext = quor_remote::unicode::ascii_lower(it->path().extension().string());
      if ((ext == ".html" || ext == ".htm") && it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(quor_remote::unicode::lossy(slurp(f)));
    return out;
  }();
  return pages;
}

std::size_t total_size(const std::vector<std::string>& pages) {
  std::size_t n = 0;
  for (const auto& p : pages) n += p.size();
  return n;
}

// Paragraphs of words with a little inline markup and an entity now and then, until
// the text `s` holds `size` bytes.
std::string paragraphs(std::string s, std::size_t size) {
  static const char* words[] = {"the",  "runner", "fetches", "a",     "page", "and",   "turns", "it",
                                "into", "plain",  "text",    "for",   "an",   "agent", "to",    "read"};
  std::mt19937_64 rng(7);
  while (s.size() < size) {
    s += "<p>";
    const int n = 40 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const char* w = words[rng() % std::size(words)];
      switch (rng() % 24) {
        case 0: s += std::string("<b>") + w + "</b> "; break;
        case 1: s += std::string("<a href=\"/x/") + w + "\">" + w + "</a> "; break;
        case 2: s += std::string("<code>") + w + "</code> "; break;
        case 3: s += "&amp; "; break;
        default: s += std::string(w) + " ";
      }
    }
    s += "</p>\n";
  }
  return s;
}

std::string text_page(std::size_t size) { return paragraphs("<html><body>\n", size) + "</body></html>\n"; }

std::string deep_table_page(int depth, std::size_t text) {
  std::string open = "<html><body>\n";
  for (int k = 0; k < depth; ++k) open += "<table><tr><td>";
  std::string s = paragraphs(open, open.size() + text);
  for (int k = 0; k < depth; ++k) s += "</td></tr></table>";
  return s + "</body></html>\n";
}

struct DeepTable {
  std::string label;
  std::string page;
};

// 0: 16 deep; 1: 64 deep, the same text; 2: the fetch's size.
const std::vector<DeepTable>& deep_tables() {
  static const std::vector<DeepTable> cases = {
      {"16 nested cells, 540 KiB", deep_table_page(16, 540 * 1024)},
      {"64 nested cells, 540 KiB", deep_table_page(64, 540 * 1024)},
      {"66 nested cells, 4.75 MiB", deep_table_page(66, 4864 * 1024)},
  };
  return cases;
}

void BM_deep_tables(benchmark::State& state) {
  const DeepTable& c = deep_tables()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.label);
  for (auto _ : state) benchmark::DoNotOptimize(quor_web::html::to_markdown(c.page, kBase));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.page.size()));
}
BENCHMARK(BM_deep_tables)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

std::string nested_page(int depth) {
  std::string s = "<html><body>";
  for (int i = 0; i < depth; ++i) s += "<div>";
  s += "deep text";
  for (int i = 0; i < depth; ++i) s += "</div>";
  return s + "</body></html>";
}

std::string table_page(int rows, int cols) {
  std::string s = "<html><body><table>\n<tr>";
  for (int c = 0; c < cols; ++c) s += "<th>Column " + std::to_string(c) + "</th>";
  s += "</tr>\n";
  for (int r = 0; r < rows; ++r) {
    s += "<tr>";
    for (int c = 0; c < cols; ++c) s += "<td>cell " + std::to_string(r) + "." + std::to_string(c) + "</td>";
    s += "</tr>\n";
  }
  return s + "</table></body></html>\n";
}

struct Case {
  std::string name;     // benchmark and file name
  std::string label;    // shown in the table
  std::string page;
};

// The generated cases: index 0..2 full size, 3..5 the quarter-size twins.
const std::vector<Case>& generated() {
  static const std::vector<Case> cases = {
      {"text", "text, 5 MiB", text_page(5 * kMiB)},
      {"nested", "10,000 nested divs", nested_page(10000)},
      {"table", "table 1,000 x 20", table_page(1000, 20)},
      {"text_quarter", "text, 1.25 MiB", text_page(5 * kMiB / 4)},
      {"nested_quarter", "2,500 nested divs", nested_page(2500)},
      {"table_quarter", "table 250 x 20", table_page(250, 20)},
  };
  return cases;
}

void BM_doc_pages(benchmark::State& state) {
  const auto& pages = doc_pages();
  for (auto _ : state)
    for (const auto& p : pages) benchmark::DoNotOptimize(quor_web::html::to_markdown(p, kBase));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(pages)));
}
BENCHMARK(BM_doc_pages)->Unit(benchmark::kMillisecond);

void BM_generated(benchmark::State& state) {
  const Case& c = generated()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.label);
  for (auto _ : state) benchmark::DoNotOptimize(quor_web::html::to_markdown(c.page, kBase));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.page.size()));
}
BENCHMARK(BM_generated)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Lists `depth` deep, then `items` items in the innermost one.
std::string deep_page(bool numbered, int depth, int items) {
  std::string s = "<html><body>";
  for (int k = 0; k < depth; ++k) s += numbered ? "<ol start=18446744073709551615><li>" : "<dl><dd>";
  for (int k = 0; k < items; ++k) s += numbered ? "<li>item" : "<dd>item";
  return s + "</body></html>";
}

struct Deep {
  std::string label;
  std::string page;
};

// 0: the base case; 1: 4x the items; 2: 4x the depth; the same again for definitions.
const std::vector<Deep>& deep_cases() {
  static const std::vector<Deep> cases = [] {
    std::vector<Deep> out;
    for (const bool numbered : {true, false}) {
      const std::string kind = numbered ? "ol" : "dl/dd";
      out.push_back({kind + " 25 deep, 2,000 items", deep_page(numbered, 25, 2000)});
      out.push_back({kind + " 25 deep, 8,000 items", deep_page(numbered, 25, 8000)});
      out.push_back({kind + " 100 deep, 2,000 items", deep_page(numbered, 100, 2000)});
    }
    return out;
  }();
  return cases;
}

void BM_deep(benchmark::State& state) {
  const Deep& c = deep_cases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.label);
  for (auto _ : state) benchmark::DoNotOptimize(quor_web::html::to_markdown(c.page, kBase));
}
BENCHMARK(BM_deep)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// The parser alone: the floor under any conversion of the page.
void BM_deep_parse(benchmark::State& state) {
  const Deep& c = deep_cases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.label);
  for (auto _ : state) benchmark::DoNotOptimize(quor_web::html::parse(c.page));
}
BENCHMARK(BM_deep_parse)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// As the fetch converts: held to 5 MiB.
void BM_deep_held(benchmark::State& state) {
  const Deep& c = deep_cases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.label);
  const quor_web::html::Bounds bounds{.max_bytes = 5 * kMiB, .deadline = std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(quor_web::html::to_markdown(c.page, kBase, bounds));
}
BENCHMARK(BM_deep_held)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// How long a conversion takes to give up when its deadline passes as it starts: a
// clock on time at its first reading and late at every one after. 4 MiB and 16 MiB of
// text (the growth for 4x the input: what is left before the reading stops is the
// page's UTF-8 check).
int g_clock_reads = 0;
std::chrono::steady_clock::time_point late_after_first_reading() {
  return std::chrono::steady_clock::time_point{} + std::chrono::hours(g_clock_reads++ == 0 ? 0 : 2);
}

const std::vector<Deep>& give_up_cases() {
  static const std::vector<Deep> cases = {{"text, 4 MiB", text_page(4 * kMiB)}, {"text, 16 MiB", text_page(16 * kMiB)}};
  return cases;
}

void BM_give_up(benchmark::State& state) {
  const Deep& c = give_up_cases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.label);
  const quor_web::html::Bounds bounds{.deadline = std::chrono::steady_clock::time_point{} + std::chrono::hours(1),
                                      .now = &late_after_first_reading};
  for (auto _ : state) {
    g_clock_reads = 0;
    benchmark::DoNotOptimize(quor_web::html::to_markdown(c.page, kBase, bounds));
  }
}
BENCHMARK(BM_give_up)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// The best of a few runs: on a busy machine the least disturbed one.
double best_of(int runs, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The most heap held at once while converting the page.
std::size_t peak_heap(const std::string& page) {
  g_peak.store(g_live.load());
  const std::size_t base = g_live.load();
  benchmark::DoNotOptimize(quor_web::html::to_markdown(page, kBase));
  return g_peak.load() - base;
}

struct ToolRun {
  double seconds = 0;
  int failed = 0;
  int late = 0;  // of the failed, those stopped at the time limit
  int limit_s = 0;
  bool ran = false;
};

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string quote(const std::string& s) {
  std::string q = "'";
  q.append(s).append("'");
  return q;
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// pandoc on each file, one process each, at most `limit_s` seconds a file.
ToolRun pandoc(const std::vector<fs::path>& files, int limit_s = 300) {
  ToolRun r{.limit_s = limit_s, .ran = true};
  for (const auto& f : files) {
    const std::string cmd = "timeout " + std::to_string(limit_s) + " pandoc -f html -t gfm " + quote(f.string()) +
                            " -o /dev/null 2>/dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    r.seconds += since(t0);
    if (rc != 0) ++r.failed;
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 124) ++r.late;
  }
  return r;
}

fs::path turndown_dir() {
  if (const char* d = std::getenv("QUOR_TURNDOWN_DIR")) return d;
  return fs::path(QUOR_ROOT) / "build" / "bench-node";
}

// Converts the files named on the command line, once to warm up and once timed, and
// prints the timed seconds and the number of files that failed.
constexpr std::string_view kTurndownScript = R"(const fs = require('fs');
const TurndownService = require('turndown');
const td = new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced' });
const pages = process.argv.slice(2).map((f) => fs.readFileSync(f, 'utf8'));
let failed = 0;
const convert = () => { failed = 0; for (const p of pages) { try { td.turndown(p); } catch (e) { failed++; } } };
convert();
const t0 = process.hrtime.bigint();
convert();
const ns = process.hrtime.bigint() - t0;
console.log((Number(ns) / 1e9).toFixed(6) + ' ' + failed);
)";

bool turndown_ready() {
  const fs::path dir = turndown_dir();
  if (!fs::exists(dir / "node_modules" / "turndown")) {
    if (!have("npm")) return false;
    fs::create_directories(dir);
    if (!fs::exists(dir / "package.json")) std::ofstream(dir / "package.json") << R"({"private":true})";
    const std::string cmd = "cd " + quote(dir.string()) +
                            " && npm install --no-audit --no-fund --ignore-scripts turndown@7.2.5 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
  }
  std::ofstream(dir / "convert.js") << kTurndownScript;
  return fs::exists(dir / "node_modules" / "turndown");
}

ToolRun turndown(const std::vector<fs::path>& files) {
  ToolRun r{.ran = true};
  std::string cmd = "cd ";
  cmd.append(quote(turndown_dir().string())).append(" && timeout 600 node convert.js");
  for (const auto& f : files) cmd.append(" ").append(quote(f.string()));
  cmd += " 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %d", &r.seconds, &r.failed) != 2) r.failed = static_cast<int>(files.size());
    pclose(p);
  } else {
    r.failed = static_cast<int>(files.size());
  }
  return r;
}

std::string shown(const ToolRun& t, double ours, std::size_t files) {
  if (!t.ran) return "not installed";
  char buf[128];
  if (t.late == static_cast<int>(files)) return "not done in " + std::to_string(t.limit_s) + " s";
  if (t.failed == static_cast<int>(files)) return "failed";
  std::snprintf(buf, sizeof buf, "%9.3f s %7.1fx", t.seconds, t.seconds / ours);
  std::string s = buf;
  if (t.failed > 0) s += " (" + std::to_string(t.failed) + " failed)";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  // QUOR_HTML_BENCH_SHORT=1 stops after the Google Benchmark part (for profiling).
  if (const char* e = std::getenv("QUOR_HTML_BENCH_SHORT"); e && *e == '1') return 0;

  const auto ours = [&](const std::string& name) { return rec.seconds.count(name) ? rec.seconds[name] : 0.0; };
  const auto& cases = generated();
  std::printf("\ngrowth for 4x the input (quor_web::html::to_markdown):\n");
  for (std::size_t k = 0; k < 3; ++k) {
    const double small = ours("BM_generated/" + std::to_string(k + 3)), big = ours("BM_generated/" + std::to_string(k));
    std::printf("  %-20s -> %-20s x%.2f (linear: 4)\n", cases[k + 3].label.c_str(), cases[k].label.c_str(), big / small);
  }

  std::printf("\ngiving up once the deadline has passed (to_markdown): %s %.2f ms -> %s %.2f ms, x%.2f for 4x the input\n",
              give_up_cases()[0].label.c_str(), ours("BM_give_up/0") * 1000, give_up_cases()[1].label.c_str(),
              ours("BM_give_up/1") * 1000, ours("BM_give_up/1") / ours("BM_give_up/0"));

  std::printf("\nnested lists (to_markdown whole; parse alone; held to 5 MiB as the fetch does):\n");
  std::printf("  %-28s %8s %9s %10s %9s %8s %10s %10s\n", "case", "in KiB", "out MiB", "convert", "parse", "/parse",
              "held", "peak MiB");
  // Timed here as the best of seven runs each, the figures steadier than the means above.
  const auto& deep = deep_cases();
  std::vector<double> deep_peak, deep_time;
  const quor_web::html::Bounds held{.max_bytes = 5 * kMiB, .deadline = std::nullopt};
  for (std::size_t k = 0; k < deep.size(); ++k) {
    const std::string& page = deep[k].page;
    deep_peak.push_back(static_cast<double>(peak_heap(page)) / kMiB);
    deep_time.push_back(best_of(7, [&] { benchmark::DoNotOptimize(quor_web::html::to_markdown(page, kBase)); }));
    const double parse = best_of(7, [&] { benchmark::DoNotOptimize(quor_web::html::parse(page)); });
    const double bounded = best_of(7, [&] { benchmark::DoNotOptimize(quor_web::html::to_markdown(page, kBase, held)); });
    std::printf("  %-28s %8.1f %9.1f %8.1f ms %6.2f ms %7.1fx %7.1f ms %10.1f\n", deep[k].label.c_str(),
                static_cast<double>(page.size()) / 1024,
                static_cast<double>(quor_web::html::to_markdown(page, kBase).size()) / kMiB, deep_time.back() * 1000,
                parse * 1000, deep_time.back() / parse, bounded * 1000, deep_peak.back());
  }
  for (std::size_t base : {std::size_t{0}, std::size_t{3}}) {
    const auto growth = [&](std::size_t k, const char* what) {
      std::printf("  %-28s 4x %-6s time x%.2f, peak heap x%.2f (linear in the output: 4)\n", deep[base].label.c_str(),
                  what, deep_time[k] / deep_time[base], deep_peak[k] / deep_peak[base]);
    };
    growth(base + 1, "items");
    growth(base + 2, "depth");
  }

  std::printf("\nnested tables, the text in the innermost cell (to_markdown, best of seven runs):\n");
  const auto& tables = deep_tables();
  std::vector<double> table_time;
  for (const auto& t : tables) {
    table_time.push_back(best_of(7, [&] { benchmark::DoNotOptimize(quor_web::html::to_markdown(t.page, kBase)); }));
    std::printf("  %-28s %8.1f KiB %9.1f ms\n", t.label.c_str(), static_cast<double>(t.page.size()) / 1024,
                table_time.back() * 1000);
  }
  std::printf("  %-28s -> %-28s time x%.2f (the same text: 1)\n", tables[0].label.c_str(), tables[1].label.c_str(),
              table_time[1] / table_time[0]);

  std::string tmpl = (fs::temp_directory_path() / "quor-html-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  std::vector<fs::path> doc_files;
  for (std::size_t i = 0; i < doc_pages().size(); ++i) {
    doc_files.push_back(dir / ("doc" + std::to_string(i) + ".html"));
    std::ofstream(doc_files.back(), std::ios::binary) << doc_pages()[i];
  }
  struct Row {
    std::string label;
    std::vector<fs::path> files;
    double ours;
    std::size_t bytes;
    int pandoc_limit_s = 300;
  };
  std::vector<Row> rows = {{"/usr/share/doc (" + std::to_string(doc_files.size()) + " files)", doc_files,
                            ours("BM_doc_pages"), total_size(doc_pages())}};
  for (std::size_t k = 0; k < 3; ++k) {
    const fs::path f = dir / (cases[k].name + ".html");
    std::ofstream(f, std::ios::binary) << cases[k].page;
    rows.push_back({cases[k].label, {f}, ours("BM_generated/" + std::to_string(k)), cases[k].page.size()});
  }

  for (std::size_t k = 0; k < deep_cases().size(); ++k) {
    const fs::path f = dir / ("deep" + std::to_string(k) + ".html");
    std::ofstream(f, std::ios::binary) << deep_cases()[k].page;
    rows.push_back({deep_cases()[k].label, {f}, ours("BM_deep/" + std::to_string(k)), deep_cases()[k].page.size(), 60});
  }
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const fs::path f = dir / ("tables" + std::to_string(k) + ".html");
    std::ofstream(f, std::ios::binary) << tables[k].page;
    rows.push_back({tables[k].label, {f}, ours("BM_deep_tables/" + std::to_string(k)), tables[k].page.size(), 60});
  }

  const bool with_pandoc = have("pandoc");
  // QUOR_HTML_BENCH_NO_NODE=1 leaves turndown out (nothing is installed then).
  const char* no_node = std::getenv("QUOR_HTML_BENCH_NO_NODE");
  const bool with_turndown = !(no_node && *no_node == '1') && have("node") && turndown_ready();
  double pandoc_start = 0;
  if (with_pandoc) {
    const fs::path empty = dir / "empty.html";
    std::ofstream(empty) << "<p>x</p>";
    pandoc_start = 1e9;
    for (int i = 0; i < 3; ++i) pandoc_start = std::min(pandoc_start, pandoc({empty}).seconds);
  }

  std::printf("\nHTML to Markdown, the same files (time, and the tool's time over ours):\n");
  std::printf("  %-32s %9s %12s   %-30s %-30s\n", "input", "MiB", "quor", "pandoc -f html -t gfm", "turndown 7.2.5 (node)");
  for (const auto& row : rows) {
    const ToolRun p = with_pandoc ? pandoc(row.files, row.pandoc_limit_s) : ToolRun{};
    const ToolRun t = with_turndown ? turndown(row.files) : ToolRun{};
    std::printf("  %-32s %9.2f %10.4f s   %-30s %-30s\n", row.label.c_str(), static_cast<double>(row.bytes) / kMiB,
                row.ours, shown(p, row.ours, row.files.size()).c_str(), shown(t, row.ours, row.files.size()).c_str());
    if (with_pandoc && row.files.size() > 1)
      std::printf("  %-32s %9s %12s   %9.3f s %7.1fx  (less %.0f ms start-up per file)\n", "", "", "",
                  p.seconds - pandoc_start * static_cast<double>(row.files.size()),
                  (p.seconds - pandoc_start * static_cast<double>(row.files.size())) / row.ours, pandoc_start * 1000);
  }
  if (!with_pandoc) std::printf("pandoc: not found (scripts/deps bench installs it)\n");
  if (!with_turndown && !(no_node && *no_node == '1')) std::printf("turndown: not installed and npm could not install it into %s\n", turndown_dir().c_str());
  fs::remove_all(dir);
  return 0;
}
