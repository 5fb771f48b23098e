#pragma once
// One web page for an agent: the address checked against the call's host rules, a GET
// with fixed header fields, redirects followed under the same rules and one deadline,
// text types only, the body decoded by its character set and HTML converted to the
// format asked for.
#include <cstdint>
#include <string_view>

#include "quor_browser/host.hpp"
#include "quor_remote/error.hpp"
#include "quor_web/fetched.hpp"
#include "quor_web/http.hpp"

namespace quor_web {

inline constexpr std::uint64_t kFetchLimit = 5 * 1024 * 1024;  // bytes per answer, redirects included
inline constexpr int kMaxRedirects = 10;

quor_remote::Result<Fetched> fetch(const http::Connector& connector, const quor_browser::host::WebRules& rules,
                                   std::string_view url, Format format, std::uint64_t timeout_s);

}  // namespace quor_web
