#pragma once
// The document guard of a running browser. The browser outlives the actions, and its
// pages keep loading between them (timers, frames moving, refreshes, redirects of a
// load still under way), so the guard lasts as long as the browser: one per browser,
// on a thread and a DevTools connection of its own, it holds the request of every
// document of every tab and frame, at any depth, to the rule of the newest action, and
// fails a refused one before it is sent; it fails whatever pages ask to be fetched
// ahead, and lets no service worker answer for them. The browser lasts no longer than
// its guard either: a guard that ends for any reason but the browser's close (its
// connection broke, the process is leaving) ends its browser first.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quor_browser/cdp.hpp"
#include "quor_browser/host.hpp"
#include "quor_remote/error.hpp"

namespace quor_browser::keeper {

// Whether a document may load at the address. Called on the guard's thread, from the
// action that set it until the next action sets another.
using Rule = std::function<bool(std::string_view url)>;

class Keeper;  // keeper.cpp

// Holds the profile's browser at `endpoint` to `rule` from now on; unset, every
// document loads. The first rule a browser gets starts its guard (connected within
// `limit`); a guard whose browser went away is replaced. Gives the guard, none when
// there is no rule and no guard; fails when the guard could not be set up.
quor_remote::Result<std::shared_ptr<Keeper>> hold(const std::filesystem::path& profile, std::string_view endpoint,
                                                  Rule rule, cdp::Duration limit);

// Whether the guard holds the tab's documents, waiting up to the deadline for a tab it
// has only just found. False once the guard ended.
bool holds(Keeper& keeper, const std::string& target_id, host::Deadline deadline);

// The newest address the tab's main frame was kept from loading, forgotten as it is given.
std::optional<std::string> take_refused(Keeper& keeper, const std::string& target_id);

// The profile's browser is closing: the end of its guard no longer ends it.
void let_go(const std::filesystem::path& profile);

// Ends the profile's guard and waits for its thread, leaving the browser as it is: for
// a browser that has closed.
void release(const std::filesystem::path& profile);

}  // namespace quor_browser::keeper
