#pragma once
// The settings of one browser call, built by the caller for each call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quor_browser {

struct Config {
  // The browser's user-data folder; it also holds DevToolsActivePort and quor-browser.pid.
  std::filesystem::path profile_dir{};
  // When absent, the search of launch::find_binary with system browsers allowed.
  std::optional<std::filesystem::path> executable{};
  std::optional<std::string> proxy{};  // upstream proxy for the browser's own traffic
  std::uint64_t text_budget = 12000;   // characters of page text an action may return
  std::uint64_t time_budget = 20;      // seconds: start-up (at least 10) and DevTools calls (at least 5)
  bool no_sandbox = false;
  // Whether the browser may load the document at this address, in the tab's main frame
  // or in any frame inside it, in a pop-up too: the request of a refused one is never
  // sent. It holds from the start of the call until a later call on the profile brings
  // its own, between calls as well, and is asked on a thread of its own: it must be
  // safe to call from there and own whatever it uses. Unset, every document loads.
  std::function<bool(std::string_view url)> document_allowed{};
};

}  // namespace quor_browser
