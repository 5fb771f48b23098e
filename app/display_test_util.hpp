#pragma once
// The application's loop as the display tests drive it.
#include <chrono>
#include <functional>
#include <variant>

#include "main.hpp"
#include "platform.hpp"

namespace quor_app::test {

// Runs the loop until the application quits (its exit code) or `most` has passed (2).
// On every wake with nothing else to do, `idle(loaded, control)` drives the test;
// `loaded` says whether the main page has finished loading at least once.
inline int run_loop(platform::Platform& platform, main::App& app,
                    const std::function<void(bool loaded, platform::Control&)>& idle,
                    std::chrono::seconds most = std::chrono::seconds(90)) {
  bool loaded = false;
  auto deadline = platform::Clock::now() + most;
  return platform.run([&](platform::Event&& e, platform::Control& c) {
    if (auto* u = std::get_if<UserEvent>(&e); u && std::holds_alternative<UserEvent::PageLoaded>(u->value))
      loaded = true;
    bool woke = std::holds_alternative<platform::WaitReached>(e);
    main::handle_event(app, std::move(e), c);
    if (c.exit_code || !woke) return;
    if (platform::Clock::now() > deadline) {
      c.exit_code = 2;
      return;
    }
    idle(loaded, c);
  });
}

}  // namespace quor_app::test
