#include "quor_runner/fetch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "quor_browser/host.hpp"
#include "quor_mask/mask.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_web/fetch.hpp"
#include "quor_web/http.hpp"

namespace quor_runner::fetch {

namespace {

constexpr std::array<std::string_view, 4> kHttpsProxy = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
constexpr std::array<std::string_view, 4> kHttpProxy = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};

quor_remote::Reply error(std::string message) {
  return quor_remote::Reply::Err{.code = quor_remote::ErrCode::Other, .message = std::move(message)};
}

}  // namespace

quor_remote::Reply handle(std::string_view url, std::string_view format, std::uint64_t timeout_s,
                          std::vector<std::string> hosts, std::vector<std::string> extra) {
  auto parsed = quor_web::Format::parse(format);
  if (!parsed) return error("format 은 text·markdown·html 가운데 하나다");
  quor_browser::host::WebRules rules{.hosts = std::move(hosts), .extra = std::move(extra), .extra_listed = true};

  // The proxy list follows the scheme asked for, once, whatever the redirects do later.
  std::string_view trimmed = quor_remote::unicode::trim(url);
  std::string scheme = quor_remote::unicode::ascii_lower(trimmed.substr(0, trimmed.find("://")));
  auto connector = quor_web::http::Direct::from_env(rules, scheme == "https" ? kHttpsProxy : kHttpProxy);

  std::uint64_t budget = std::clamp<std::uint64_t>(timeout_s, 1, 120);
  auto fetched = quor_web::fetch(connector, rules, url, *parsed, budget);
  if (!fetched) return error(fetched.error().message());
  fetched->output = quor_mask::mask(fetched->output).text;
  return quor_remote::Reply::Fetched{.outcome = *std::move(fetched)};
}

}  // namespace quor_runner::fetch
