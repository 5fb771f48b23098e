// Writing a large "exec" reply: our writer builds the value tree from the record and
// dumps it, beside nlohmann's bare dump of the same tree built beforehand (what the
// poster would cost if the tree came for free). Prints both rates and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "quor_remote/json.hpp"
#include "quor_remote/reply.hpp"

#include "bench_util.hpp"

namespace {

constexpr std::size_t kOutputBytes = 512 * 1024;

// Command output as it usually looks: build lines, paths, a little Korean, tabs and
// the odd terminal escape that the writer has to escape.
std::string command_output() {
  const std::string lines[] = {
      "[ 42%] Building CXX object lib/quor_remote/CMakeFiles/quor_remote.dir/reply.cpp.o\n",
      "src/main.rs:17:5: warning: unused variable `x`\n",
      "\x1B[32m✓\x1B[0m 테스트 통과: 파일 읽기 \"a.txt\"\t(12 ms)\n",
      "{\"level\":\"info\",\"msg\":\"listening on :8080\"}\n",
  };
  std::string out;
  while (out.size() < kOutputBytes)
    for (const auto& l : lines) out += l;
  out.resize(kOutputBytes);
  return out;
}

quor_remote::ExecOut sample() {
  quor_remote::ExecOut out;
  out.exit = 0;
  out.stdout_text = command_output();
  out.stderr_text = "warning: 3 deprecated calls\n";
  out.truncated = true;
  out.elapsed_ms = 48213;
  out.set_finished({quor_remote::BgJob{.id = 4, .pid = 991, .cmd = "npm run dev", .running = false, .exit = 0}});
  return out;
}

void WriteExecReply(benchmark::State& state) {
  const quor_remote::Reply reply = sample();
  for (auto _ : state) {
    auto text = quor_remote::dump_json(nlohmann::json(reply)).value();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(WriteExecReply);

void NlohmannDumpPrebuilt(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json(quor_remote::Reply(sample()));
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(NlohmannDumpPrebuilt);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  const auto ours = rec.seconds.find("WriteExecReply");
  const auto bare = rec.seconds.find("NlohmannDumpPrebuilt");
  if (ours == rec.seconds.end() || bare == rec.seconds.end()) return 0;
  const double mb = static_cast<double>(kOutputBytes) / 1e6;
  std::printf("reply_write: ours %.1f MB/s, nlohmann dump of a prebuilt value %.1f MB/s, ratio %.2fx (target <= 2x)\n",
              mb / ours->second, mb / bare->second, ours->second / bare->second);
  return 0;
}
