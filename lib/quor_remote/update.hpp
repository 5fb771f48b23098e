#pragma once
// A client release as the server offers it to the self-update check.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_remote::update {

struct Change {
  std::string kind;  // "feat", "fix" or anything else
  std::string text;

  friend bool operator==(const Change&, const Change&) = default;
};

struct Release {
  std::string version;
  std::string file;  // name of the release file on the server
  std::uint64_t size = 0;
  std::string sha256;  // hexadecimal digest of the file
  std::vector<Change> changes;
  std::uint64_t busy_turns = 0;  // sent by the server and kept; nothing depends on it

  // None when the release may be downloaded, else the sentence saying why not.
  std::optional<std::string> usable() const;

  friend bool operator==(const Release&, const Release&) = default;
};

// Object form or [version, file, size, sha256, changes?, busy_turns?].
Result<Release> read_release(const nlohmann::json& value);
// Object form or [kind, text].
Result<Change> read_change(const nlohmann::json& value);

// The largest release file the update accepts and downloads.
inline constexpr std::uint64_t kMaxReleaseSize = 209'715'200;

// Whether `candidate` is a newer version than `current`. A version is up to four
// dot-separated numbers after leading "v"s, with "+build" ignored and "-pre" making it
// older than the same numbers without; a text that does not parse is never newer.
bool newer(std::string_view current, std::string_view candidate);

// The file names that fit a computer, best first; none for an unknown architecture or
// system.
std::vector<std::string> file_for(bool desktop, std::string_view os, std::string_view arch, bool deb);

// The release notes as the update window lists them.
std::vector<std::string> change_items(const Release& release);

// The texts of the update feature.
std::string found_line(std::string_view current, std::string_view version);
std::string failed_line(std::string_view failure);
std::string status_text(std::string_view version, bool desktop);
std::string not_listed_line(const std::optional<std::string>& version);
std::string not_writable_line(std::string_view folder, std::string_view server, bool desktop);
std::optional<std::string> busy_text(std::uint64_t turns, std::uint64_t jobs);
std::string done_line(std::string_view version, bool desktop);
std::string wait_line(std::string_view version, std::string_view busy);

}  // namespace quor_remote::update
