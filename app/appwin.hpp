#pragma once
// What the settings window's page sees and sends: the data pushed into it and the
// handling of its save request. The window itself is the event loop's.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

#include "config.hpp"

namespace quor_app::appwin {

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
