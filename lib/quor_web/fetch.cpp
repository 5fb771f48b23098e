#include "quor_web/fetch.hpp"

#include <string>

#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_web/charset.hpp"
#include "quor_web/coding.hpp"
#include "quor_web/html.hpp"

namespace quor_web {

namespace {

namespace uc = quor_remote::unicode;
using quor_remote::fail;

constexpr std::string_view kUserAgent = "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; Quor-Agent/1.0";
constexpr std::string_view kLanguage = "ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7";
constexpr std::size_t kSniff = 2048;

std::string_view accept(Format format) {
  switch (format) {
    case Format::Text:
      return "text/plain;q=1.0, text/markdown;q=0.9, text/html;q=0.8, */*;q=0.1";
    case Format::Html:
      return "text/html;q=1.0, application/xhtml+xml;q=0.9, text/plain;q=0.8, text/markdown;q=0.7, */*;q=0.1";
    case Format::Markdown:
      break;
  }
  return "text/markdown;q=1.0, text/x-markdown;q=0.9, text/plain;q=0.8, text/html;q=0.7, */*;q=0.1";
}

bool redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool text_type(std::string_view media) {
  return media.starts_with("text/") || media == "application/json" || media.ends_with("+json") ||
         media == "application/xml" || media.ends_with("+xml") || media == "application/javascript" ||
         media == "application/x-javascript";
}

std::string_view encoding_of(std::string_view label) { return charset::lookup(label).value_or("UTF-8"); }

// The charset parameter of the type text, spelled exactly "charset=".
std::optional<std::string_view> charset_param(std::string_view type) {
  for (const auto& piece : quor_remote::split_at(type, ';')) {
    std::string_view p = uc::trim(piece);
    if (!p.starts_with("charset=")) continue;
    std::string_view label = p.substr(8);
    while (!label.empty() && (label.front() == '"' || label.front() == '\'')) label.remove_prefix(1);
    while (!label.empty() && (label.back() == '"' || label.back() == '\'')) label.remove_suffix(1);
    return encoding_of(label);
  }
  return std::nullopt;
}

// The codings the server applied to the body, in the order it applied them: those of
// every Content-Encoding field, then the transfer codings other than the chunked
// framing, which the client has already removed.
std::vector<std::string> codings_of(const http::Fields& headers) {
  std::vector<std::string> content, transfer;
  for (const auto& [name, value] : headers) {
    const bool is_content = uc::ascii_iequals(name, "content-encoding");
    if (!is_content && !uc::ascii_iequals(name, "transfer-encoding")) continue;
    for (const auto& piece : quor_remote::split_at(value, ',')) {
      std::string_view coding = uc::trim(piece);
      if (coding.empty() || uc::ascii_iequals(coding, "identity")) continue;
      if (is_content) {
        content.emplace_back(coding);
      } else if (!uc::ascii_iequals(coding, "chunked")) {
        transfer.emplace_back(coding);
      }
    }
  }
  content.insert(content.end(), transfer.begin(), transfer.end());
  return content;
}

std::string decode_body(std::string_view body, std::string_view type, bool html) {
  std::string_view encoding = "UTF-8";
  if (auto e = charset_param(type)) {
    encoding = *e;
  } else if (html) {
    if (auto label = html::meta_charset(uc::lossy(body.substr(0, kSniff)))) encoding = encoding_of(*label);
  }
  if (body.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8", body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE", body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE", body.remove_prefix(2);
  }
  return charset::decode(body, encoding);
}

}  // namespace

quor_remote::Result<Fetched> fetch(const http::Connector& connector, const quor_browser::host::WebRules& rules,
                                   std::string_view url_in, Format format, std::uint64_t timeout_s) {
  std::string_view trimmed = uc::trim(url_in);
  std::string url = quor_browser::host::encode_path(trimmed.substr(0, trimmed.find('#')));
  auto hp = quor_browser::host::check_url(url);
  if (!hp) return std::unexpected(hp.error());
  if (rules.listed(hp->first, hp->second) == quor_browser::host::Listing::Refused)
    return fail(hp->first + ":" + std::to_string(hp->second) + " 는 허용한 주소가 아니다");

  // The whole fetch, redirects included, shares one deadline.
  auto deadline = http::Clock::now() + std::chrono::seconds(std::min<std::uint64_t>(timeout_s, 1'000'000'000));
  const auto silent = [&] { return fail(std::to_string(timeout_s) + "초 안에 답이 없었다"); };
  std::vector<std::string> hops;
  http::Response resp;
  while (true) {
    http::Request req{.method = "GET",
                      .url = url,
                      .headers = {{"User-Agent", std::string(kUserAgent)},
                                  {"Accept", std::string(accept(format))},
                                  {"Accept-Language", std::string(kLanguage)}},
                      .deadline = deadline,
                      .limit = kFetchLimit,
                      .timeout_s = timeout_s};
    auto got = http::send(connector, req);
    if (!got) return std::unexpected(got.error());
    resp = *std::move(got);
    auto location = redirect(resp.status) ? resp.header("location") : std::nullopt;
    if (!location) break;
    if (hops.size() >= static_cast<std::size_t>(kMaxRedirects))
      return fail("Too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
    auto next = quor_browser::host::next_hop(rules, url, *location);
    if (!next) return std::unexpected(next.error());
    url = *next;
    hops.push_back(*std::move(next));
  }

  if (resp.status < 200 || resp.status > 299) return fail("HTTP " + std::to_string(resp.status));
  std::string type(resp.header("content-type").value_or(""));
  std::string media = uc::ascii_lower(uc::trim(std::string_view(type).substr(0, type.find(';'))));
  if (media.starts_with("image/") && media != "image/svg+xml")
    return fail("Unsupported fetched image content type: " + media);
  if (!text_type(media)) return fail("Unsupported fetched file content type: " + media);

  // The request asked for "identity", yet a server may compress all the same: the
  // codings are undone, the last applied first, each held to the size limit, so that
  // what goes on is the page and never its compressed bytes.
  const std::uint64_t received = resp.body.size();
  std::string body = std::move(resp.body);
  const auto codings = codings_of(resp.headers);
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (http::Clock::now() >= deadline) return silent();
    auto unpacked = coding::decode(body, *it, kFetchLimit);
    if (!unpacked) return std::unexpected(unpacked.error());
    body = *std::move(unpacked);
  }

  bool html = type.find("text/html") != std::string::npos || media == "application/xhtml+xml";
  std::string text = decode_body(body, type, html);
  std::string output;
  if (html && format != Format::Html) {
    // The conversion shares the fetch's deadline, and its text is held to what the
    // tool returns for any page.
    const html::Bounds bounds{.max_bytes = kFetchLimit, .deadline = deadline};
    auto converted = format == Format::Markdown ? html::to_markdown(text, url, bounds) : html::to_text(text, bounds);
    if (!converted) return silent();
    output = *std::move(converted);
  } else {
    output = std::move(text);
  }
  return Fetched{.url = std::move(url),
                 .status = resp.status,
                 .content_type = std::move(type),
                 .format = format,
                 .output = std::move(output),
                 .bytes = received,
                 .hops = std::move(hops)};
}

}  // namespace quor_web
