// Decoding a Korean (EUC-KR) and a Japanese (Shift_JIS) page of 4 MiB, and of 16 MiB
// for the growth, beside the iconv program on the same files.
//
// The pages are generated: HTML markup around sentences of characters that every
// decoder of these encodings reads alike (KS X 1001 Hangul; JIS X 0208 kana and
// first-level kanji), so that iconv's output can be compared with ours byte for byte.
// main() first runs the benchmarks, then writes the pages to a scratch folder and
// times `iconv -f <encoding> -t UTF-8` on each (best of five runs, its start-up on an
// empty file shown beside it).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quor_web/charset.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMiB = 1 << 20;

// A page of about `size` bytes: paragraphs and links whose text comes from `word`.
template <class Word>
std::string page(std::size_t size, Word word) {
  std::mt19937 rng(7);
  std::string out = "<!doctype html><html><head><title>page</title></head><body>\n";
  while (out.size() < size) {
    out += "<p class=\"text\">";
    int words = 8 + static_cast<int>(rng() % 24);
    for (int w = 0; w < words; ++w) {
      if (rng() % 11 == 0) out += "<a href=\"/item/" + std::to_string(rng() % 100000) + "\">";
      out += word(rng);
      out += rng() % 6 == 0 ? ", " : " ";
      if (out.back() == ' ' && rng() % 11 == 0) out += "</a> ";
    }
    out += "</p>\n";
  }
  out.resize(size);
  // A cut at the very end must not leave half a character behind.
  while (!out.empty() && static_cast<unsigned char>(out.back()) >= 0x80) out.pop_back();
  return out;
}

std::string euc_kr_page(std::size_t size) {
  return page(size, [](std::mt19937& rng) {
    std::string w;
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
      w += static_cast<char>(0xB0 + rng() % (0xC8 - 0xB0 + 1));  // Hangul rows
      w += static_cast<char>(0xA1 + rng() % 94);
    }
    return w;
  });
}

std::string shift_jis_page(std::size_t size) {
  return page(size, [](std::mt19937& rng) {
    std::string w;
    for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) {
      switch (rng() % 3) {
        case 0:  // hiragana 82 9F - 82 F1
          w += '\x82', w += static_cast<char>(0x9F + rng() % (0xF1 - 0x9F + 1));
          break;
        case 1:  // katakana 83 40 - 83 7E
          w += '\x83', w += static_cast<char>(0x40 + rng() % (0x7E - 0x40 + 1));
          break;
        default:  // first-level kanji, leads 89-97 with any trail
          w += static_cast<char>(0x89 + rng() % (0x97 - 0x89 + 1));
          unsigned t = 0x40 + rng() % 188;
          w += static_cast<char>(t < 0x7F ? t : t + 1);
          break;
      }
    }
    return w;
  });
}

struct Input {
  const char* encoding;  // our name
  const char* iconv;     // iconv's name
  std::string (*make)(std::size_t);
};
const Input kInputs[] = {{"EUC-KR", "EUC-KR", euc_kr_page}, {"Shift_JIS", "SHIFT_JIS", shift_jis_page}};
const std::size_t kSizes[] = {4 * kMiB, 16 * kMiB};

const std::string& input(int which, int size) {
  static std::string pages[2][2];
  std::string& p = pages[which][size];
  if (p.empty()) p = kInputs[which].make(kSizes[size]);
  return p;
}

void BM_decode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
  const std::string& bytes = input(which, size);
  for (auto _ : state) benchmark::DoNotOptimize(quor_web::charset::decode(bytes, kInputs[which].encoding));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(std::string(kInputs[which].encoding) + " " + std::to_string(kSizes[size] / kMiB) + " MiB");
}
BENCHMARK(BM_decode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Runs iconv on `file`, its output to `out`; seconds, or a negative value on failure.
double iconv_run(const char* from, const fs::path& file, const fs::path& out) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("iconv", "iconv", "-f", from, "-t", "UTF-8", file.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best_iconv(const char* from, const fs::path& file, const fs::path& out) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    double s = iconv_run(from, file, out);
    if (s < 0) return -1;
    best = std::min(best, s);
  }
  return best;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  char tmpl[] = "/tmp/quor-charset-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path out = dir / "out.txt";
  const fs::path empty = dir / "empty.txt";
  std::ofstream(empty).flush();

  std::printf("\nLegacy charset to UTF-8, the same files (time; iconv's time over ours):\n");
  std::printf("  %-18s %12s %12s %8s %22s %s\n", "input", "quor", "iconv", "ratio", "ratio less start-up",
              "same output");
  double per[2][2] = {};
  for (int which = 0; which < 2; ++which) {
    const double start = best_iconv(kInputs[which].iconv, empty, out);
    for (int size = 0; size < 2; ++size) {
      const std::string& bytes = input(which, size);
      const fs::path file = dir / "in.txt";
      std::ofstream(file, std::ios::binary) << bytes;
      const std::string name = "BM_decode/" + std::to_string(which) + "/" + std::to_string(size);
      const double ours = rec.seconds.contains(name) ? rec.seconds[name] : -1;
      per[which][size] = ours;
      const double theirs = best_iconv(kInputs[which].iconv, file, out);
      const std::string label =
          std::string(kInputs[which].encoding) + " " + std::to_string(kSizes[size] / kMiB) + " MiB";
      if (theirs < 0 || ours <= 0) {
        std::printf("  %-18s iconv -f %s failed or the benchmark did not run\n", label.c_str(), kInputs[which].iconv);
        continue;
      }
      const bool same = slurp(out) == quor_web::charset::decode(bytes, kInputs[which].encoding);
      std::printf("  %-18s %9.2f ms %9.2f ms %7.2fx %21.2fx %s\n", label.c_str(), ours * 1e3, theirs * 1e3,
                  theirs / ours, (theirs - start) / ours, same ? "yes" : "NO");
    }
    std::printf("  %-18s iconv start-up on an empty file: %.2f ms\n", "", start * 1e3);
  }
  for (int which = 0; which < 2; ++which)
    if (per[which][0] > 0 && per[which][1] > 0)
      std::printf("  %s: 16 MiB takes %.2fx the time of 4 MiB\n", kInputs[which].encoding,
                  per[which][1] / per[which][0]);
  fs::remove_all(dir);
  return 0;
}
