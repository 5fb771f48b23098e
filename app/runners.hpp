#pragma once
// The supervision of the attached folders, one runner each and at most eight open at
// a time: opening a folder (runner login, attach, the loop on a thread of its own),
// watching the loop until it ends, closing, changing a folder's permission mode here
// and on the server, stopping every runner at logout and quit, and telling the user
// through toasts, the window title, the page's "place" message and the menus' rows.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "host.hpp"
#include "main.hpp"
#include "menus.hpp"
#include "quor_remote/error.hpp"
#include "quor_remote/mode.hpp"

namespace quor_runner::connect {
class Attached;
}

namespace quor_app::main {

inline constexpr std::size_t kMaxOpenFolders = 8;

// Connecting: the runner login and the registration are under way. Running: the loop
// runs. Stopped: the loop has ended, `reason` says why; an empty reason marks a slot
// that is about to be removed and is never seen outside the list's mutex.
struct SlotState {
  menus::SlotState kind = menus::SlotState::Connecting;
  std::string reason;
};

// One folder that is attached or being attached.
struct FolderSlot {
  std::string path;    // display form of the canonical path; identifies the folder
  std::string server;  // of the login the folder was opened under; empty until read
  std::string user;
  SlotState state;
  std::uint64_t id = 0;  // never reused within the process
  std::shared_ptr<quor_runner::connect::Attached> runner;  // present exactly while Running
};

// The runner last focused in the page and when.
using PlaceState = std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>;

// The Korean label of a permission mode, as the title and the toasts show it.
std::string_view mode_label(quor_remote::Mode mode);

// What the supervisor needs of the bridge. The application fills it from the bridge
// (held weakly: the bridge's stop-runners callback holds the supervisor); tests fill it
// directly.
struct HostLink {
  // The current login, or the text that says why there is none.
  std::function<std::expected<host::Session, std::string>()> session;
  // Asks the server whether the login still holds, dropping it when not.
  std::function<void()> check_me;
  // Posts a message into the page at the page generation of this moment.
  std::function<void(const nlohmann::json&)> post;
};

// The pauses, the clock and the runner's loop; the real ones unless a test puts its own.
struct SupervisorHooks {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<quor_remote::Result<void>(quor_runner::connect::Attached&)> serve;
};

// Called with every log line of a folder's runner: notes the version notice, turns
// the connection lines into toasts and writes the line to standard error.
void log_sink(const Proxy& proxy, std::string_view path, std::atomic<bool>& version_notice, std::string_view line);

// The window title for these rows: (state, mode of the runner when it has one).
std::string title_text(const std::vector<std::pair<SlotState, std::optional<quor_remote::Mode>>>& rows);

class FolderRunners : public Runners {
 public:
  explicit FolderRunners(Proxy proxy, SupervisorHooks hooks = {});
  ~FolderRunners() override;
  FolderRunners(const FolderRunners&) = delete;
  FolderRunners& operator=(const FolderRunners&) = delete;

  void set_host(std::weak_ptr<host::Bridge> bridge) override;
  void set_link(HostLink link);

  std::string title_suffix() override;
  std::vector<std::string> open_runner_ids() override { return runner_ids(); }
  std::size_t running_jobs() override;
  void quit_runners() override;
  void stop_all_runners() override;
  void spawn_open_folder(const std::string& path, quor_remote::Mode mode, bool focus, bool kept_toast) override;
  void close_folder(std::uint64_t slot) override;
  void set_folder_mode(std::uint64_t slot, quor_remote::Mode mode) override;
  void repost_place() override;
  std::vector<std::filesystem::path> open_roots() override;
  std::vector<menus::FolderItem> folder_items_snapshot() override;
  std::vector<menus::FolderEntry> menu_folder_entries() override;

  // Opens the folder on the calling thread; the failure text when it did not open.
  std::expected<void, std::string> open_folder(const std::string& path, quor_remote::Mode mode, bool focus);
  // The ids of the slots' runners, in list order, empty ones left out.
  std::vector<std::string> runner_ids();
  // A copy of the list.
  std::vector<FolderSlot> slots();
  // Waits until every thread this supervisor started has ended or `most` passed; true
  // when none is left (tests and the benchmark, before what the threads use goes away).
  bool wait_threads(std::chrono::milliseconds most);
  // The same for every thread but the runners' loops that are still serving.
  bool settle(std::chrono::milliseconds most);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quor_app::main
