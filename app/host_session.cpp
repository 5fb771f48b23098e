#include "host_session.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "quor_remote/json.hpp"
#include "quor_runner/os.hpp"

namespace quor_app::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The service thread and its queue, started on first use and kept for the life of
// the process.
class Vault {
 public:
  static Vault& get() {
    static Vault* vault = new Vault;  // never destroyed: its thread runs to the end
    return *vault;
  }
  bool push(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "quor-vault");
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

// Runs `work` on the service thread and waits up to 5 seconds for its result.
template <class T>
std::optional<T> on_vault(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!Vault::get().push([promise, work = std::move(work)] { promise->set_value(work()); })) return std::nullopt;
  if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

std::filesystem::path file_path() { return quor_runner::os::config_dir() / "desktop-session.json"; }

bool usable_cookie(std::string_view c) {
  bool named = (c.starts_with("quor_session=") && c.size() > 13) || (c.starts_with("__Host-quor_session=") && c.size() > 20);
  return named && c.find_first_of("\r\n;") == std::string_view::npos;
}

quor_remote::Result<json> read_file() {
  auto path = file_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return json::object();
  // The saved cookies are read with the same checks as the configuration files: this
  // user's file in this user's folder, writable by nobody else, not a link.
  auto text = config::read_private(path, quor_runner::os::show_path(path));
  if (!text) return std::unexpected(text.error());
  auto doc = quor_remote::parse_json(*text).value_or(json());
  if (!doc.is_object()) return json::object();
  return doc;
}

std::optional<std::string> write_file(const std::string& server, const std::optional<Saved>& entry) {
  auto doc = read_file();
  if (!doc) return doc.error().message();
  if (entry) {
    (*doc)[server] = json{{"cookie", entry->cookie}, {"user", entry->user}};
  } else if (doc->erase(server) == 0) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(file_path(), ec))) return std::nullopt;
  }
  if (auto err = quor_runner::os::write_private(file_path(), doc->dump(-1, ' ', false, json::error_handler_t::replace)))
    return err.message();
  return std::nullopt;
}

Loaded load(const std::string& server) {
  auto got = on_vault<Loaded>([server] {
    auto doc = read_file();
    if (!doc) return Loaded{std::nullopt, doc.error().message()};
    auto it = doc->find(server);
    if (it == doc->end() || !it->is_object()) return Loaded{};
    auto cookie = it->find("cookie");
    if (cookie == it->end() || !cookie->is_string() || !usable_cookie(cookie->get_ref<const std::string&>()))
      return Loaded{};
    auto user = it->find("user");
    return Loaded{Saved{cookie->get<std::string>(), user != it->end() && user->is_string() ? user->get<std::string>() : ""},
                  std::nullopt};
  });
  if (!got) return Loaded{std::nullopt, std::string(kVaultSilent)};
  return *got;
}

std::optional<std::string> save(const std::string& server, const std::string& cookie, const std::string& user) {
  auto got = on_vault<std::optional<std::string>>(
      [server, entry = Saved{cookie, user}] { return write_file(server, entry); });
  if (!got) return std::string(kVaultSilent);
  return *got;
}

void forget(const std::string& server) {
  (void)on_vault<bool>([server] {
    (void)write_file(server, std::nullopt);
    return true;
  });
}

}  // namespace quor_app::session
