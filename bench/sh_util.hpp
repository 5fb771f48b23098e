#pragma once
// Shared by the benchmarks of the sh reading: the long here-document they read and
// `bash -n`, the syntax check a user would otherwise run over the same text.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

extern char** environ;

namespace sh_util {

// A here-document of `lines` lines of 50 bytes, each with one pipe; built once per
// size.
inline const std::string& here_doc(std::size_t lines) {
  static std::map<std::size_t, std::string> texts;
  auto& text = texts[lines];
  if (!text.empty()) return text;
  std::string line = "printf '%s\\n' lorem ipsum dolor | tr a-z A-Z";
  line.resize(49, ' ');
  line += '\n';
  text = "cat <<'EOF'\n";
  text.reserve(lines * line.size() + 32);
  for (std::size_t i = 0; i < lines; ++i) text += line;
  text += "EOF\n";
  return text;
}

// `bash -n` over a file holding `text`: one process start and one parse per run. The
// file is named after `tag` and this process.
inline void bash_check(benchmark::State& state, const std::string& text, const std::string& tag) {
  auto path = std::filesystem::temp_directory_path() / (tag + "_bench_" + std::to_string(getpid()) + ".sh");
  std::ofstream(path, std::ios::binary) << text;
  std::string file = path.string();
  for (auto _ : state) {
    char arg0[] = "bash", arg1[] = "-n";
    char* argv[] = {arg0, arg1, file.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("bash not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::filesystem::remove(path);
}

}  // namespace sh_util
