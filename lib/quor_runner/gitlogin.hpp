#pragma once
// This computer's git login for an https repository, asked of the local git program
// through the git credential protocol. The login is a runtime value: it is never
// written to disk or shown.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quor_runner::gitlogin {

// The repository address an offer is about.
struct Target {
  std::string authority;  // host and optional port exactly as written
  std::string host;       // host in ASCII small letters, ":port" unless the port is 443
  std::string path;       // without leading and trailing "/"
};

struct Credential {
  std::string username;  // may be empty
  std::string password;  // never empty
  bool expires = false;  // the answer carried "password_expiry_utc"
};

enum class FillError { NoGit, Unreadable, TimedOut, NotStored, OtherHost };

// How long git may run before its process group is killed.
inline constexpr std::chrono::milliseconds kFillLimit{30000};

// An https repository address with a host and a path, or nothing.
std::optional<Target> target(std::string_view text);

// The stored login for the target. Blocks while git runs (at most `limit`) and up to
// 2 seconds more while its output is collected.
std::expected<Credential, FillError> fill(const Target& target, std::chrono::milliseconds limit = kFillLimit);

// git's answer read for the target: protocol https and the same host, a user name
// and a password.
std::expected<Credential, FillError> read_answer(std::string_view answer, const Target& target);

}  // namespace quor_runner::gitlogin
