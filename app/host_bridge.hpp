#pragma once
// The bridge between the page and the server: it receives the page's messages on the
// main thread, answers what needs no server, hands server requests to a bounded queue
// served by eight workers, forwards them with the login cookie, reads progress streams
// on threads of their own, keeps the current login and posts every answer back into
// the page at the page generation it was made for.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "events.hpp"
#include "host.hpp"

namespace quor_runner::client {
class Api;
}

namespace quor_app::host {

// The login the bridge uses.
struct Login {
  std::string server;
  std::string cookie;  // one name=value pair
  std::string user;    // the login answer's "user" text, or empty
  bool saved = false;  // also kept in desktop-session.json
};

// The server in force and the cookie of the login for it, if any.
struct Current {
  std::string server;
  std::optional<std::string> cookie;
};

struct Job;
class JobQueue;
struct StreamEntry;

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::size_t kWorkers = 8;
inline constexpr std::size_t kLargeMessage = 1048576;     // 1 MiB
inline constexpr std::size_t kMaxMessage = 100663296;     // 96 MiB
inline constexpr std::size_t kMaxStreams = 16;
inline constexpr std::size_t kMaxClosedEarly = 256;
// While a page keeps the queue full, the log tells of the refusals at most this often.
inline constexpr std::chrono::seconds kRefusedLogEvery{10};

// The id of a "request" message found by a scan of its raw text: the text begins with
// {"type":"request" and ends with "id":<integer>} (no spaces).
std::optional<nlohmann::json> sniff_request_id(std::string_view text);

// The first Set-Cookie value that carries a session cookie, as name=value.
std::optional<std::string> session_cookie(const std::vector<std::string>& set_cookies);

// The account-closed explanation of a 401 answer body, at most 200 characters.
std::optional<std::string> account_message(const nlohmann::json& body);

// The page's multipart form as a body, or none when an entry is not acceptable.
struct FormBody {
  std::string content_type;
  std::string data;
};
// `form` is taken apart as it is encoded, so that a large upload is not held twice.
std::optional<FormBody> form_body(nlohmann::json& form, std::string_view boundary);

// Logs the server login out with a 2-second client; every failure is ignored.
void logout_quick(const std::string& server, const std::string& cookie);

class Bridge : public Host, public std::enable_shared_from_this<Bridge> {
 public:
  // The bridge with its queue, its eight workers and the thread that restores the
  // saved login. `workers` is lowered only by tests.
  static std::shared_ptr<Bridge> create(Proxy proxy, std::size_t workers = kWorkers);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // ---- Host ----
  std::uint64_t generation() const override { return generation_.load(); }
  void on_message(const std::string& origin, PageText text) override;
  void cancel_streams() override;
  config::Config config_snapshot() override;
  std::optional<std::string> take_notice() override;
  std::optional<Session> session() override;
  void shutdown() override;

  // ---- Replies ----
  void post(std::uint64_t generation, const nlohmann::json& message);
  void respond(std::uint64_t generation, const nlohmann::json& id, const nlohmann::json& fields);
  void reply_error(std::uint64_t generation, const nlohmann::json& id, const std::string& text);
  void reject(std::uint64_t generation, const nlohmann::json& id);
  void stream_error(std::uint64_t generation, const std::string& id);

  // ---- Hooks of other parts of the application ----
  // Runs before a logout reaches the server and when a dropped login is logged out:
  // the folder runners detach while the cookie is still valid. Set once.
  void set_stop_runners(std::function<void()> callback);
  // The file sync's message handler. "delete" and "conflict" do file work and wait,
  // so they are handed to a worker; the rest is quick and runs where it arrives.
  void set_filesync(std::function<void(const nlohmann::json&)> handler);
  // The git-login offer's message handler (generation, id, message). Set once.
  void set_git_login(std::function<void(std::uint64_t, const nlohmann::json&, const nlohmann::json&)> handler);

  // ---- Forwarding and downloads ----
  // `written_body`: the message's "body" as the JSON text it is sent as, when the message
  // was read without building that value (which then is not in `message`).
  void forward_request(std::uint64_t generation, nlohmann::json message, const std::optional<std::optional<Login>>& logout,
                       std::optional<std::string> written_body = std::nullopt);
  // Saves an allowed server path to a local file; the byte count or the failure text.
  std::expected<std::uint64_t, std::string> download(const std::string& path, const std::filesystem::path& dest);

  // ---- Logins ----
  std::expected<Current, std::string> current_session();
  std::expected<Session, std::string> session_or_error();
  void check_session() override;
  bool check_me();
  bool restore_login();
  // The saved login has been restored or found missing or refused (the login thread
  // is past its check); the page's question who is signed in waits for it.
  void settle_login();
  void logout() override;
  void end_session(const std::string& server, const std::optional<std::string>& message);
  void forget_and_logout(const std::string& server);
  std::optional<Login> current_login();

  // ---- Streams ----
  void start_stream(std::uint64_t generation, const nlohmann::json& message);
  void close_stream(const std::string& id);
  // The number of streams whose threads have not ended yet.
  std::size_t open_streams();

 private:
  Bridge(Proxy proxy);
  void start_threads(std::size_t workers);
  void worker_loop();
  void handle_job(Job& job, const std::optional<nlohmann::json>& id);
  // Taken only when queued: a refused job stays with the caller.
  bool enqueue(std::unique_ptr<Job>&& job, const std::optional<nlohmann::json>& id);
  // The log of messages refused for a full queue: a page that floods the bridge gets
  // one line as the refusals begin and one with their number once the queue has
  // emptied (and, while they go on, one every few seconds), not a line for each.
  void note_refused();
  void note_drained();
  void say_refused(std::string_view how);
  bool ui_gate();
  void send(UserEvent event) const { proxy_.post(std::move(event)); }
  void set_notice(std::string text, bool append = false);
  // Runs the stop-runners callback, if set, and logs the login out on its server, on
  // a thread of its own.
  void drop_in_background(Login login);
  void stream_thread(std::string id, std::string path, std::shared_ptr<StreamEntry> entry);
  void on_filesync(std::uint64_t generation, const nlohmann::json& message);
  void dispatch_request(std::uint64_t generation, nlohmann::json message);
  void wait_login_settled();

  Proxy proxy_;
  std::unique_ptr<JobQueue> queue_;
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> large_{0};

  // The state: configuration, current login, pending notice.
  std::mutex state_mutex_;
  std::pair<config::Config, std::optional<config::Stamp>> config_;
  std::optional<Login> login_;
  std::optional<std::string> notice_;
  bool login_settled_ = false;
  std::condition_variable settled_;  // with state_mutex_

  std::mutex refused_mutex_;
  bool flooded_ = false;             // refusals since the queue last emptied
  std::uint64_t refused_ = 0;        // their number
  std::uint64_t refused_said_ = 0;   // of those, how many the log has told of
  std::optional<std::chrono::steady_clock::time_point> refused_said_at_;

  std::mutex gate_mutex_;
  std::optional<std::chrono::steady_clock::time_point> gate_;

  std::mutex hooks_mutex_;
  std::function<void()> stop_runners_;
  std::function<void(const nlohmann::json&)> filesync_;
  std::function<void(std::uint64_t, const nlohmann::json&, const nlohmann::json&)> git_login_;

  std::mutex streams_mutex_;
  std::map<std::string, std::shared_ptr<StreamEntry>> open_streams_;
  std::vector<std::string> closed_early_;
};

// The bridge of the application: the server client's address rules installed for
// the configuration, then the bridge itself.
std::shared_ptr<Bridge> make_bridge(Proxy proxy);

}  // namespace quor_app::host
