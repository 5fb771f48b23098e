#include "assets.hpp"

#include <array>

#include "quor_remote/unicode.hpp"

namespace quor_app::assets {
namespace {

struct Row {
  std::string_view name;
  std::string_view type;
};

constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kSvg = "image/svg+xml";
constexpr std::string_view kText = "text/plain; charset=utf-8";

constexpr std::array kMainRows = {
    Row{"app.js", kJs},
    Row{"app.css", kCss},
    Row{"logo.svg", kSvg},
    Row{"icons.svg", kSvg},
    Row{"LICENSE-bootstrap-icons.txt", kText},
    Row{"bridge.js", kJs},
};

constexpr std::array kAppwinRows = {
    Row{"settings.html", kHtml},
    Row{"update.html", kHtml},
    Row{"appwin.js", kJs},
    Row{"appwin.css", kCss},
};

template <std::size_t N>
std::optional<Asset> find(const std::array<Row, N>& rows, std::string_view name) {
  for (const auto& r : rows)
    if (r.name == name) {
      // Every row's file is checked at build time, so the bytes are there.
      return Asset{r.name, r.type, embedded(r.name).value_or(std::string_view{})};
    }
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The parts of a request address that the responders look at.
struct Target {
  std::string_view host;
  std::string_view path;
  bool query = false;
};

std::optional<Target> split_url(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos)
    authority = authority.substr(0, colon);
  Target t{authority, rest, false};
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    t.path = rest.substr(0, q);
    t.query = true;
  }
  return t;
}

std::optional<std::string_view> servable_path(const platform::SchemeRequest& request) {
  if (request.method != "GET") return std::nullopt;
  auto t = split_url(request.url);
  if (!t || t->host != "localhost" || t->query) return std::nullopt;
  return t->path;
}

std::string error_document(const std::string& message) {
  std::string escaped;
  for (char c : message) {
    if (c == '<')
      escaped += "&lt;";
    else
      escaped += c;
  }
  return "<!doctype html><html lang=\"ko\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
         "content=\"default-src 'none'\"></head><body><p>" +
         escaped + "</p></body></html>";
}

}  // namespace

std::string main_page() { return std::string(kMainOrigin) + "/index.html"; }

std::optional<Asset> main_asset(std::string_view name) { return find(kMainRows, name); }
std::optional<Asset> appwin_asset(std::string_view name) { return find(kAppwinRows, name); }

Prepared rewrite_index(std::string_view index) {
  std::string t(index);
  const std::string csp_meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kMainCsp) + "\">";
  replace_all(t, "<html lang=\"ko\">", "<html lang=\"ko\" data-assets=\"/\">");
  replace_all(t, "<meta charset=\"utf-8\">", "<meta charset=\"utf-8\">\n" + csp_meta);
  if (auto at = t.find("<link rel=\"icon\""); at != std::string::npos) {
    if (auto close = t.find('>', at); close != std::string::npos) {
      std::size_t end = close + 1;
      if (end < t.size() && t[end] == '\n') ++end;
      t.erase(at, end - at);
    }
  }
  replace_all(t, "href=\"/icons.svg#", "href=\"#");
  replace_all(t, "<script src=\"/app.js\"></script>", "<script src=\"/bridge.js\"></script>\n<script src=\"/app.js\"></script>");

  std::vector<std::string_view> scripts;
  std::string_view view(t);
  for (std::size_t at = view.find("<script"); at != std::string_view::npos; at = view.find("<script", at + 1)) {
    auto close = view.find('>', at);
    scripts.push_back(close == std::string_view::npos ? view.substr(at) : view.substr(at, close + 1 - at));
  }
  bool ok = count(t, "http-equiv=\"Content-Security-Policy\"") == 1 &&
            t.find("content=\"" + std::string(kMainCsp) + "\"") != std::string::npos && scripts.size() == 2 &&
            scripts[0] == "<script src=\"/bridge.js\">" && scripts[1] == "<script src=\"/app.js\">" &&
            t.find("data-assets=\"/\"") != std::string::npos && t.find("rel=\"icon\"") == std::string::npos &&
            t.find("/icons.svg#") == std::string::npos;
  if (!ok) return quor_remote::Error(std::string(kIndexError));
  return t;
}

Prepared prepare_index() { return rewrite_index(embedded("index.html").value_or(std::string_view{})); }

platform::SchemeResponse respond(int status, std::string_view type, std::string body) {
  return {status,
          {{"content-type", std::string(type)},
           {"content-security-policy", std::string(kMainCsp)},
           {"x-content-type-options", "nosniff"},
           {"cache-control", "no-store"},
           {"referrer-policy", "no-referrer"}},
          std::move(body)};
}

platform::SchemeResponse serve_main(const platform::SchemeRequest& request, const Prepared& page) {
  auto path = servable_path(request);
  if (!path) return respond(404, kText, "not found");
  if (path->empty() || *path == "/" || *path == "/index.html") {
    if (const auto* text = std::get_if<std::string>(&page)) return respond(200, kHtml, *text);
    return respond(200, kHtml, error_document(std::get<quor_remote::Error>(page).message()));
  }
  if (path->starts_with('/'))
    if (auto row = main_asset(path->substr(1))) return respond(200, row->type, std::string(row->bytes));
  return respond(404, kText, "not found");
}

platform::SchemeResponse serve_appwin(const platform::SchemeRequest& request) {
  auto path = servable_path(request);
  if (path && path->starts_with('/'))
    if (auto row = appwin_asset(path->substr(1)))
      return {200,
              {{"content-type", std::string(row->type)},
               {"content-security-policy", std::string(kAppwinCsp)},
               {"x-content-type-options", "nosniff"},
               {"cache-control", "no-store"}},
              std::string(row->bytes)};
  return {404, {}, "not found"};
}

bool is_page_url(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (!url.starts_with(kMainOrigin)) return false;
  url.remove_prefix(kMainOrigin.size());
  return url == "/" || url == "/index.html";
}

std::string short_url(std::string_view url) {
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < url.size() && chars < 120; ++chars) {
    auto step = quor_remote::unicode::next(url, at);
    quor_remote::unicode::append(out, step.cp);
    at += step.len;
  }
  return out;
}

}  // namespace quor_app::assets
