// Arbitrary bytes as an ignore file: reading it and deciding paths against its rules
// must never crash or hang; a hostile ignore file in an attached folder must not stall
// a snapshot (no exponential matching of "**" or "*").
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "quor_snapshot/ignore.hpp"

namespace {

// The ignore files are rewritten for every input: in memory where the system has a
// memory file system, as a disk file system's writes would take most of each input's
// time. Removed when the fuzzer exits.
const std::filesystem::path& scratch() {
  // Never destroyed: the exit handler below still needs it.
  static const std::filesystem::path* dir = [] {
    const std::string name = "quor-ignore-fuzz-" + std::to_string(::getpid());
    auto* d = new std::filesystem::path(std::filesystem::path("/dev/shm") / name);
    std::error_code err;
    std::filesystem::create_directories(*d / "sub", err);
    if (err) {
      *d = std::filesystem::temp_directory_path() / name;
      std::filesystem::create_directories(*d / "sub");
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return d;
  }();
  return *dir;
}

void put(const std::filesystem::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* file : {".gitignore", "sub/.gitignore"}) put(scratch() / file, text);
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
