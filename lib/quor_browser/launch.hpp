#pragma once
// Finding, starting and shutting down the headless automation browser. One browser
// runs per profile folder and outlives the calls: later calls find it again through
// the DevToolsActivePort file that the browser writes into its profile.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quor_browser/config.hpp"
#include "quor_remote/error.hpp"

namespace quor_browser::launch {

// QUOR_BROWSER_BIN when it names a regular file; else the executable of the bundle
// folder's version that sorts last; else the known browser names on PATH (only the
// headless shells without `allow_system`); else, with `allow_system`, the macOS
// application bundles.
std::optional<std::filesystem::path> find_binary(const std::optional<std::filesystem::path>& bundle_dir,
                                                 bool allow_system);

// The headless shell of one unpacked bundle version: in the folder itself or in one of
// its immediate sub-folders.
std::optional<std::filesystem::path> bundle_binary(const std::filesystem::path& version_dir);

// The browser endpoint (ws://127.0.0.1:{port}{path}) of the profile's running browser,
// or of one started now. Starts on one profile are serialised, between threads and
// between processes, so two calls never start two browsers on it. A browser that ends
// while it starts is reported at once, with the last lines it printed.
quor_remote::Result<std::string> start(const Config& config);

// Asks the profile's browser to exit, waits a little for it to go, and removes the
// port and pid files; its document guard goes last. Never fails.
void close(const Config& config);

// The process group of the profile's browser, as its pid file names it, while a browser
// on this profile still runs in it.
std::optional<pid_t> browser_group(const std::filesystem::path& profile_dir);

// Ends the browser at `endpoint` at once: a browser that lost its guard must not run on.
// Its group is killed when it still runs this profile's browser; without a known group,
// the browser is asked to close, when the profile still names that endpoint.
void end_unguarded(const std::filesystem::path& profile_dir, std::string_view endpoint, std::optional<pid_t> group);

// The endpoint named by the profile's DevToolsActivePort file.
std::optional<std::string> read_port_file(const std::filesystem::path& profile_dir);

// A TCP connection to the ws:// URL's address:port succeeds within 500 ms.
bool port_alive(std::string_view url);

}  // namespace quor_browser::launch
