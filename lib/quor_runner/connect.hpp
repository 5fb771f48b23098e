#pragma once
// A folder attached to the server: the checks on the folder, the registration, the
// long poll for jobs with one thread per job, the results posted back, reconnection
// after failures, re-registration when the server forgot the runner, and detaching.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/job.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/reply.hpp"
#include "quor_remote/runner_info.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/jobs.hpp"

namespace quor_runner::connect {

using quor_remote::Error;
using quor_remote::Result;

// The error kind of a runner whose login has ended.
inline constexpr std::string_view kSessionGone = "session_gone";
// The same, when the server said the account itself was closed.
inline constexpr std::string_view kAccountClosed = "session_gone_account";

// The login behind the runner has ended (401).
struct SessionGone {
  std::string server;
  std::optional<std::string> closed;  // the server's explanation of a closed account

  // `closed` when present, else the sentence asking for a new login on `server`.
  std::string text() const;
  Error error() const;
};

// True when the failure is a SessionGone, also under added context.
bool session_gone(const Error& error);
// The closed-account explanation of a SessionGone, if it has one.
std::optional<std::string> account_closed(const Error& error);

// What to attach.
struct Options {
  std::string folder{};
  std::vector<std::string> allow{};  // command prefixes allowed to run in the allow-list mode
  std::optional<std::string> host_name{};
  quor_remote::Mode mode{};
};

// A pause of the loop or of a result retry.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// How the embedding application follows the runner.
struct Hooks {
  std::optional<std::string> client{};  // replaces the registration record's "client"
  jobs::LogSink log{};                  // replaces the worker's log sink
  std::function<void(const std::string& id)> on_reattach{};
  // The folder's mode changed from here (the server's "set_mode" or "raise_mode", a
  // lower mode in a poll's answer); called on the thread that changed it.
  std::function<void()> on_mode{};
  std::optional<bool> stdin_terminal{};
  Sleep sleep{};  // replaces the real pauses (tests)
};

// The canonical folder, or why it cannot be attached.
Result<std::string> check_folder(std::string_view path);

class Attached : public std::enable_shared_from_this<Attached> {
 public:
  Attached(std::vector<std::string> allow, std::shared_ptr<client::Api> api, std::shared_ptr<jobs::Worker> worker,
           quor_remote::RunnerInfo info, Hooks hooks);

  // Polls until `stop` is set (success) or the login ended (a SessionGone).
  Result<void> serve();
  // Ends local work and removes the runner from the server; once per runner.
  void detach();
  // Detaches, then ends the runner's login on the server, both within one bound of two
  // seconds: a server that holds them keeps the owner waiting no longer than it would
  // for one. The logout goes only once the detach has its answer (or its time is up):
  // the runner's removal is never sent under a login that may already have ended.
  void leave();
  std::string id() const;
  // Registers or re-registers ("register" is a keyword); the server's answer.
  Result<nlohmann::json> register_runner();

  const std::vector<std::string> allow;
  const std::shared_ptr<client::Api> api;
  const std::shared_ptr<jobs::Worker> worker;
  const std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  // Posts one reply, trying up to three times.
  void post_result(std::uint64_t job_id, const quor_remote::Reply& reply);
  // Carries one job out on the calling thread and posts its reply.
  void run_job(const quor_remote::Job& job);

 private:
  void log(std::string_view line) const;
  void pause(std::chrono::milliseconds how_long) const;
  std::string key() const;
  Result<void> handle_jobs(const nlohmann::json& body);
  // Detach with the server's answer awaited at most `bound`; what is left of it.
  std::chrono::milliseconds detach_within(std::chrono::milliseconds bound);

  mutable std::mutex id_mu_;
  std::string id_;
  mutable std::mutex key_mu_;
  std::string key_;
  quor_remote::RunnerInfo info_;  // the registration record, sent again on re-registration
  std::function<void(const std::string&)> on_reattach_;
  std::function<void()> on_mode_;
  std::mutex detached_mu_;
  bool detached_ = false;
  Sleep sleep_;
  jobs::LogSink log_;
};

// Checks the folder, builds its worker and registers; the runner ready to serve.
Result<std::shared_ptr<Attached>> attach_with(client::Api api, const Options& options, Hooks hooks);

}  // namespace quor_runner::connect
