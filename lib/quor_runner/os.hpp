#pragma once
// Operating-system services of the runner: the application's directories and private
// files, finding programs, the environment given to child processes, the commands the
// agents run with their captured output, and short auxiliary programs.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "quor_remote/mode.hpp"
#include "quor_remote/reply.hpp"
#include "quor_sys/process.hpp"

namespace quor_runner::os {

// ---- Directories and private files ----

// QUOR_CONFIG_DIR, else XDG_CONFIG_HOME/quor, else HOME (or USERPROFILE, or
// ".")/.config/quor. Not created.
std::filesystem::path config_dir();

// The data directory: QUOR_DATA_DIR, else XDG_DATA_HOME/quor, else
// HOME (or USERPROFILE, or ".")/.local/share/quor. Not created.
std::filesystem::path data_dir();

// The canonical path of the snapshot (undo) store: data_dir()/snapshot, canonical as
// far as it exists.
std::filesystem::path backup_dir();

// The canonical home folder from HOME, else USERPROFILE; none when unset or not
// canonical.
std::optional<std::filesystem::path> home();

// Where the private scratch folders go: XDG_RUNTIME_DIR/quor when XDG_RUNTIME_DIR
// names a folder, else config_dir()/run. Not created.
std::filesystem::path run_base();

// A new private scratch folder (mode 0700) below run_base(), or below config_dir()/run
// when a link or anything but a folder stands in the place of the first. In the worst
// case a path that could not be created.
std::filesystem::path private_run_dir();

// What becomes of the folders inside a private folder that exists already.
enum class Inside {
  Left,
  // Made 0700 as well, at every depth (an older version may have left them open to
  // others). Each is opened inside the one above it and a link is never followed, the
  // private folder's own name included: nothing outside the folder is touched.
  Narrowed,
  // Left as they are, but the folder's own name is not followed either: a link in its
  // place is the error, and what it points at is not touched.
  Kept,
};

// Creates the folder owner-only (mode 0700 from the moment it exists, whatever the
// umask), its missing parents as usual; an existing folder is made 0700 on the folder
// opened (a failure of that change is ignored), and so are the folders inside it when
// asked. The error when the folder is not there afterwards.
std::error_code make_private_dir(const std::filesystem::path& dir, Inside inside = Inside::Left);

// The same narrowing of a folder that may not exist, which is then left missing.
void narrow_private_dir(const std::filesystem::path& dir);

// 32 lowercase hexadecimal digits from the system's random source.
std::string random_name();

// Writes the file owner-only and atomically: a new temporary file of a unique name
// beside it (mode 0600), then a rename over the path. The parent folder is created
// when missing and made private.
std::error_code write_private(const std::filesystem::path& path, std::string_view bytes);

// QUOR_HOST_NAME, COMPUTERNAME or HOSTNAME (trimmed, not blank), else the output of
// `hostname`, else "this-computer".
std::string hostname();

// The path as text with invalid bytes replaced, backslashes turned into "/" and a
// leading "//?/" dropped (when the text is longer than 3 bytes).
std::string show_path(const std::filesystem::path& path);

// ---- Programs and environment ----

// The first absolute entry of the search path in which `name` is a regular file
// (links followed). The search path is the login shell's PATH when that environment
// is loaded, else the process's own. No execute test, no suffix added.
std::optional<std::filesystem::path> which(std::string_view name);

// The (name, value) pairs for child processes: the login shell's environment when it
// is loaded, else the process's own (entries that are not valid UTF-8 left out).
std::vector<std::pair<std::string, std::string>> env_vars();

// Valid UTF-8 unchanged; otherwise every invalid sequence replaced by U+FFFD.
std::string decode(std::string_view bytes);

// Kills the process group led by `pid`.
void kill_group(std::uint32_t pid);

// How long `quick` lets an auxiliary program run before its group is killed.
inline constexpr std::chrono::seconds kQuickLimit{30};

// Runs a short auxiliary program (found with `which`) in `dir` with the child
// environment; its standard output as text when it exits with 0 within kQuickLimit,
// else nothing.
std::optional<std::string> quick(std::string_view program, const std::vector<std::string>& args,
                                 const std::filesystem::path& dir);

// ---- Commands ----

// The output kept of one stream of a command: head and tail of `half` bytes each.
class Capture : public quor_sys::Capture {
 public:
  using quor_sys::Capture::Capture;
  // Head and tail decoded; where bytes were left out the omission marker stands
  // between them, and the flag says so.
  std::pair<std::string, bool> text() const;
};

// One started command: the leader of its own process group, with one reader thread
// per output stream.
class Proc {
 public:
  enum class State { Running, Exited, Ended };  // Ended: by a signal, or waiting failed

  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  State state() const { return state_; }
  int code() const { return code_; }  // meaningful when Exited
  std::chrono::steady_clock::time_point start() const { return child_.started(); }
  const std::shared_ptr<Capture>& out() const { return out_; }
  const std::shared_ptr<Capture>& err() const { return err_; }

  // The current state, asked without blocking.
  State poll();
  // The same, but waits up to `d` for the end of a running process.
  State poll_for(std::chrono::milliseconds d);
  // Kills the group and the process at once and reaps it.
  void kill();
  // Asks the group to end (SIGTERM) and kills it after the grace period.
  void stop(std::chrono::milliseconds grace);
  // The result of a process that ended or was killed; waits at most 2 seconds for its
  // streams to end.
  quor_remote::ExecOut finish(bool timed_out);

 private:
  friend std::expected<Proc, quor_remote::ExecOut> spawn(std::string_view, const std::filesystem::path&,
                                                         const std::filesystem::path&, quor_remote::Shell,
                                                         std::size_t);
  void record(const quor_sys::Status& s);

  quor_sys::Child child_;
  std::vector<quor_sys::Reader> readers_;
  State state_ = State::Running;
  int code_ = 0;
  std::shared_ptr<Capture> out_;
  std::shared_ptr<Capture> err_;
};

// The program and arguments that run `cmd` in the shell.
std::pair<std::filesystem::path, std::vector<std::string>> command_line(std::string_view cmd, quor_remote::Shell shell);

// Starts `cmd` through the shell in `workdir`, with the child environment less its
// secret variables and QUOR_OUT set to the export folder's display form; standard
// input from the null device. A start failure comes back as a finished result (exit
// 127).
std::expected<Proc, quor_remote::ExecOut> spawn(std::string_view cmd, const std::filesystem::path& workdir,
                                               const std::filesystem::path& export_dir, quor_remote::Shell shell,
                                               std::size_t bytes_per_stream);

// The finished result, or the command still running when it reached its time limit
// and keeping was allowed.
using Ran = std::variant<quor_remote::ExecOut, Proc>;

// Starts the command and waits for it at most `limit_s` seconds; `on_start` gets its
// pid first. At the limit it is kept when allowed, else killed (timed_out).
Ran run_keep(std::string_view cmd, const std::filesystem::path& workdir, quor_remote::Shell shell, double limit_s,
             std::size_t bytes_per_stream, const std::filesystem::path& export_dir, bool may_keep,
             const std::function<void(std::uint32_t)>& on_start);

}  // namespace quor_runner::os
