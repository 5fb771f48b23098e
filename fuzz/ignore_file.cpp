// Arbitrary bytes as an ignore file: reading it and deciding paths against its rules
// must never crash or hang; a hostile ignore file in an attached folder must not stall
// a snapshot (no exponential matching of "**" or "*").
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "quor_snapshot/ignore.hpp"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("quor-ignore-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "sub");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* file : {".gitignore", "sub/.gitignore"}) {
    std::ofstream out(scratch() / file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // The first line doubles as a path to decide, so inputs steer both sides.
  std::string first(text.substr(0, text.find('\n')));
  const std::string paths[] = {first,
                               "sub/" + first,
                               "a/b/c.txt",
                               "sub/x/y/z/w/v/u/t/s/r/q/p/o/n/m/l/k/j/i/h/g/f/e/d/c/b/a",
                               "node_modules/x",
                               "한글/파일.log",
                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"};
  quor_snapshot::ignore::Ignores ig(scratch());
  for (const auto& p : paths) {
    ig.ensure_path(p);
    (void)ig.decision(p, false);
    (void)ig.ignored(p, true);
  }
  return 0;
}
