#pragma once
// The menu bar, the File menu's folder list and the page's place menu, built as
// plain item lists for the platform layer, and the reading of the ids their items
// carry back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include "platform.hpp"
#include "quor_remote/mode.hpp"

namespace quor_app::menus {

enum class SlotState { Connecting, Running, Stopped };

// One folder of the runner supervisor as the File menu lists it.
struct FolderItem {
  std::uint64_t slot = 0;
  std::string path;
  SlotState state = SlotState::Running;
};

// One open folder that has a runner, as the place menu lists it.
struct FolderEntry {
  std::string path;
  std::string runner_id;
  std::uint64_t slot = 0;
  quor_remote::Mode mode;
};

std::vector<platform::MenuItem> build_menu_bar();
// The content of the File menu's "폴더 닫기".
std::vector<platform::MenuItem> build_folder_items(const std::vector<FolderItem>& folders);
std::vector<platform::MenuItem> build_place_menu(const std::vector<FolderEntry>& entries,
                                                 const std::vector<config::RecentFolder>& recent,
                                                 std::string_view current);

std::string folder_label(std::string_view path);
// The path with the home folder's display form at its start written as "~".
std::string home_short(std::string_view path);
// SipHash-1-3 with a zero key over the text's bytes and a final 0xFF.
std::uint64_t recent_id(std::string_view folder);

// What a menu item's id asks for.
namespace command {
struct Attach {};
struct Close { std::uint64_t slot; };
struct Settings {};
struct Update {};
struct Logout {};
struct Quit {};
struct Vm {};
struct Slot { std::uint64_t slot; };
struct Recent { std::uint64_t id; };
struct SetMode { std::uint64_t slot; quor_remote::Mode mode; };
}  // namespace command
using Command = std::variant<command::Attach, command::Close, command::Settings, command::Update, command::Logout,
                             command::Quit, command::Vm, command::Slot, command::Recent, command::SetMode>;
// None for headers, "none" and ids that do not parse.
std::optional<Command> parse_command(std::string_view id);

}  // namespace quor_app::menus
