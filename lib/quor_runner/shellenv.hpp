#pragma once
// The user's login-shell environment. An application that was not started from a
// terminal lacks what the shell profile sets up (PATH entries, exported variables);
// commands started for agents must see what the user's terminal sees. The login shell
// is run once per start, prints its environment between two markers, and the parsed
// list is published for the command runner (os::env_vars, os::which).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quor_runner::shellenv {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct Skipped {
  std::string reason;
};
struct Read {
  std::uint64_t count = 0;  // variables taken from the shell
  std::chrono::nanoseconds took{};
  std::string shell;  // display name
};
struct Failed {
  std::string shell;  // display name, "-" when no shell was found
  std::string error;
};

// The result of one attempt.
struct Outcome {
  std::variant<Skipped, Read, Failed> value;
  // The log line of the outcome.
  std::string line() const;
};

// Why the environment is not to be read, if it is not: QUOR_SHELL_ENV, a probe's own
// shell, or a start from a terminal.
std::optional<std::string> skip_reason();

// Runs the login shell and parses its environment; the list (laid over the
// application's own environment) only with Read.
std::pair<std::optional<EnvList>, Outcome> resolve();

// Starts reading the environment on a thread of its own, once per process; with a
// skip reason publishes Skipped at once. The outcome is logged.
void start_probe();

// The published environment: waits at most 10 seconds while the probe runs; nothing
// before the probe was started, after a skip or a failure, or when the wait ran out.
std::shared_ptr<const EnvList> loaded();

// The program quits: a probe still running is ended with everything its profile
// started (and fails), and loaded() no longer waits for it. A probe not yet started
// no longer starts.
void stop_probe();

// The outcome's line to standard error and, alone, to shell-env.log (owner-only) in the
// configuration directory. Failures to write are ignored.
void write_log(const Outcome& outcome);

}  // namespace quor_runner::shellenv
