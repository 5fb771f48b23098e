// The process-wide lock of writes and edits, and the approval question they ask.
#include <condition_variable>
#include <mutex>
#include <set>

#include "quor_remote/danger.hpp"
#include "quor_remote/edit.hpp"

namespace quor_remote::edit {
namespace {

// The files being written in this process, for every attached folder and runner.
struct Held {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string, std::less<>> keys;
};

// Never destroyed: writes on job threads may still end while the process exits.
Held& held() {
  static Held& instance = *new Held;
  return instance;
}

}  // namespace

PathLock PathLock::acquire(std::string key) {
  Held& h = held();
  std::unique_lock lock(h.mutex);
  h.released.wait(lock, [&] { return !h.keys.contains(key); });
  h.keys.insert(key);
  return PathLock(std::move(key));
}

PathLock::PathLock(PathLock&& other) noexcept : key_(std::move(other.key_)), held_(other.held_) {
  other.held_ = false;
}

PathLock::~PathLock() {
  if (!held_) return;
  Held& h = held();
  {
    std::lock_guard lock(h.mutex);
    h.keys.erase(key_);
  }
  h.released.notify_all();
}

bool needs_approval(Mode mode, std::string_view path) {
  if (mode == Mode::Ask) return true;
  if (mode != Mode::Allowlist) return false;
  while (!path.empty() && (path.front() == '"' || path.front() == '\'')) path.remove_prefix(1);
  while (!path.empty() && (path.back() == '"' || path.back() == '\'')) path.remove_suffix(1);
  auto name = danger::program_name(path);
  return name == "agents.md" || name == "claude.md";
}

}  // namespace quor_remote::edit
