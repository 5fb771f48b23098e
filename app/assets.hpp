#pragma once
// The interface files carried inside the program and the two URL schemes that serve
// them to the web views: quor://localhost for the main window and quorapp://localhost
// for the settings and update windows. Nothing is read from disk or the network.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform.hpp"

namespace quor_app::assets {

struct Asset {
  std::string_view name;
  std::string_view type;
  std::string_view bytes;
};

inline constexpr std::string_view kMainCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; font-src 'self'; "
    "connect-src 'self'; worker-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
    "object-src 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kAppwinCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'; object-src 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kMainOrigin = "quor://localhost";
inline constexpr std::string_view kAppwinOrigin = "quorapp://localhost";
inline constexpr std::string_view kIndexError =
    "화면 파일(index.html) 형식이 올바르지 않아 화면을 표시하지 않았습니다(CSP·script 치환 실패). 앱을 다시 "
    "설치하십시오.";

// The main page's address: the origin followed by "/index.html".
std::string main_page();

// A file embedded at build time, by its path below assets/; none when absent.
std::optional<std::string_view> embedded(std::string_view name);

// The rows of the two tables, looked up by exact name.
std::optional<Asset> main_asset(std::string_view name);
std::optional<Asset> appwin_asset(std::string_view name);

// The rewritten index.html, or the error text.
using Prepared = std::variant<std::string, quor_remote::Error>;
Prepared rewrite_index(std::string_view index);
Prepared prepare_index();

platform::SchemeResponse respond(int status, std::string_view type, std::string body);
platform::SchemeResponse serve_main(const platform::SchemeRequest& request, const Prepared& page);
platform::SchemeResponse serve_appwin(const platform::SchemeRequest& request);

// The URL, cut at its first "#", is the main page ("quor://localhost/" or
// "quor://localhost/index.html").
bool is_page_url(std::string_view url);

// The URL cut before its first "?" and kept to its first 120 characters, for log lines.
std::string short_url(std::string_view url);

}  // namespace quor_app::assets
