#pragma once
// Repository facts cleaned before they leave the computer: remote addresses without
// user names or passwords, and nothing that is not a plain remote address (a local
// path would tell the server about this machine's folders).
#include <optional>
#include <string>
#include <string_view>

namespace quor_remote {

// Where a folder lives in a Subversion repository.
struct SvnInfo {
  std::string url{};
  std::optional<std::string> root{};
  std::optional<std::string> uuid{};

  // The url through svn_origin (none when that fails), the root through svn_origin and
  // the uuid through svn_uuid (each dropped alone when it fails).
  std::optional<SvnInfo> cleaned() &&;

  friend bool operator==(const SvnInfo&, const SvnInfo&) = default;
};

// An ssh, git, http or https remote without its user part ("scheme://host/path"), or
// the short form user@host:path unchanged; nothing for anything else.
std::optional<std::string> git_origin(std::string_view text);

// An svn, svn+ssh, http or https URL without user part, query, fragment and trailing
// "/"; nothing for anything else or a host whose port is not a number up to 65535.
std::optional<std::string> svn_origin(std::string_view text);

// A repository id of 36 hexadecimal digits and hyphens, in lower case.
std::optional<std::string> svn_uuid(std::string_view text);

// The url, root and uuid elements of `svn info --xml` output, raw; nothing without a url.
std::optional<SvnInfo> svn_info_xml(std::string_view xml);

}  // namespace quor_remote
