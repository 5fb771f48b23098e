#pragma once
// A page message's text on its way from the web view to whoever keeps it: shared, never
// copied. A message can be tens of megabytes, and every copy made on the main thread
// holds up the window for as long as it takes.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quor_app {

class PageText {
 public:
  PageText() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a text is a message's text
  PageText(std::string text) : PageText(std::make_shared<const std::string>(std::move(text))) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  PageText(const char* text) : PageText(std::string(text)) {}
  // Bytes that `owner` keeps alive (the web engine's own buffer).
  PageText(std::string_view bytes, std::shared_ptr<const void> owner) : bytes_(bytes), owner_(std::move(owner)) {}

  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  explicit PageText(std::shared_ptr<const std::string> text) : bytes_(*text), owner_(std::move(text)) {}
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
};

}  // namespace quor_app
