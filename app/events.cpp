#include "events.hpp"

namespace quor_app {

void EventChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

bool EventChannel::post(UserEvent event) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    wake = waker_;
  }
  ready_.notify_one();
  if (wake) wake();
  return true;
}

std::optional<UserEvent> EventChannel::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  UserEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<UserEvent> EventChannel::pop_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  UserEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void EventChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    events_.clear();
  }
  ready_.notify_all();
}

bool EventChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace quor_app
