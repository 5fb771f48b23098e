#include "quor_sys/background.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quor_sys::background {

namespace {

// How long the exit waits. Upkeep stops between files and child processes are ended
// when asked, so this is only reached by work stuck where nothing can reach it.
constexpr std::chrono::seconds kExitLimit{5};

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::thread> live;  // started, not yet ended
  std::vector<std::thread> ended;             // ended, not yet joined
  std::uint64_t next = 0;
  pid_t owner = ::getpid();
  int wake[2] = {-1, -1};
};

// Never destroyed: threads that outlive the exit's wait still reach it.
Registry& reg() {
  static Registry* r = [] {
    auto* made = new Registry;
    if (::pipe2(made->wake, O_CLOEXEC) != 0) made->wake[0] = made->wake[1] = -1;
    return made;
  }();
  return *r;
}

std::atomic<bool> g_stopping{false};
std::atomic<bool> g_exit_ran{false};

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  threads.clear();
}

void at_exit() {
  // Forked children that exit without exec have none of the parent's threads.
  if (reg().owner != ::getpid() || g_exit_ran.exchange(true)) return;
  (void)stop_all(kExitLimit);
}

// The fallback for a process that ends through exit() without leaving `main` by a
// `StopOnReturn`. The exit runs its handlers last-registered first, and destroys each
// static object at the place its construction takes in that order: statics made after
// the first start are gone before this wait runs, which is why the tables threads read
// are never destroyed and `main` waits on its own way out. The crypto library is set
// up just before the registration, so that its teardown (registered at its set-up)
// still comes after the wait. Registered once; a failed registration is tried again at
// the next start.
void register_exit_wait() {
  static std::mutex mu;
  static std::atomic<bool> registered{false};
  if (registered.load()) return;
  std::lock_guard lock(mu);
  if (registered.load()) return;
  OPENSSL_init_crypto(0, nullptr);
  if (std::atexit(at_exit) == 0) registered.store(true);
}

bool wait_until_idle(std::chrono::steady_clock::time_point until) {
  Registry& r = reg();
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> done;
  bool idle = false;
  {
    std::unique_lock lock(r.mu);
    idle = r.cv.wait_until(lock, until, [&] {
      for (const auto& [id, t] : r.live) {
        if (t.get_id() != self) return false;
      }
      return true;
    });
    done.swap(r.ended);
  }
  join_all(done);
  return idle;
}

}  // namespace

void start(std::move_only_function<void()> work) {
  Registry& r = reg();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(r.mu);
    const std::uint64_t id = r.next++;
    // The thread files itself as ended under this lock, so it cannot do so before
    // it is filed as live here.
    std::thread t([id, work = std::move(work)]() mutable {
      work();
      work = nullptr;  // what it holds goes while the exit still waits
      Registry& reg_ = reg();
      {
        std::lock_guard lock(reg_.mu);
        auto node = reg_.live.extract(id);
        if (!node.empty()) reg_.ended.push_back(std::move(node.mapped()));
      }
      reg_.cv.notify_all();
    });
    r.live.emplace(id, std::move(t));
    done.swap(r.ended);
  }
  join_all(done);
  register_exit_wait();
}

bool stopping() { return g_stopping.load(std::memory_order_relaxed); }

int stop_fd() { return reg().wake[0]; }

bool stop_all(std::chrono::milliseconds limit) {
  if (!g_stopping.exchange(true)) {
    int fd = reg().wake[1];
    if (fd >= 0) {
      char byte = 1;
      while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
      }
    }
  }
  return wait_until_idle(std::chrono::steady_clock::now() + limit);
}

std::size_t running() {
  Registry& r = reg();
  std::lock_guard lock(r.mu);
  return r.live.size();
}

StopOnReturn::~StopOnReturn() {
  if (reg().owner != ::getpid() || g_exit_ran.exchange(true)) return;
  (void)stop_all(kExitLimit);
}

}  // namespace quor_sys::background
