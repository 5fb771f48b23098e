#pragma once
// The result of one browser action. A plain record: its JSON writer lives with the
// other reply writers in quor_remote.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quor_browser {

struct Outcome {
  bool ok = false;
  std::string url{};                      // the page's address after the action; empty when none was reached
  std::string title{};                    // the page title
  std::string text{};                     // what the action produced, within the text budget
  std::optional<std::string> jpeg_b64{};  // a screenshot, JPEG in Base64
  bool truncated = false;                 // text was cut at the budget
  std::optional<std::string> error{};     // what went wrong
  std::optional<std::string> target{};    // the element acted on: tag name, then its text in quotes

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// "ok", "title", "truncated" and "url" always; "text" when not empty; "error",
// "jpeg_b64" and "target" when present.
void to_json(nlohmann::json& j, const Outcome& outcome);

}  // namespace quor_browser
