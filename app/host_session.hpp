#pragma once
// Saved logins: desktop-session.json in the configuration folder remembers one login
// per server when the user asked to be remembered. Every read and write of the file
// runs on one service thread, "quor-vault", so that saves and forgets from different
// threads never interleave inside it; each call waits at most 5 seconds for it.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quor_remote/error.hpp"

namespace quor_app::session {

inline constexpr std::string_view kVaultSilent = "로그인 저장소가 5초 안에 답하지 않았습니다";

struct Saved {
  std::string cookie;
  std::string user;
};

struct Loaded {
  std::optional<Saved> login;
  std::optional<std::string> failure;  // why the file could not be read
};

std::filesystem::path file_path();

// A cookie as it may be saved and restored: quor_session= or __Host-quor_session=
// with a value, and no line break or ";".
bool usable_cookie(std::string_view cookie);

Loaded load(const std::string& server);
// The failure text, or none when saved.
std::optional<std::string> save(const std::string& server, const std::string& cookie, const std::string& user);
void forget(const std::string& server);

// On the service thread only: the file's object (empty when missing or not an
// object), and writing one server's entry (none removes it).
quor_remote::Result<nlohmann::json> read_file();
std::optional<std::string> write_file(const std::string& server, const std::optional<Saved>& entry);

}  // namespace quor_app::session
