#pragma once
// A client release as the server offers it to the self-update check.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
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

  friend bool operator==(const Release&, const Release&) = default;
};

// Object form or [version, file, size, sha256, changes?, busy_turns?].
Result<Release> read_release(const nlohmann::json& value);
// Object form or [kind, text].
Result<Change> read_change(const nlohmann::json& value);

}  // namespace quor_remote::update
