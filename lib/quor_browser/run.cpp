#include "quor_browser/run.hpp"

#include <nlohmann/json.hpp>

#include "quor_browser/launch.hpp"
#include "quor_browser/page.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser {

namespace {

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
  if (std::holds_alternative<Action::Close>(action.kind)) {
    launch::close(config);
    return Outcome{.ok = true};
  }
  auto endpoint = launch::start(config);
  if (!endpoint) return failed(endpoint.error().message());
  auto page = page::attach(*endpoint, config);
  if (!page) return failed(page.error().message());
  auto outcome = page->act(action);
  if (!outcome) return failed(outcome.error().message());
  return *std::move(outcome);
}

}  // namespace quor_browser
