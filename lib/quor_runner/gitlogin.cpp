#include "quor_runner/gitlogin.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"
#include "quor_sys/process.hpp"

namespace quor_runner::gitlogin {
namespace fs = std::filesystem;
namespace uni = quor_remote::unicode;

namespace {

constexpr std::size_t kMaxAddress = 2048;
constexpr std::size_t kMaxAnswer = 65536;

bool refused_char(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (uni::is_white_space(cp)) return true;
  return cp == '#' || cp == '?' || cp == '\\';
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Names that would point git at another repository or configuration, or make it
// write traces that may hold the login.
bool steering_name(std::string_view name) {
  std::string up(name);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view exact : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "GIT_COMMON_DIR", "GIT_CONFIG_COUNT",
                                 "GIT_CONFIG_PARAMETERS"})
    if (up == exact) return true;
  for (std::string_view prefix : {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_", "GIT_TRACE", "GCM_TRACE"})
    if (up.starts_with(prefix)) return true;
  return false;
}

std::vector<std::string> git_env(const fs::path& tmp) {
  std::map<std::string, std::string> env;
  for (const auto& entry : quor_sys::process_env()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [name, value] : os::env_vars()) env[name] = value;
  std::erase_if(env, [](const auto& kv) { return steering_name(kv.first); });
  env["GIT_TERMINAL_PROMPT"] = std::string("0");
  env["GIT_ASKPASS"] = std::string();
  env["SSH_ASKPASS"] = std::string();
  env["GCM_INTERACTIVE"] = std::string("never");
  env["GIT_CEILING_DIRECTORIES"] = tmp.string();
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::optional<Target> target(std::string_view text) {
  auto s = uni::trim(text);
  if (s.size() > kMaxAddress) return std::nullopt;
  if (!uni::valid_utf8(s)) return std::nullopt;
  for (char32_t cp : uni::decode(s))
    if (refused_char(cp)) return std::nullopt;
  if (s.size() < 8 || !uni::ascii_iequals(s.substr(0, 8), "https://")) return std::nullopt;
  auto rest = s.substr(8);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto authority = rest.substr(0, slash);
  auto path = rest.substr(slash + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;

  auto colon = authority.find(':');
  auto host = authority.substr(0, colon);
  if (host.empty() || host.size() > 253) return std::nullopt;
  for (char c : host)
    if (!host_char(c)) return std::nullopt;
  std::string lowered = uni::ascii_lower(host);
  if (colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (value != 443) lowered += ":" + std::to_string(value);
  }
  return Target{std::string(authority), lowered, std::string(path)};
}

std::expected<Credential, FillError> read_answer(std::string_view answer, const Target& target) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!answer.empty()) {
    auto nl = answer.find('\n');
    auto line = answer.substr(0, nl);
    answer = nl == std::string_view::npos ? std::string_view{} : answer.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    fields[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto get = [&](std::string_view key) -> const std::string* {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  const auto* protocol = get("protocol");
  const auto* host = get("host");
  if (!protocol || *protocol != "https" || !host || *host != target.authority)
    return std::unexpected(FillError::OtherHost);
  const auto* user = get("username");
  const auto* password = get("password");
  if (!user || !password || password->empty()) return std::unexpected(FillError::NotStored);
  return Credential{*user, *password, get("password_expiry_utc") != nullptr};
}

std::expected<Credential, FillError> fill(const Target& target, std::chrono::milliseconds limit) {
  auto git = os::which("git");
  if (!git) return std::unexpected(FillError::NoGit);
  std::error_code ec;
  auto tmp = fs::canonical(fs::temp_directory_path(ec), ec);
  if (ec) return std::unexpected(FillError::Unreadable);
  auto scratch = tmp / ("quor-gitlogin-" + os::random_name());
  if (!fs::create_directory(scratch, ec) || ec) return std::unexpected(FillError::Unreadable);

  quor_sys::Options options;
  options.program = *git;
  options.args = {"-c", "core.askPass=", "credential", "fill"};
  options.cwd = scratch;
  options.env = git_env(tmp);
  options.in = quor_sys::Stream::Pipe;
  options.out = quor_sys::Stream::Pipe;
  options.err = quor_sys::Stream::Null;
  options.own_group = true;

  quor_sys::Collect how;
  how.deadline = limit;
  how.after_exit = std::chrono::seconds(2);
  how.limit = kMaxAnswer;
  how.input = "protocol=https\nhost=" + target.authority + "\npath=" + target.path + "\n\n";

  auto ran = quor_sys::run(options, how);
  std::expected<Credential, FillError> result = std::unexpected(FillError::NotStored);
  if (!ran) {
    result = std::unexpected(FillError::NoGit);
  } else if (ran->timed_out) {
    result = std::unexpected(FillError::TimedOut);
  } else if (ran->status.error != 0) {
    result = std::unexpected(FillError::Unreadable);
  } else if (ran->status.exit_code() != 0) {
    result = std::unexpected(FillError::NotStored);
  } else if (ran->out.empty() && ran->lingering) {
    result = std::unexpected(FillError::TimedOut);
  } else if (!uni::valid_utf8(ran->out)) {
    result = std::unexpected(FillError::NotStored);
  } else {
    result = read_answer(ran->out, target);
  }
  fs::remove_all(scratch, ec);
  return result;
}

}  // namespace quor_runner::gitlogin
