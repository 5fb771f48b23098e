#pragma once
// The host probe of the protection verdict: answers whether the processes,
// containers, volumes and compose projects that a command would stop or remove
// belong to this folder, from what the runner knows and from short host commands
// (docker, pgrep, ps, lsof, tmux) or /proc.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/protect.hpp"
#include "quor_runner/files.hpp"

namespace quor_runner::guard {

// How long one probe command may run before it is killed.
inline constexpr std::chrono::milliseconds kLimit{10'000};

// The result of a probe command that ran to its end.
struct Output {
  std::string out;      // standard output bytes
  std::string err;      // standard error bytes
  bool exited = false;  // false when ended by a signal
  int code = 0;         // 0-255, meaningful when exited
  bool success() const { return exited && code == 0; }
};

// Runs a program found with os::which in `dir`, with the child environment on top of
// the process environment, standard input from the null device, in a process group
// of its own. None when it is not found, cannot be started, or outlives `limit` (its
// whole group is then killed).
std::optional<Output> run(std::string_view program, const std::vector<std::string>& args,
                          const std::filesystem::path& dir, std::chrono::milliseconds limit = kLimit);

// The lower-cased text says that something does not exist.
bool says_missing(std::string_view text);

// The canonical absolute form of the path as text, or the text unchanged.
std::string canonical_text(std::string_view path);

// The probe of one verdict, over state borrowed from the job worker.
class Local final : public quor_remote::protect::Probe {
 public:
  Local(const files::Root& root, const std::set<std::string>& made, const std::vector<std::uint32_t>& own_pids,
        const std::vector<std::uint32_t>& own_groups)
      : root_(root), made_(made), own_pids_(own_pids), own_groups_(own_groups) {}

  // Shorter limits for tests; a different /proc for hosts (and tests) without one.
  std::chrono::milliseconds limit = kLimit;
  std::filesystem::path proc = "/proc";

  std::string root() override;
  bool made(std::string_view name) override;
  bool own_pid(std::uint32_t pid) override;
  quor_remote::protect::Answer<quor_remote::protect::ContainerFacts> container(std::string_view name) override;
  quor_remote::protect::Answer<std::optional<std::string>> volume_project(std::string_view name) override;
  quor_remote::protect::Answer<std::string> compose_name(const quor_remote::protect::Target::Compose& compose) override;
  std::optional<std::vector<std::string>> project_dirs(std::string_view project) override;
  quor_remote::protect::Answer<quor_remote::protect::ProcessFacts> process(std::uint32_t pid) override;
  std::optional<std::vector<std::uint32_t>> pattern_pids(const quor_remote::protect::Target::Pattern& pattern) override;
  std::optional<std::vector<std::uint32_t>> port_pids(const quor_remote::protect::Target::Port& port) override;
  std::optional<std::vector<std::uint32_t>> pid_file(std::string_view path,
                                                     const std::vector<std::string>& dirs) override;
  bool superuser() override;
  std::optional<std::vector<std::uint32_t>> pane_pids(const quor_remote::protect::Target::Panes& panes) override;
  quor_remote::protect::Answer<std::vector<std::pair<std::string, std::string>>> package_manifests(std::string_view dir,
                                                                                                  bool below) override;

 private:
  std::optional<Output> host(std::string_view program, const std::vector<std::string>& args) const;
  std::optional<Output> host_in(const std::filesystem::path& dir, std::string_view program,
                                const std::vector<std::string>& args) const;

  const files::Root& root_;
  const std::set<std::string>& made_;
  const std::vector<std::uint32_t>& own_pids_;
  const std::vector<std::uint32_t>& own_groups_;
};

}  // namespace quor_runner::guard
