#include "quor_browser/run.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "quor_browser/launch.hpp"
#include "quor_browser/lock.hpp"
#include "quor_browser/page.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser {

namespace {

constexpr std::string_view kTurnFile = "quor-browser.turn.lock";

Outcome failed(std::string message) {
  Outcome o;
  o.error = std::move(message);
  return o;
}

}  // namespace

std::optional<std::string> check_scheme(std::string_view url) {
  std::string u = quor_remote::unicode::ascii_lower(quor_remote::unicode::trim(url));
  if (u.starts_with("http://") || u.starts_with("https://") || u == "about:blank") return std::nullopt;
  return "http:// 나 https:// 로 시작하는 주소만 연다";
}

Outcome run(const Config& config, const Action& action) {
  if (const auto* open = std::get_if<Action::Open>(&action.kind))
    if (auto refused = check_scheme(open->url)) return failed(std::move(*refused));
  bool closing = std::holds_alternative<Action::Close>(action.kind);
  // Every call drives the same tab of the profile's one browser: two at once would
  // break into each other's navigation, so they take turns, across processes too. A
  // close with no profile finds no browser and makes no folder for its lock.
  std::error_code ec;
  if (!closing) std::filesystem::create_directories(config.profile_dir, ec);
  std::optional<FileLock> turn;
  if (std::filesystem::is_directory(config.profile_dir, ec)) turn.emplace(config.profile_dir / kTurnFile);
  if (closing) {
    launch::close(config);
    return Outcome{.ok = true};
  }
  auto endpoint = launch::start(config);
  if (!endpoint) return failed(endpoint.error().message());
  auto page = page::attach(*endpoint, config);
  if (!page) return failed(page.error().message());
  auto outcome = page->act(action);
  if (!outcome) {
    // Each call keeps its limit, but the next action must not inherit a page that
    // stopped answering: it starts on a fresh tab.
    if (page->timed_out()) page::replace_tab(*endpoint, config);
    return failed(outcome.error().message());
  }
  return *std::move(outcome);
}

}  // namespace quor_browser
