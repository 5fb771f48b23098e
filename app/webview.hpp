#pragma once
// The hooks that the main web view and the menus call: each turns what it receives
// into an application event or a call into the bridge.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "events.hpp"
#include "host.hpp"
#include "platform.hpp"

namespace quor_app::webview {

// How the main page comes back when the engine's process that showed it ends: at
// once, then, while it keeps ending soon after each return, after waits that double;
// after a few such ends in a row, no more (a page that brings its process down on every
// load would keep the computer busy for nothing).
class Restarts {
 public:
  // An end that comes longer than this after the one before starts the count anew.
  static constexpr std::chrono::seconds kSettled{60};
  // The waits before each return of an unbroken run of ends; one more end gives up.
  static constexpr std::array<std::chrono::milliseconds, 5> kWaits{
      std::chrono::milliseconds(0), std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8)};

  // The wait before the page is loaded again after an end at `now`; none once given up.
  std::optional<std::chrono::milliseconds> ended(platform::Clock::time_point now);

 private:
  std::size_t in_a_row_ = 0;
  std::optional<platform::Clock::time_point> last_;
};

// The main web view's hooks, holding copies of the bridge and the proxy.
platform::WebHooks main_hooks(std::shared_ptr<host::Host> host, Proxy proxy);

// Every chosen menu item becomes UserEvent::Menu with its id.
std::function<void(const std::string&)> on_menu_event(Proxy proxy);

// The drop hook on its own (the first dropped existing directory is opened).
bool on_drop(const Proxy& proxy, platform::DropStage stage, const std::vector<std::filesystem::path>& paths);

}  // namespace quor_app::webview
