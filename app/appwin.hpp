#pragma once
// The application's own small windows (settings and update): a native window with a
// web view showing a page of the quorapp scheme, and what the settings page sees and
// sends. The event loop owns the windows and handles their messages.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "events.hpp"
#include "platform.hpp"

namespace quor_app::appwin {

inline constexpr int kSettings = 0;
inline constexpr int kUpdate = 1;

// One open app window. The view is declared after the window so that it goes first:
// a closed window never leaves a view whose hooks still answer.
struct AppWindow {
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::WebView> view;
  int kind = kSettings;
};

// The requested height lowered to fit the primary monitor (its height in points less
// 100); the height as asked when there is no monitor or the limit is not a number.
double fit_height(const std::vector<platform::Monitor>& monitors, double height);

// The window with its web view on its page; its page messages come to the loop as
// UserEvent::AppWindowMessage. The system's error text when either cannot be made.
std::expected<AppWindow, std::string> open_window(platform::Platform& platform, const Proxy& proxy, int kind,
                                                  const std::string& title, platform::Size size, bool focused);

// Shows the data in the window's page, when the page is still its own.
void push(const AppWindow& window, const nlohmann::json& value);

// True when `url`, cut at its first "#", is the page of the window kind (0 settings,
// 1 update).
bool is_own_page(int kind, std::string_view url);

// The settings record as the settings page shows it.
nlohmann::json settings_data(const config::Config& cfg);

// Saves the page's {"save": {...}} values to desktop.json. None on success; on
// failure the data to push back: the submitted values with "error" and "_old" (the
// address in force).
std::optional<nlohmann::json> save_settings(const nlohmann::json& save, const config::Config& in_force);

}  // namespace quor_app::appwin
