// `search` of the folder root beside `rg -n --no-heading -j1` (one thread, the same
// folders left out, files over 2 MiB and binary files passed over by both), warm
// cache, each over an input and over four times that input:
// - a copy of /usr/include plus generated text, for a literal, an alternation, a
//   class-heavy pattern and a case-insensitive regex;
// - a generated tree of 100,000 small files, for a literal and a case-insensitive
//   regex.
// Then the walk alone over the tree (find_name of a name that is nowhere), by the
// descriptor-relative walk of the tools beside the same walk done by paths, which
// shows what opening every folder from its parent's descriptor costs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quor_remote/secret.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/os.hpp"

namespace {

namespace fs = std::filesystem;

fs::path base;
std::string rg_excludes;

struct Pattern {
  const char* name;
  const char* regex;
};
const Pattern kPatterns[] = {
    {"literal", "PTHREAD_MUTEX_INITIALIZER"},
    {"alternation", "EOPNOTSUPP|EAFNOSUPPORT|ENOTRECOVERABLE"},
    {"class", "[A-Z][a-z]+[0-9]{2,}_[a-z]+\\("},
    {"ci-regex", "(?i)pthread_mutex_[a-z]+lock"},
};
const Pattern kTreePatterns[] = {
    {"literal", "file 4242 round"},
    {"ci-regex", "(?i)line 7919[0-9]+ OF some"},
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Source-like text with Korean comments, some files over 2 MiB and some binary ones.
void generate(const fs::path& dir) {
  std::mt19937 rng(7);
  const char* words[] = {"value", "count", "buffer", "index", "result", "handle", "length", "offset", "state", "node"};
  auto line = [&]() {
    std::string s = "    ";
    int n = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += std::string(words[rng() % 10]) + (i + 1 < n ? "_" : "");
    s += " = " + std::to_string(rng() % 100000) + ";  // 값을 계산한다\n";
    return s;
  };
  for (int f = 0; f < 400; ++f) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += line();
    write_file(dir / ("mod" + std::to_string(f % 20)) / ("gen" + std::to_string(f) + ".c"), text);
  }
  for (int f = 0; f < 5; ++f) {
    std::string text;
    while (text.size() < 3u * 1024 * 1024) text += line();
    write_file(dir / "large" / ("big" + std::to_string(f) + ".log"), text);
  }
  for (int f = 0; f < 50; ++f) {
    std::string bin(64 * 1024, '\0');
    for (auto& c : bin) c = static_cast<char>(rng() % 7 == 0 ? 0 : rng() % 256);
    write_file(dir / "bin" / ("blob" + std::to_string(f) + ".o"), bin);
  }
  write_file(dir / "node_modules/pkg/index.h", "PTHREAD_MUTEX_INITIALIZER\n");
  write_file(dir / "build/out.h", "PTHREAD_MUTEX_INITIALIZER\n");
}

// Name with a number, built by appending (gcc 12 warns falsely on literal + string).
std::string num(const char* prefix, int n, const char* suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

// 100,000 small source-like files in 40 x 50 folders.
void generate_tree(const fs::path& dir) {
  int n = 0;
  for (int t = 0; t < 40; ++t) {
    for (int s = 0; s < 50; ++s) {
      fs::path sub = dir / num("t", t) / num("s", s);
      fs::create_directories(sub);
      for (int f = 0; f < 50; ++f, ++n) {
        std::string text = num("// file ", n, " round ");
        text += num("", n % 100, " of the tree\n");
        for (int i = 0; i < 6 + n % 12; ++i) text += num("line ", i * 7919 + n, " of some small source text\n");
        std::ofstream(sub / num("f", f, ".txt"), std::ios::binary | std::ios::trunc) << text;
      }
    }
  }
}

// A shell command of words, each in single quotes (the paths hold none).
std::string sh(std::initializer_list<std::string> words) {
  std::string cmd;
  for (const auto& w : words) cmd.append(cmd.empty() ? "" : " ").append("'").append(w).append("'");
  return cmd;
}

void setup() {
  base = fs::temp_directory_path() / ("quor-bench-search-" + std::to_string(::getpid()));
  fs::path one = base / "x1";
  fs::create_directories(one);
  if (std::system(sh({"cp", "-r", "/usr/include", (one / "include").string()}).c_str()) != 0) std::abort();
  generate(one / "gen");
  generate_tree(base / "t1");
  // Four times the input: the same files again under three more names, as hard links.
  for (const auto& [from, to] : {std::pair{"x1", "x4"}, {"t1", "t4"}}) {
    fs::create_directories(base / to);
    for (const char* copy : {"c0", "c1", "c2", "c3"})
      if (std::system(sh({"cp", "-al", (base / from).string(), (base / to / copy).string()}).c_str()) != 0)
        std::abort();
  }
  // Warm the page cache for both.
  if (std::system(sh({"cat", "-"}).append(" < /dev/null; find '").append(base.string()).append("' -type f -exec cat {} + > /dev/null").c_str()) != 0)
    std::abort();
  // The folders the walk never enters, as ripgrep globs.
  for (const char* d : {"node_modules", "bower_components", ".pnpm-store", "vendor", ".npm", "dist", "build", "out",
                        ".next", "target", "bin", "obj", ".git", ".svn", ".hg", ".vscode", ".idea", ".turbo", ".output",
                        "desktop", ".sst", ".cache", ".webkit-cache", "__pycache__", ".pytest_cache", "mypy_cache",
                        ".history", ".gradle", "tmp", "logs", "temp", "coverage", ".nyc_output"})
    rg_excludes.append(" -g '!").append(d).append("/'");
}

std::map<std::string, std::size_t> found;

void BM_quor_search(benchmark::State& state, const Pattern& p, const char* size) {
  auto root = quor_runner::files::Root::make(base / size);
  if (!root) std::abort();
  for (auto _ : state) {
    auto r = root->search(p.regex, "", std::nullopt, 1000000, 2000);
    const auto& lines = std::get<quor_remote::Reply::Lines>(r.kind);
    found[std::string("quor ") + p.name + " " + size] = lines.lines.size();
    benchmark::DoNotOptimize(lines);
  }
}

void BM_rg(benchmark::State& state, const Pattern& p, const char* size) {
  std::string cmd = "cd '" + (base / size).string() +
                    "' && rg -n --no-heading -j1 --hidden --no-ignore --max-filesize 2M" + rg_excludes + " -e '" +
                    p.regex + "' . > out.txt; wc -l < out.txt > count.txt";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    benchmark::DoNotOptimize(rc);
  }
  std::ifstream in(base / size / "count.txt");
  std::size_t n = 0;
  in >> n;
  found[std::string("rg ") + p.name + " " + size] = n;
}

// The walk of the tools as it was done by paths: every folder opened by its whole
// path, entries of unknown type looked at by path, each file named by its whole path.
// The baseline of the walk's cost, with find_name's own work on each file.
std::size_t path_walk(const quor_runner::files::Root& root, const fs::path& start, std::string_view wanted) {
  std::size_t hits = 0;
  std::vector<std::pair<DIR*, fs::path>> stack;
  if (DIR* d = ::opendir(start.c_str())) stack.emplace_back(d, start);
  while (!stack.empty()) {
    auto& top = stack.back();
    dirent* e = ::readdir(top.first);
    if (!e) {
      ::closedir(top.first);
      stack.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    fs::path full = top.second / name;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (quor_runner::files::skip_dir(root, name, full)) continue;
      if (DIR* d = ::opendir(full.c_str())) stack.emplace_back(d, std::move(full));
      continue;
    }
    if (type != DT_REG) continue;
    // The same per-file work as find_name: the .git test below the folder and the name.
    if (quor_remote::git_path(std::string_view(full.native()).substr(root.path.native().size() + 1))) continue;
    if (quor_runner::os::decode(full.filename().native()) == wanted) ++hits;
  }
  return hits;
}

void BM_quor_walk(benchmark::State& state, const char* size) {
  auto root = quor_runner::files::Root::make(base / size);
  if (!root) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(root->find_name("nowhere.txt", 100));
}

void BM_path_walk(benchmark::State& state, const char* size) {
  auto root = quor_runner::files::Root::make(base / size);
  if (!root) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(path_walk(*root, root->path, "nowhere.txt"));
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  for (const auto& p : kPatterns) {
    for (const char* size : {"x1", "x4"}) {
      benchmark::RegisterBenchmark((std::string("quor/") + p.name + "/" + size).c_str(), BM_quor_search, p, size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
      benchmark::RegisterBenchmark((std::string("rg/") + p.name + "/" + size).c_str(), BM_rg, p, size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
  }
  for (const auto& p : kTreePatterns) {
    for (const char* size : {"t1", "t4"}) {
      benchmark::RegisterBenchmark((std::string("quor/tree-") + p.name + "/" + size).c_str(), BM_quor_search, p, size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
      benchmark::RegisterBenchmark((std::string("rg/tree-") + p.name + "/" + size).c_str(), BM_rg, p, size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
    }
  }
  for (const char* size : {"t1", "t4"}) {
    benchmark::RegisterBenchmark((std::string("walk/fd/") + size).c_str(), BM_quor_walk, size)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark((std::string("walk/path/") + size).c_str(), BM_path_walk, size)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  // Benchmark names carry their settings after the name given here.
  auto secs = [&](const std::string& name) {
    for (const auto& [key, value] : rec.seconds)
      if (key.starts_with(name + "/")) return value;
    return 0.0;
  };
  std::printf("\nsearch over a copy of /usr/include plus generated text (x1), and four times that (x4):\n");
  for (const auto& p : kPatterns) {
    double q1 = secs(std::string("quor/") + p.name + "/x1"), r1 = secs(std::string("rg/") + p.name + "/x1");
    double q4 = secs(std::string("quor/") + p.name + "/x4"), r4 = secs(std::string("rg/") + p.name + "/x4");
    std::printf("  %-12s quor %7.1f ms  rg %7.1f ms  ratio %.2fx | x4: quor %7.1f ms  rg %7.1f ms  ratio %.2fx  "
                "growth quor %.2fx rg %.2fx | lines quor %zu rg %zu\n",
                p.name, q1 * 1e3, r1 * 1e3, q1 / r1, q4 * 1e3, r4 * 1e3, q4 / r4, q4 / q1, r4 / r1,
                found[std::string("quor ") + p.name + " x1"], found[std::string("rg ") + p.name + " x1"]);
  }
  std::printf("\nsearch over a tree of 100,000 small files (t1), and four times that (t4):\n");
  for (const auto& p : kTreePatterns) {
    const std::string name = std::string("tree-") + p.name;
    double q1 = secs("quor/" + name + "/t1"), r1 = secs("rg/" + name + "/t1");
    double q4 = secs("quor/" + name + "/t4"), r4 = secs("rg/" + name + "/t4");
    std::printf("  %-12s quor %7.1f ms  rg %7.1f ms  ratio %.2fx | x4: quor %7.1f ms  rg %7.1f ms  ratio %.2fx  "
                "growth quor %.2fx rg %.2fx | lines quor %zu rg %zu\n",
                p.name, q1 * 1e3, r1 * 1e3, q1 / r1, q4 * 1e3, r4 * 1e3, q4 / r4, q4 / q1, r4 / r1,
                found["quor " + std::string(p.name) + " t1"], found["rg " + std::string(p.name) + " t1"]);
  }
  std::printf("\nthe walk alone over the tree, opened by descriptors beside opened by paths:\n");
  for (const char* size : {"t1", "t4"}) {
    double f = secs(std::string("walk/fd/") + size), p = secs(std::string("walk/path/") + size);
    std::printf("  %s  descriptors %7.1f ms  paths %7.1f ms  cost %+.1f%%\n", size, f * 1e3, p * 1e3,
                (f / p - 1.0) * 100.0);
  }
  std::error_code err;
  fs::remove_all(base, err);
  return 0;
}
