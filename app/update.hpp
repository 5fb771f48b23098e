#pragma once
// Installing a downloaded release: the release file is opened, the application copied
// out of it next to the running one, and the two swapped with a roll-back, after
// which the new version is started with "--after-update".
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <vector>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <cstdint>

#include "events.hpp"
#include "host.hpp"
#include "quor_remote/error.hpp"
#include "quor_remote/update.hpp"
#include "quor_runner/client.hpp"

namespace quor_app::update {

inline constexpr const char* kVersion = "0.9.8";
// The application folder inside a release file.
inline constexpr const char* kAppName = "Malvora Quor.app";

// The steps that differ between systems. Failures carry the text shown to the user.
class Installer {
 public:
  virtual ~Installer() = default;
  // Makes the release file's contents readable under `scratch`; the folder holding them.
  virtual quor_remote::Result<std::filesystem::path> open(const std::filesystem::path& image,
                                                          const std::filesystem::path& scratch) = 0;
  // Undoes `open`, whatever happened since; failures are ignored.
  virtual void close(const std::filesystem::path& opened) = 0;
  // Copies the application folder to `dest`, which does not exist yet.
  virtual quor_remote::Result<void> copy(const std::filesystem::path& source, const std::filesystem::path& dest) = 0;
  // Removes the mark a system puts on downloaded files; failures are ignored.
  virtual void clear_mark(const std::filesystem::path& app) = 0;
};

// This system's installer. On Linux the release file is a .tar.gz of the application
// folder, unpacked into the scratch folder only after every member was seen to stay
// inside it.
std::unique_ptr<Installer> system_installer();

// The application folder of the running program: the third ancestor of the executable
// when its extension is exactly "app".
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& exe);

using Rename = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code plain_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `fresh` in the place of `bundle`, moving the running one to `old` first; when
// the second move fails the running one goes back. The failure text otherwise.
std::optional<std::string> swap(const std::filesystem::path& bundle, const std::filesystem::path& fresh,
                                const std::filesystem::path& old, const Rename& rename = plain_rename);

// At start-up: when the application folder is missing and the old copy of a swap is
// still beside it (the process ended between the two moves), the old copy goes back.
// True when it did.
bool repair(const std::filesystem::path& exe);

// The installation from the download on, with its failure text T when it fails. The
// running version is left untouched by every failure.
struct Target {
  std::filesystem::path exe;  // the running program
  Installer* installer = nullptr;
  Rename rename = plain_rename;
};
std::optional<std::string> install_files(const quor_runner::client::Api& api, const quor_remote::update::Release& release,
                                         const Target& target);

// install_files, then the toast of its outcome and, on success, the relaunch event.
void install(Proxy proxy, const quor_runner::client::Api& api, const quor_remote::update::Release& release,
             const Target& target);

// Starts the new version detached, with "--after-update" as its only argument.
void relaunch(const std::filesystem::path& exe);

// What the installation asks of the folder runners before it swaps the program: the
// ids of the runners (the server counts their turns) and the jobs they run here now.
struct Busy {
  std::function<std::vector<std::string>()> runner_ids;
  std::function<std::uint64_t()> running_jobs;
};

// Returns once neither the server nor this computer counts work in progress, testing
// again after each `pause`; the first busy test posts the waiting toast, once.
void wait_until_idle(const Proxy& proxy, const quor_runner::client::Api& api,
                     const quor_remote::update::Release& release, const Busy& busy,
                     const std::function<void()>& pause);

// The self-update context. Copies share everything but hold their own proxy.
class Updater {
 public:
  // `busy` tells whether the folder runners still have work that must end first.
  Updater(Proxy proxy, std::shared_ptr<host::Host> host, Busy busy);

  // From the first login on: the thread "quor-update" asks the server after 5 seconds
  // and then every 6 hours. Later calls return at once.
  void start_checker() const;
  void announce(const quor_remote::update::Release& release, bool manual) const;
  // The update window's data; none before a release was announced.
  std::optional<nlohmann::json> window_data() const;
  void install_now() const;
  void check_now() const;
  void open_page(const std::string& path) const;
  std::optional<quor_runner::client::Api> login_client(std::chrono::seconds timeout) const;

  bool installing() const { return shared_->installing.load(); }

 private:
  void checker_loop() const;
  struct Shared {
    std::atomic<bool> installing{false};
    std::atomic<bool> checker_started{false};
    std::mutex mutex;
    std::optional<quor_remote::update::Release> release;
  };
  Proxy proxy_;
  std::shared_ptr<host::Host> host_;
  Busy busy_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quor_app::update
