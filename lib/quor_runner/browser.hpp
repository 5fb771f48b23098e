#pragma once
// The runner side of the browser tool: whether an action may run under the folder's
// mode, approval and allowed hosts; the browser to drive; keeping the tab off pages
// outside the allowed hosts; secrets masked in the page text.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/reply.hpp"
#include "quor_runner/client.hpp"

namespace quor_runner::browser {

// The bundle folder: configuration directory / "browser".
std::filesystem::path store_dir();
// store_dir() / "system-browser": a system browser the installer chose.
std::filesystem::path system_file();

// QUOR_BROWSER_BIN, the greatest bundle or a headless shell on PATH; else the system
// browser the installer wrote down, when it is still a regular file.
std::optional<std::filesystem::path> binary();

// Whether the tab may stay on the URL: the blank page always, a web page when its host
// matches the allow list ("*" is no wildcard here; an empty list allows no page), an
// empty URL (an address that could not be read) never.
bool page_allowed(const std::vector<std::string>& allow, std::string_view url);

// One "browser" tool call: a "browser" reply with the outcome, or an "err" reply.
quor_remote::Reply handle(quor_remote::Mode mode, const nlohmann::json& action, bool approved,
                          const std::vector<std::string>& allow);

// "browser_install": a browser already at hand, else the server's bundle for this
// platform (from an https or loopback server only, checked against the digest the
// server lists), else a system browser written down in system_file(). A "text" reply
// with the executable's path, or an "err" reply.
quor_remote::Reply install(const client::Api& api);

// Unpacks a .tar.gz into the folder with tar, after the listing shows that every
// member stays inside it: no absolute names, no "..", no device files, and links only
// to relative targets without "..".
quor_remote::Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Shuts the automation browser down when one is running (when the runner detaches).
void close();

}  // namespace quor_runner::browser
