#pragma once
// The job worker of one attached folder: every decoded tool call of the folder comes
// here, passes the cancelled runs, the permission mode, the permission rules and the
// command safety policy, and is carried out by the tool that implements it. The
// worker owns what outlives one call: the mode and rules, remembered allow rules,
// cancelled runs, running commands, names the folder's commands created, background
// jobs, the private scratch folder with one export folder per run, and the snapshot
// store. Shared between the poll thread, the job threads and the desktop.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/job.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/perm.hpp"
#include "quor_remote/reply.hpp"
#include "quor_remote/rule.hpp"
#include "quor_remote/runner_info.hpp"
#include "quor_runner/files.hpp"

namespace quor_runner::jobs {

// The runner's own process lines, which kill patterns must not match: the
// command-line arguments joined by spaces, then the executable's path when known.
std::vector<std::string> self_lines();

// Where log lines go; the default prints each on standard output.
using LogSink = std::function<void(std::string_view line)>;

class Worker {
 public:
  // Makes the private scratch folder; never fails. The folder display text and the
  // shell are read from `info`.
  Worker(files::Root root, quor_remote::RunnerInfo info, quor_remote::Mode mode, std::vector<quor_remote::Rule> allow);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Carries out one tool call; every refusal and failure is the reply. Called from
  // several threads at once.
  quor_remote::Reply handle(const quor_remote::Op& op);

  quor_remote::Mode mode() const;
  // Stores any mode, higher or lower (the desktop's own setting).
  void set_mode(quor_remote::Mode mode);
  // Process ids of the foreground commands running now, over all runs.
  std::size_t running_count() const;
  quor_remote::perm::PermSet perm() const;
  // A copy of the allow rules remembered since the folder was attached.
  std::vector<quor_remote::Rule> learned() const;
  // Refuses every later call of the run and kills the process groups of its running
  // foreground commands; how many it killed.
  std::size_t cancel_run(std::int64_t run_id);
  // Kills every background job and every running command; how many.
  std::size_t kill_all();

  const files::Root& root() const;
  // The private scratch folder; the caller removes it after kill_all at detach.
  const std::filesystem::path& scratch() const;
  // Replaces the log sink; only right after construction, before calls arrive.
  void set_log(LogSink log);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor_runner::jobs
