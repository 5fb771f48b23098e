#pragma once
// What a search passed over without reading (binary and oversized files), told to
// the agent when nothing was found so that it does not take "no match" for "no file";
// and the wildcard matcher of the tree walks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor_remote::skipped {

struct Skipped {
  std::optional<std::string> example{};  // display path of the first file passed over
  std::uint64_t binary = 0;
  std::uint64_t big = 0;

  // Keeps the path as the example when there is none yet; the caller counts.
  void note(std::string_view path);
  // The notice line, or none when nothing was passed over.
  std::optional<std::string> notice() const;
};

// Byte-wise wildcard match: "*" (and "**") spans any bytes, "/" included; "?" is one
// byte. A pattern without "/" looks only at the part of the name after its last "/".
bool glob_hit(std::string_view pattern, std::string_view name);

}  // namespace quor_remote::skipped
