#pragma once
// The application events that other threads post to the main thread, and the channel
// that carries them. Every window, menu and web view belongs to the main thread; a
// worker reaches them only by posting one of these.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quor_app {

namespace gitlogin {
struct LoginRequest;  // the pending offer of this computer's git login
}

struct UserEvent {
  struct PostToPage {
    std::string json;
    std::uint64_t generation = 0;
  };
  struct Toast {
    std::string text;
    // Must stay readable: something the person asked for did not happen, or it is one
    // of several that come together (the folders a login opens). The ordinary toasts
    // that follow (or that pile up while the page loads) go below it, and so do the
    // other kept ones.
    bool keep = false;
  };
  // Load the main page again, at once or after a wait (the web process that showed
  // it ended soon after it was last brought back).
  struct ReloadPage {
    std::chrono::milliseconds after{0};
  };
  struct AppWindowMessage {
    std::string url;
    std::string text;
    std::uint64_t window = 0;
  };
  struct FoldersChanged {};
  struct LoggedOut {};
  struct ShowNotice {};
  struct Download {
    std::string path;
    std::string name;
  };
  struct OpenFile {
    std::string path;
    std::uint32_t line = 1;
  };
  struct OpenWeb {
    std::string url;
  };
  struct Menu {
    std::string id;
  };
  struct PlaceMenu {
    std::shared_ptr<const nlohmann::json> value;
  };
  struct OpenFolder {
    std::string path;
  };
  struct PageLoaded {};
  // The page's process ended too often in a row: the page is not brought back by itself.
  struct PageStopped {};
  struct LoggedIn {};
  struct Relaunch {
    std::string path;
  };
  struct UpdateMenuText {
    std::string text;
  };
  struct ShowUpdate {
    bool focus = false;
  };
  struct PickSyncFolder {
    std::uint64_t ns = 0;
    bool read_only = false;
  };
  struct ConfirmGitLogin {
    std::shared_ptr<gitlogin::LoginRequest> request;
  };
  struct StickyToast {
    std::string text;
  };

  // In the order of their numbers (PostToPage is 0, StickyToast 20).
  using Value = std::variant<PostToPage, Toast, ReloadPage, AppWindowMessage, FoldersChanged, LoggedOut, ShowNotice,
                             Download, OpenFile, OpenWeb, Menu, PlaceMenu, OpenFolder, PageLoaded, LoggedIn, Relaunch,
                             UpdateMenuText, ShowUpdate, PickSyncFolder, ConfirmGitLogin, StickyToast, PageStopped>;
  Value value;

  template <class T>
  UserEvent(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
};

// The queue between the posting threads and the main loop. Events come out in the
// order they went in; after close() nothing more is accepted.
class EventChannel {
 public:
  // Called after every accepted post, on the posting thread: the backend's way of
  // waking its main loop. Set once, before any post.
  void set_waker(std::function<void()> waker);

  bool post(UserEvent event);
  std::optional<UserEvent> try_pop();
  // Waits until an event is there, the channel is closed, or `deadline` passed.
  std::optional<UserEvent> pop_until(std::chrono::steady_clock::time_point deadline);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<UserEvent> events_;
  bool closed_ = false;
  std::function<void()> waker_;
};

// The handle that other threads hold: posting puts the event on the channel and wakes
// the main loop. Posting fails only once the loop has ended; senders ignore that.
class Proxy {
 public:
  Proxy() = default;
  explicit Proxy(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  bool post(UserEvent event) const { return channel_ && channel_->post(std::move(event)); }

 private:
  std::shared_ptr<EventChannel> channel_;
};

}  // namespace quor_app
