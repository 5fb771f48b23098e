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
  std::optional<std::string> stuck;
  auto outcome = [&]() -> quor_remote::Result<Outcome> {
    auto page = page::attach(*endpoint, config);
    // A browser that cannot set a tab up within the limit will not drive it either.
    if (page && page->timed_out()) page = std::unexpected(quor_remote::Error(*page->timeout()));
    if (!page) {
      // A browser that takes connections but cannot be talked to would fail every
      // action from now on: it goes, and a new one takes its place.
      launch::close(config);
      endpoint = launch::start(config);
      if (!endpoint) return std::unexpected(std::move(endpoint.error()));
      page = page::attach(*endpoint, config);
      if (!page) return std::unexpected(std::move(page.error()));
    }
    auto done = page->act(action);
    if (page->timed_out()) stuck = *page->timeout();
    if (page->unguarded() && !done) stuck = done.error().message();
    return done;
  }();
  if (stuck) {
    // The action ended with its first unanswered call. The next one must not inherit a
    // page that stopped answering: it starts on a fresh tab, or in a new browser when
    // the browser itself no longer answers. A tab that the guard does not hold goes the
    // same way, and the guard holds the new one.
    if (!endpoint || !page::replace_tab(*endpoint, config)) launch::close(config);
    return failed(std::move(*stuck));
  }
  if (!outcome) return failed(outcome.error().message());
  return *std::move(outcome);
}

}  // namespace quor_browser
