#pragma once
// One browser action from start to end: the address check of open, the shutdown of
// close, and for the rest the running browser (started when needed), a page session
// on its tab, the action and the page described.
#include <optional>
#include <string>
#include <string_view>

#include "quor_browser/action.hpp"
#include "quor_browser/config.hpp"
#include "quor_browser/outcome.hpp"

namespace quor_browser {

// Never fails: every failure is an outcome with ok false and the message. Calls on one
// profile take turns, between threads and between processes.
Outcome run(const Config& config, const Action& action);

// Nothing when open may go to the address (http://, https:// or about:blank, in any
// letter case), else the refusal message.
std::optional<std::string> check_scheme(std::string_view url);

}  // namespace quor_browser
