#include "quor_runner/os.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "quor_remote/unicode.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quor_runner::os {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path home_base() {
  if (auto home = env("HOME")) return *home;
  if (auto profile = env("USERPROFILE")) return *profile;
  return ".";
}

}  // namespace

std::optional<fs::path> which(std::string_view name) {
  auto search = env("PATH");
  if (!search || name.empty()) return std::nullopt;
  std::string_view rest = *search;
  while (true) {
    auto colon = rest.find(':');
    fs::path entry(std::string(rest.substr(0, colon)));
    if (entry.is_absolute()) {
      auto candidate = entry / std::string(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> env_vars() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (!quor_remote::unicode::valid_utf8(entry)) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::string decode(std::string_view bytes) {
  if (quor_remote::unicode::valid_utf8(bytes)) return std::string(bytes);
  return quor_remote::unicode::lossy(bytes);
}

fs::path data_dir() {
  if (auto dir = env("QUOR_DATA_DIR")) return *dir;
  if (auto xdg = env("XDG_DATA_HOME")) return fs::path(*xdg) / "quor";
  return home_base() / ".local" / "share" / "quor";
}

fs::path backup_dir() {
  fs::path target = data_dir() / "snapshot";
  fs::path below;
  for (fs::path at = target;; at = at.parent_path()) {
    std::error_code ec;
    auto canonical = fs::canonical(at, ec);
    if (!ec) return below.empty() ? canonical : canonical / below;
    below = below.empty() ? at.filename() : at.filename() / below;
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  return target;
}

std::string show_path(const fs::path& path) {
  auto text = decode(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() > 3 && text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

}  // namespace quor_runner::os
