#pragma once
// The short-lived threads that the event loop starts for what it hands to the
// desktop: opening a file or a link, and the folder and save dialogs. Each reports
// back only by posting an application event (or to the part that asked).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "events.hpp"
#include "platform.hpp"

namespace quor_app::main {

struct OpenFileRequest {
  std::vector<std::filesystem::path> roots;  // the open folders, in list order
  std::string target;
  std::uint32_t line = 1;
  std::vector<std::string> editor;
  // The file manager's command for a path (the platform's reveal command).
  std::function<std::vector<std::string>(const std::filesystem::path&)> reveal_command;
  Proxy proxy;
};

// Each of these starts a thread of its own and returns at once.
void open_file_thread(OpenFileRequest request);
void open_web_thread(Proxy proxy, std::vector<std::string> browser_command, std::string address);
// The sync folder dialog: `picked` gets the chosen folder, on the dialog's thread.
void pick_sync_folder(platform::Dialogs& dialogs, std::shared_ptr<std::atomic<bool>> dialog_open,
                      std::function<void(const std::filesystem::path&)> picked);
// The save dialog, then `download` (byte count or failure text) into the chosen file.
using DownloadFn = std::function<std::expected<std::uint64_t, std::string>(const std::string&, const std::filesystem::path&)>;
void save_download(platform::Dialogs& dialogs, Proxy proxy, DownloadFn download, std::string path, std::string name);

}  // namespace quor_app::main
