#pragma once
// The desktop side of the instruction and skill sync: the synced folders of each
// server and project (desktop-sync.json), a run every 45 seconds and on request, and
// the page's "filesync" messages with the "filesync-state" answers.
#include <nlohmann/json_fwd.hpp>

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
#include <set>
#include <string>
#include <vector>

#include "events.hpp"
#include "host.hpp"
#include "quor_remote/error.hpp"
#include "quor_runner/filesync.hpp"

namespace quor_app::filesync {

struct Mapping {
  std::string server;
  std::string folder;
  std::int64_t ns = 0;
  bool readonly = false;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// desktop-sync.json in `dir`: unreadable or malformed content gives no mappings.
std::vector<Mapping> read_mappings(const std::filesystem::path& dir);
quor_remote::Result<void> write_mappings(const std::filesystem::path& dir, const std::vector<Mapping>& list);

nlohmann::json summary_json(const quor_runner::filesync::Summary& summary);

// What the sync needs of the rest of the application.
struct Env {
  std::filesystem::path config_dir;
  // The current login, or the text that says why there is none.
  std::function<std::expected<host::Session, std::string>()> session;
  std::function<void(const nlohmann::json&)> post;    // a message to the page
  std::function<void(UserEvent)> send;                // an event to the main thread
  std::function<std::string(const std::filesystem::path&)> reveal;  // file manager; the toast text
};

class Sync : public std::enable_shared_from_this<Sync> {
 public:
  static std::shared_ptr<Sync> create(Env env);
  ~Sync();

  // Every `period` after the previous cycle, a run of each folder of the current
  // server. `sleep` waits for the period and returns false to end the scheduler; the
  // application passes a real sleep, the tests a clock of their own.
  void start_scheduler(std::function<bool(std::chrono::seconds)> sleep);
  void on_message(const nlohmann::json& message);
  void folder_picked(std::int64_t ns, const std::filesystem::path& folder, bool readonly);
  void start_run(std::int64_t ns);
  void post_state(std::int64_t ns, const nlohmann::json& extra);
  std::optional<std::string> current_server();
  std::optional<Mapping> find_mapping(const std::string& server, std::int64_t ns);
  std::expected<quor_runner::client::Api, std::string> api();

  // One cycle of the scheduler.
  void cycle();
  // Waits until no run or resolution thread is left (tests, shutdown).
  void wait_idle();

 private:
  explicit Sync(Env env);
  void run_thread(std::int64_t ns, std::string folder, bool readonly);
  void resolve_thread(std::int64_t ns, std::string folder, std::string path, bool keep_mine);
  // Writes the list; a failure is logged and its text returned. Called under mutex_.
  std::optional<std::string> save_locked();
  std::shared_ptr<std::mutex> folder_lock(std::int64_t ns);
  void spawn(std::function<void()> work);

  Env env_;
  std::mutex mutex_;
  std::vector<Mapping> mappings_;
  std::set<std::int64_t> running_;
  std::map<std::int64_t, nlohmann::json> last_;
  std::map<std::int64_t, std::shared_ptr<std::mutex>> folder_locks_;

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::size_t threads_ = 0;
};

}  // namespace quor_app::filesync
