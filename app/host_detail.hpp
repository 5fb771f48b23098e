#pragma once
// Shared by the bridge's source files: the queue entries, the queue and a progress
// stream's entry.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host_bridge.hpp"
#include "quor_remote/error.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/client.hpp"

namespace quor_app::host {

// The names every source file of the bridge writes with.
using nlohmann::json;
using namespace std::chrono_literals;
using quor_runner::client::Api;

struct Job {
  // A message over 1 MiB, not yet parsed.
  struct Large {
    PageText text;  // as the web view handed it over
    std::uint64_t generation = 0;
  };
  // A parsed "request". `logout` is set for the logout path: the login that dispatch
  // took out of the state, or none when there was none.
  struct Request {
    nlohmann::json message;
    nlohmann::json id;
    std::uint64_t generation = 0;
    std::optional<std::optional<Login>> logout;
  };
  // A file-sync message whose work must not hold up the main thread.
  struct Sync {
    nlohmann::json message;
    std::uint64_t generation = 0;
  };
  std::variant<Large, Request, Sync> value;
};

// A bounded queue that never blocks its senders.
class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}
  bool try_push(std::unique_ptr<Job>& job) {
    std::lock_guard lock(mutex_);
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  // The next job; none once closed. `emptied` tells whether it was the last one waiting.
  std::unique_ptr<Job> pop(bool& emptied) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (closed_) return nullptr;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    emptied = jobs_.empty();
    return job;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    jobs_.clear();
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct StreamEntry {
  std::mutex mutex;
  std::optional<quor_runner::client::Api> api;  // the client reading it, once built
  std::uint64_t generation = 0;
  std::atomic<bool> cancelled{false};
};

// Sets the flag and ends a request or read in progress at once.
void cancel_stream(StreamEntry& entry);

inline void log_line(std::string_view line) { std::cerr << "quor-desktop: " << line << "\n"; }

// The outermost message of a failure, as it is shown.
inline std::string outer(const quor_remote::Error& e) {
  return e.context().empty() ? e.message() : e.context().back();
}

// The path up to its first "?".
inline std::string_view path_part(std::string_view path) { return path.substr(0, path.find('?')); }

inline std::optional<std::string> text_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first `n` characters of a text.
inline std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) at += quor_remote::unicode::next(text, at).len;
  return std::string(text.substr(0, at));
}

// Starts a detached thread with a name; false when it could not be started.
bool spawn(const char* name, std::function<void()> body);

}  // namespace quor_app::host
