#pragma once
// Handing files and links to the desktop on the user's behalf: a link of the page
// resolved inside an open folder, the user's editor, the file manager, the browser.
// Every program is started with its standard streams on the null device and is never
// waited for by the caller; a thread of its own reaps it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_app::open {

// The canonical path of the file that `target` names inside one of `roots` (tried in
// order), or the refusal text for a toast.
std::expected<std::filesystem::path, std::string> open_link(const std::vector<std::filesystem::path>& roots,
                                                            std::string_view target);

// One editor command word with "{path}" and "{line}" filled in; nothing else changes.
std::string fill_placeholders(std::string_view word, std::string_view path, std::string_view line);

// Starts `argv` (the first word looked up in PATH when it holds no "/") detached from
// our streams; the process id or the system's error text.
std::expected<pid_t, std::string> start(const std::vector<std::string>& argv);

// Waits for the process on a thread of its own, so that none is left as a zombie.
void reap_child(pid_t pid);

// The editor `words` on `path` at `line`: a success or failure text for a toast.
std::string open_in_editor(const std::vector<std::string>& words, const std::filesystem::path& path,
                           std::uint32_t line);

// Shows `path` in the file manager through `command` (the platform's reveal command
// for it): a success or failure text for a toast.
std::string reveal(const std::vector<std::string>& command, const std::filesystem::path& path);

// Opens an http or https address through `command` (the platform's browser command
// for it); nothing, or the failure text.
std::optional<std::string> open_browser(const std::vector<std::string>& command, std::string_view address);

}  // namespace quor_app::open
