#pragma once
// The desktop application's three small configuration files in the configuration
// directory: desktop.json (settings), desktop-folders.json (recent folders) and
// desktop-window.json (main window geometry). Every read goes through one guarded
// reader; every write is private and atomic. Nothing is kept between calls.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/mode.hpp"

namespace quor_app::config {

// The settings record, the in-memory form of desktop.json.
struct Config {
  // The normalised server address in force, or the sentence saying why there is none.
  std::variant<std::string, quor_remote::Error> server;
  std::string server_text;  // "server" as the file holds it
  std::vector<std::string> editor;
  bool insecure_http = false;
  bool reopen = true;
  bool mode_migrated = false;  // an old "ask" was read as "auto"; save it back
  quor_remote::Mode mode = quor_remote::Mode::Auto;

  const std::string* address() const { return std::get_if<std::string>(&server); }
};

// The change stamp of desktop.json: its own metadata, links not followed.
struct Stamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // type and permission bits
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct RecentFolder {
  std::string server;
  std::string user;
  std::string folder;
  std::string mode;  // a mode name, or empty for none remembered
  bool open = false;
  friend bool operator==(const RecentFolder&, const RecentFolder&) = default;
};

struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct WindowGeometry {
  std::optional<Position> position;  // logical points
  double w = 0;
  double h = 0;
  bool max = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// The server-address rules: normalising an address, the plain-http check, and the
// address built into the program. They are the server client's; the tests replace
// the built-in address.
struct AddressRules {
  std::function<quor_remote::Result<std::string>(std::string_view)> norm_server;
  std::function<quor_remote::Result<void>(std::string_view, bool)> check_transport;
  std::function<std::optional<std::string>()> built_in_server;
};
AddressRules client_rules();
void set_address_rules(AddressRules rules);

inline constexpr std::size_t kReadLimit = 65536;
inline constexpr std::size_t kMaxRecent = 40;

// The file's first 64 KiB, when the file and its folder belong to this user, are
// writable by nobody else, and the file is a regular file reached without a link.
// `label` is the path as shown in the messages.
quor_remote::Result<std::string> read_private(const std::filesystem::path& path, std::string_view label);

Config load();
// Validates and writes desktop.json; the failure is the sentence to show.
quor_remote::Result<void> save(std::string_view server_text, bool insecure_http, quor_remote::Mode mode,
                               const std::vector<std::string>& editor, bool reopen);
std::optional<Stamp> stamp();
// Reloads the held record when desktop.json changed since the held stamp.
void reload_if_changed(std::pair<Config, std::optional<Stamp>>& held);
// desktop.json does not exist (and only that: other failures say false).
bool is_missing();

std::vector<RecentFolder> load_recent_folders();
std::vector<RecentFolder> recent_folders_for(std::string_view server, std::string_view user);
// Moves the folder to the front of desktop-folders.json. A failed write is logged.
void remember_folder(std::string_view server, std::string_view user, std::string_view folder,
                     std::optional<quor_remote::Mode> mode, bool open);

std::optional<WindowGeometry> load_window();
// Writes desktop-window.json. A failed write is logged, not returned.
void save_window(const WindowGeometry& geometry);

// What keeps the web views' and the runners' data: a folder of the user's alone, made
// private (and created, when `make` is set and it is missing) as
// quor_runner::os::make_private_dir does; `narrowed` narrows every folder inside it as
// well. A link in its place is never followed, for the data would go wherever it
// points. The sentence to show when the folder cannot be had.
std::optional<std::string> own_folder(const std::filesystem::path& dir, bool narrowed, bool make = true);

// The text before and after the first "://".
std::optional<std::pair<std::string_view, std::string_view>> split_scheme(std::string_view address);

// The readers of the three formats, from the bytes of a file (for load and the fuzz
// target). `label` fills the messages of desktop.json.
Config parse_config(std::string_view bytes, std::string_view label);
std::vector<RecentFolder> parse_recent_folders(std::string_view bytes);
std::optional<WindowGeometry> parse_window(std::string_view bytes);

// The writers' texts.
std::string window_text(const WindowGeometry& geometry);
std::string folders_text(const std::vector<RecentFolder>& folders);

}  // namespace quor_app::config
