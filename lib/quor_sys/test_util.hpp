#pragma once
// Helpers of the tests only: a scratch folder, files written and read whole,
// environment variables set for one scope, a wait for something to come true, and
// whether a process group still runs.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quor_sys::testing {

// A new private folder under the temporary folder (its canonical path), removed with
// everything in it at the end of the scope, even where a test took its write bits.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quor-test.XXXXXX").string();
    path = std::filesystem::canonical(::mkdtemp(tmpl.data()));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
};

// Writes the bytes as the whole file, making its folders first.
inline void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The whole file; empty when it cannot be read.
inline std::string get(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An environment variable set (or, with nullopt, removed) for one scope, its former
// state put back when the scope ends.
class EnvVar {
 public:
  EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;  // NOLINT(concurrency-mt-unsafe)
    set(value);
  }
  ~EnvVar() { set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Waits until `done()` gives true, asking every few milliseconds, for at most `most`:
// the test's own bound on an event that another process or thread brings, generous
// because the machine may be busy. Whether it came true.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds most = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#ifdef __linux__
// Whether a process of the group still runs (a zombie has ended), read from /proc.
inline bool group_runs(int group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    long long parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') return true;
  }
  return false;
}

// Whether every process of the group is gone (zombies count as gone), looking until
// the bound.
inline bool group_gone(int group, std::chrono::milliseconds bound) {
  return eventually([group] { return !group_runs(group); }, bound);
}
#endif

}  // namespace quor_sys::testing
