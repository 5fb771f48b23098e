// Arbitrary bytes as the desktop application's configuration files: desktop.json,
// desktop-folders.json and desktop-window.json. Each reader must give a record or
// its refusal, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quor_app::config::parse_config(text, "desktop.json");
  (void)quor_app::config::parse_recent_folders(text);
  if (auto g = quor_app::config::parse_window(text)) (void)quor_app::config::window_text(*g);
  return 0;
}
