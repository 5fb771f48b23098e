#include "quor_web/fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "quor_browser/proxy.hpp"
#include "quor_browser/test_net.hpp"
#include "quor_browser/test_server.hpp"
#include "quor_remote/text.hpp"
#include "quor_web/charset.hpp"
#include "quor_web/html.hpp"
#include "quor_web/test_compress.hpp"

namespace {

using namespace quor_web;
using quor_browser::host::WebRules;
using quor_test::Answer;
using quor_test::Server;

const std::string kHangul = "\xc7\xd1\xb1\xb9\xbe\xee";  // "한국어" in EUC-KR

std::string loop(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string ok(std::string type, std::string body) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  if (!type.empty()) head += "Content-Type: " + type + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The test server reached as an extra host that counts as listed, the way the fetch
// tool builds its rules; every other host stays under the intranet tests.
struct Site {
  Server server;
  WebRules rules;
  http::Direct conn;
  explicit Site(quor_test::Handler h)
      : server(std::move(h)), rules{.extra = {loop(server.port())}, .extra_listed = true}, conn(rules, {}, std::nullopt) {}
  std::string url(std::string_view path) const { return "http://" + loop(server.port()) + std::string(path); }
  quor_remote::Result<Fetched> get(std::string_view path, Format f = Format::Markdown) const {
    return fetch(conn, rules, url(path), f, 10);
  }
};

std::string msg(const quor_remote::Result<Fetched>& r) { return r ? std::string("(ok)") : r.error().message(); }

// Redirect n times along /r/n, /r/n-1 ... /r/0, which answers with a page.
Answer redirects(const std::string& head) {
  auto path = head.substr(4, head.find(' ', 4) - 4);
  if (path.starts_with("/r/")) {
    int n = std::stoi(path.substr(3));
    if (n > 0) return {"HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(n - 1) + "#frag\r\nContent-Length: 0\r\n\r\n"};
    return {ok("text/plain", "arrived")};
  }
  if (path == "/see-other") return {"HTTP/1.1 303 See Other\r\nLocation: /r/0\r\n\r\n"};
  if (path == "/no-location") return {"HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n"};
  if (path == "/not-modified") return {"HTTP/1.1 304 Not Modified\r\n\r\n"};
  return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
}

TEST(Fetch, Redirects) {
  Site site(redirects);
  auto ten = site.get("/r/10#top");
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->hops.size(), 10u);
  EXPECT_EQ(ten->hops.front(), site.url("/r/9"));
  EXPECT_EQ(ten->url, site.url("/r/0"));
  EXPECT_EQ(ten->output, "arrived");
  EXPECT_EQ(site.server.requests().front().substr(0, site.server.requests().front().find("\r\n")), "GET /r/10 HTTP/1.1");
  EXPECT_EQ(msg(site.get("/r/11")), "Too many redirects (more than 10)");
  auto see = site.get("/see-other");
  ASSERT_TRUE(see);
  EXPECT_EQ(see->hops, std::vector<std::string>{site.url("/r/0")});
  EXPECT_EQ(msg(site.get("/no-location")), "HTTP 301");
  EXPECT_EQ(msg(site.get("/not-modified")), "HTTP 304");
  EXPECT_EQ(msg(site.get("/missing")), "HTTP 404");
}

TEST(Fetch, RequestFields) {
  Site site([](const std::string&) { return Answer{ok("text/plain", "x")}; });
  ASSERT_TRUE(site.get("/", Format::Html));
  EXPECT_EQ(site.server.requests()[0],
            "GET / HTTP/1.1\r\nHost: " + loop(site.server.port()) +
                "\r\nUser-Agent: Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; Quor-Agent/1.0\r\n"
                "Accept: text/html;q=1.0, application/xhtml+xml;q=0.9, text/plain;q=0.8, text/markdown;q=0.7, */*;q=0.1\r\n"
                "Accept-Language: ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST(Fetch, ContentTypesAndCharsets) {
  const std::string padding(2100, ' ');
  const std::map<std::string, std::string> pages = {
      {"/png", ok("image/png", "x")},
      {"/svg", ok("image/svg+xml", "<svg><text>hi</text></svg>")},
      {"/bin", ok("application/octet-stream", "x")},
      {"/none", ok("", "x")},
      {"/json", ok("application/problem+json", "{\"a\":1}")},
      {"/cased", ok("Text/HTML; charset=EUC-KR", "<p>" + kHangul + "</p>")},
      {"/upper-charset", ok("text/html; CHARSET=utf-8", "<meta charset=euc-kr><p>" + kHangul + "</p>")},
      {"/quoted", ok("text/plain; charset=\"iso-8859-1\"", "\xe9\x80")},
      {"/meta", ok("text/html", "<meta charset=\"euc-kr\"><p>" + kHangul + "</p>")},
      {"/spaced-meta", ok("text/html", "<meta charset=\" euc-kr \"><p>" + kHangul + "</p>")},
      {"/late-meta", ok("text/html", "<p>" + padding + "</p><meta charset=euc-kr><p>" + kHangul + "</p>")},
      {"/bom", ok("text/plain; charset=EUC-KR", "\xEF\xBB\xBF" "\xed\x95\x9c")},
      {"/unknown", ok("text/plain; charset=klingon", "\xed\x95\x9c")},
      {"/vt-label", ok("text/plain; charset=\vshift_jis", "\x82\xa0")},
      {"/utf16", ok("text/plain", std::string("\xFF\xFE" "a\0\xf1\0", 6))},
      {"/page", ok("text/html; charset=utf-8",
                   "<html><head><title>T</title></head><body><h1>Title</h1><p>Hello <b>world</b> "
                   "<a href=\"../next\">next</a></p></body></html>")},
  };
  Site site([&](const std::string& head) {
    auto path = head.substr(4, head.find(' ', 4) - 4);
    auto it = pages.find(path);
    return Answer{it == pages.end() ? "HTTP/1.1 404 x\r\n\r\n" : it->second};
  });
  EXPECT_EQ(msg(site.get("/png")), "Unsupported fetched image content type: image/png");
  EXPECT_EQ(msg(site.get("/bin")), "Unsupported fetched file content type: application/octet-stream");
  EXPECT_EQ(msg(site.get("/none")), "Unsupported fetched file content type: ");
  for (Format f : {Format::Markdown, Format::Text, Format::Html})
    EXPECT_EQ(site.get("/svg", f)->output, "<svg><text>hi</text></svg>");
  EXPECT_EQ(site.get("/json")->output, "{\"a\":1}");

  auto cased = site.get("/cased");
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->output, "<p>한국어</p>");  // decoded, but not HTML by its spelling
  EXPECT_EQ(cased->content_type, "Text/HTML; charset=EUC-KR");
  EXPECT_EQ(site.get("/upper-charset")->output, "한국어");
  EXPECT_EQ(site.get("/quoted")->output, "é€");  // iso-8859-1 reads as windows-1252
  EXPECT_EQ(site.get("/meta", Format::Text)->output, "한국어");
  EXPECT_EQ(site.get("/spaced-meta", Format::Text)->output, "한국어");
  EXPECT_NE(site.get("/late-meta", Format::Text)->output, "한국어");
  EXPECT_EQ(site.get("/bom")->output, "한");
  EXPECT_EQ(site.get("/unknown")->output, "한");
  EXPECT_EQ(site.get("/vt-label")->output, "\xEF\xBF\xBD\xEF\xBF\xBD");  // not Shift_JIS: read as UTF-8
  auto utf16 = site.get("/utf16");
  EXPECT_EQ(utf16->output, "añ");
  EXPECT_EQ(utf16->bytes, 6u);

  auto page = site.get("/page");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->output, "# Title\n\nHello **world** [next](" + site.url("/next") + ")");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->format, Format::Markdown);
  EXPECT_EQ(site.get("/page", Format::Text)->output, "Title\n\nHello world next");
}

// Pages that convert to far more than the tool returns for any page: small lists that
// nest deeply enough to make many megabytes of indented lines, and links written in
// full against a long page address, all in one cell of a layout table. The converted
// text stops at the tool's size, keeps what comes before the cut, and says so.
TEST(Fetch, ConvertedPageHeldToTheSizeLimit) {
  std::string lists;
  for (int k = 0; k < 100; ++k) lists += "<ol start=18446744073709551615><li>";
  for (int k = 0; k < 8000; ++k) lists += "<li>x";
  std::string links = "<p>menu</p><table><tr><td>";
  while (links.size() < 400'000) links += "<a href=p>x</a> ";
  links += "</td></tr></table>";
  std::string links_path = "/";
  for (int k = 0; k < 20; ++k) links_path += "directory/";
  const std::map<std::string, std::string> pages = {{"/lists/", lists}, {links_path + "page.html", links}};
  Site site([&](const std::string& head) {
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    return Answer{ok("text/html", pages.at(path))};
  });
  for (const auto& [path, page] : pages) {
    for (Format f : {Format::Markdown, Format::Text}) {
      // A budget no busy machine runs out of: the limit, not the clock, ends these.
      auto got = fetch(site.conn, site.rules, site.url(path), f, 600);
      ASSERT_TRUE(got) << got.error().message();
      if (f == Format::Text && path != "/lists/") {  // in plain text the links are short
        EXPECT_FALSE(got->output.ends_with(html::CUT_NOTE)) << path;
        continue;
      }
      EXPECT_LE(got->output.size(), kFetchLimit + 2 + html::CUT_NOTE.size()) << path;
      EXPECT_GT(got->output.size(), kFetchLimit - 4096) << path;
      EXPECT_TRUE(got->output.ends_with(html::CUT_NOTE)) << path;
      EXPECT_EQ(got->bytes, page.size());
    }
    EXPECT_EQ(site.get(path, Format::Html)->output, page);
  }
}

std::string encoded(std::string type, std::string fields, std::string body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + fields + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::string_view piece = body.substr(at, 1000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out.append(piece).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// Answers compressed although the request asked for "identity" come back as the page,
// whatever the coding and however it is named; a coding that cannot be undone, a body
// broken in its coding and a body that unpacks past the size limit fail, and never
// hand on compressed bytes as the page.
TEST(Fetch, CompressedAnswersAreUnpacked) {
  using quor_test::brotlied;
  using quor_test::deflated;
  using quor_test::gzipped;
  const std::string page = "<html><body><h1>Title</h1><p>" + std::string(2000, 'x') + "</p></body></html>";
  const std::string korean = "<meta charset=euc-kr><p>" + kHangul + "</p>";
  const std::string html = "text/html; charset=utf-8";
  const std::string gz = gzipped(page);
  const std::map<std::string, std::string> answers = {
      {"/gzip", encoded(html, "Content-Encoding: gzip\r\n", gz)},
      {"/x-gzip", encoded(html, "Content-Encoding: X-GZIP\r\n", gz)},
      {"/deflate", encoded(html, "Content-Encoding: deflate\r\n", deflated(page, 15))},
      {"/raw-deflate", encoded(html, "Content-Encoding: deflate\r\n", deflated(page, -15))},
      {"/br", encoded(html, "Content-Encoding: br\r\n", brotlied(page))},
      {"/gzip-then-br", encoded(html, "Content-Encoding: gzip, br\r\n", brotlied(gz))},
      {"/two-fields", encoded(html, "Content-Encoding: identity\r\nContent-Encoding: gzip\r\nContent-Encoding: br\r\n",
                              brotlied(gz))},
      {"/transfer-gzip", "HTTP/1.1 200 OK\r\nContent-Type: " + html + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                             chunked(gz)},
      {"/sniffed", encoded("text/html", "Content-Encoding: gzip\r\n", gzipped(korean))},
      {"/bomb", encoded("text/plain", "Content-Encoding: gzip\r\n", gzipped(std::string(1 << 20, '\0'), 64))},
      {"/broken", encoded(html, "Content-Encoding: gzip\r\n", gz.substr(0, gz.size() / 2))},
      {"/zstd", encoded(html, "Content-Encoding: zstd\r\n", "(\xb5/\xfd")},
  };
  Site site([&](const std::string& head) {
    return Answer{answers.at(head.substr(4, head.find(' ', 4) - 4))};
  });
  const std::string want = "# Title\n\n" + std::string(2000, 'x');
  for (const std::string path :
       {"/gzip", "/x-gzip", "/deflate", "/raw-deflate", "/br", "/gzip-then-br", "/two-fields", "/transfer-gzip"}) {
    auto got = site.get(path);
    ASSERT_TRUE(got) << path << ": " << msg(got);
    EXPECT_EQ(got->output, want) << path;
  }
  // The size received is the compressed one; the charset is sniffed in the page itself.
  EXPECT_EQ(site.get("/gzip")->bytes, gz.size());
  EXPECT_EQ(site.get("/gzip", Format::Html)->output, page);
  EXPECT_EQ(site.get("/sniffed", Format::Text)->output, "한국어");
  EXPECT_EQ(msg(site.get("/bomb")), "Response too large (exceeds 5242880 byte limit)");
  EXPECT_EQ(msg(site.get("/broken")), "압축한 본문(gzip)이 깨졌다");
  EXPECT_EQ(msg(site.get("/zstd")), "본문의 압축 방식(zstd)을 풀 수 없다");
}

// A byte of a header that is not UTF-8 is Latin-1, as the standard has it, and the
// page comes back all the same.
TEST(Fetch, Latin1HeaderBytes) {
  Site site([](const std::string&) {
    return Answer{"HTTP/1.1 200 Gr\xfc\xdf Gott\r\nX-Name: caf\xe9\r\nContent-Type: text/plain; name=\"caf\xe9\"\r\n"
                  "Content-Length: 2\r\n\r\nok"};
  });
  auto got = site.get("/");
  ASSERT_TRUE(got) << msg(got);
  EXPECT_EQ(got->output, "ok");
  EXPECT_EQ(got->content_type, "text/plain; name=\"café\"");
}

// Every spelling of this computer or the intranet is refused before any connection:
// asked for directly, or reached by a redirect from an allowed page.
TEST(Fetch, AddressTableRefusedBeforeConnecting) {
  Server target([](const std::string&) { return Answer{ok("text/plain", "secret")}; });
  const std::string port = std::to_string(target.port());
  const std::vector<std::string> hosts = {"127.0.0.1", "localhost", "[::1]",      "[::ffff:127.0.0.1]",
                                          "169.254.169.254", "10.0.0.1", "100.64.0.1", "0.0.0.0",
                                          "[fd00::1]", "2130706433", "127.1", "0x7f.0.0.1",
                                          "[::127.0.0.1]", "[::7f00:1]", "[::ffff:0:127.0.0.1]", "[2002:7f00:1::]",
                                          "[2001::80ff:fffe]", "[64:ff9b::7f00:1]"};
  WebRules open;
  http::Direct direct(open, {}, std::nullopt);
  for (const auto& h : hosts) {
    auto got = fetch(direct, open, "http://" + h + ":" + port + "/", Format::Text, 5);
    ASSERT_FALSE(got) << h;
    EXPECT_NE(got.error().message().find("사내망·이 컴퓨터 주소라 열지 않는다"), std::string::npos) << h;
  }
  EXPECT_EQ(target.connections(), 0u);

  std::string location;
  Site hop([&](const std::string&) { return Answer{"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n"}; });
  for (const auto& h : hosts) {
    location = "http://" + h + ":" + port + "/";
    auto got = hop.get("/");
    ASSERT_FALSE(got) << h;
    EXPECT_NE(got.error().message().find("사내망"), std::string::npos) << h;
  }
  EXPECT_EQ(hop.server.connections(), hosts.size());
  EXPECT_EQ(target.connections(), 0u);

  // A host list that does not name the host refuses it before anything else.
  WebRules listed{.hosts = {"example.org"}};
  EXPECT_EQ(msg(fetch(direct, listed, "http://other.example:81/", Format::Text, 5)), "other.example:81 는 허용한 주소가 아니다");
  EXPECT_EQ(msg(fetch(direct, open, "ftp://x/", Format::Text, 5)), "URL must use http:// or https://");
}

// Lines of the form METHOD SP target SP HTTP/x.y in what a server received.
std::size_t request_lines(const Server& server) {
  std::size_t n = 0;
  for (const auto& text : server.requests()) {
    for (const auto& line : quor_remote::split_at(text, '\n')) {
      auto sp = line.find(' ');
      bool method = sp != std::string::npos && sp > 0 &&
                    std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(sp),
                                [](char c) { return c >= 'A' && c <= 'Z'; });
      if (method && line.find(" HTTP/1.", sp + 1) != std::string::npos) ++n;
    }
  }
  return n;
}

// A URL holding a control byte or DEL is refused before anything is sent:
// written as it is into a request line, it would let a proxy see a second request, to
// an address that a direct fetch refuses. Asked for directly, through a plain proxy,
// through a tunnel, and as a redirect target.
TEST(Fetch, UrlsThatCannotStandInARequestLine) {
  const std::string bad = "주소 모양이 올바르지 않다";
  const std::vector<std::string> urls = {
      "http://public.example/x HTTP/1.1\r\nHost: public.example\r\n\r\nGET http://10.0.0.1/admin",
      "http://public.example/a\tb",
      "http://public.example/?q=\x01",
      "http://public.example/a\x7f",
      std::string("http://public.example/a\0b", 25),
      "https://public.example\r\nGET.example/",
  };
  Server proxy([](const std::string&) { return Answer{ok("text/plain", "ok")}; });
  WebRules open;
  http::Direct via(open, {}, loop(proxy.port()), quor_test::documentation_resolver());
  for (const auto& url : urls) EXPECT_EQ(msg(fetch(via, open, url, Format::Text, 5)), bad) << url;
  EXPECT_EQ(request_lines(proxy), 0u);
  EXPECT_EQ(proxy.connections(), 0u);

  Site site([](const std::string&) { return Answer{ok("text/plain", "ok")}; });
  EXPECT_EQ(msg(site.get("/x HTTP/1.1\r\nHost: a\r\n\r\nGET /admin")), bad);
  EXPECT_EQ(site.server.connections(), 0u);

  // Redirect targets, from the origin and through the proxy: the first request only.
  const std::vector<std::string> targets = {"/a\tb", "/a\rGET http://10.0.0.1/admin HTTP/1.1", "/a\x7f"};
  std::string location;
  auto moved = [&](const std::string&) { return Answer{"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n"}; };
  Site origin(moved);
  Server moving_proxy(moved);
  http::Direct moving_via(open, {}, loop(moving_proxy.port()), quor_test::documentation_resolver());
  for (const auto& target : targets) {
    location = target;
    EXPECT_EQ(msg(origin.get("/")), bad) << target;
    EXPECT_EQ(msg(fetch(moving_via, open, "http://public.example/", Format::Text, 5)), bad) << target;
  }
  EXPECT_EQ(origin.server.connections(), targets.size());
  EXPECT_EQ(request_lines(moving_proxy), targets.size());
}

// A name whose addresses mix a public and a private one is refused as a whole; the
// resolver is a stand-in, so nothing is ever sent to the public address.
TEST(Fetch, NameWithAPrivateAddressAmongItsAddresses) {
  struct Hooked : http::Connector {
    WebRules rules;
    quor_remote::Result<http::Connected> connect(std::string_view, std::string_view host, std::uint16_t port,
                                                 http::Clock::time_point deadline) const override {
      auto resolve = [](const std::string&, std::uint16_t p, quor_browser::host::Deadline) {
        return std::vector<quor_browser::host::SocketAddr>{{*quor_browser::host::IpAddr::parse("93.184.216.34"), p},
                                                           {*quor_browser::host::IpAddr::parse("127.0.0.1"), p}};
      };
      auto tcp = quor_browser::proxy::web_open(rules, host, port, std::nullopt, deadline, resolve);
      if (!tcp) return std::unexpected(tcp.error());
      return http::Connected{std::make_unique<http::TimedTcp>(*std::move(tcp), deadline), false};
    }
  } hooked;
  auto got = fetch(hooked, hooked.rules, "http://mixed.example/", Format::Text, 5);
  EXPECT_EQ(msg(got), "mixed.example 는 사내망·이 컴퓨터 주소라 열지 않는다. 관리자가 정책 web.hosts 에 적은 주소만 연다");
}

// The budget bounds the whole fetch, not only the exchange: resolving the name,
// connecting to each address and the proxy's answer to CONNECT end with it too.
TEST(Fetch, BudgetCoversResolvingConnectingAndTheProxy) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kBudget = 2;
  quor_test::BlackHole hole;
  const std::string hole_url = "http://" + loop(hole.port()) + "/";
  quor_test::NameServer silent_dns({}, true);
  Server silent_proxy([](const std::string&) { return Answer{"", true}; });
  Server trickling_proxy([](const std::string&) { return Answer{"HTTP/1.1 200 Connection established\r\n\r\n"}; },
                         [](int fd) { return std::make_unique<quor_test::Trickle>(fd, 2s); });
  Site to_hole([&](const std::string&) { return Answer{"HTTP/1.1 302 Found\r\nLocation: " + hole_url + "\r\n\r\n"}; });
  to_hole.rules.extra.push_back(loop(hole.port()));
  to_hole.conn.rules = to_hole.rules;

  WebRules open;
  WebRules hole_listed{.extra = {loop(hole.port()), "four.example"}, .extra_listed = true};
  auto four_holes = [&](const std::string&, std::uint16_t, quor_browser::host::Deadline) {
    return std::vector<quor_browser::host::SocketAddr>(4, hole.addr());
  };
  struct Case {
    std::string name;
    WebRules rules;
    http::Direct conn;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"black-holed address", hole_listed, http::Direct(hole_listed, {}, std::nullopt), hole_url},
      {"four black-holed addresses", hole_listed, http::Direct(hole_listed, {}, std::nullopt, four_holes),
       "http://four.example:" + std::to_string(hole.port()) + "/"},
      {"redirect to a black hole", to_hole.rules, to_hole.conn, to_hole.url("/")},
      {"silent name server", open,
       http::Direct(open, {}, std::nullopt, quor_browser::host::dns_resolver({silent_dns.addr()})),
       "http://silent.example/"},
      {"silent proxy", open, http::Direct(open, {}, loop(silent_proxy.port()), quor_test::documentation_resolver()),
       "https://public.example/"},
      {"trickling proxy", open,
       http::Direct(open, {}, loop(trickling_proxy.port()), quor_test::documentation_resolver()),
       "https://public.example/"},
  };
  for (const auto& c : cases) {
    auto start = http::Clock::now();
    auto got = fetch(c.conn, c.rules, c.url, Format::Text, kBudget);
    auto took = http::Clock::now() - start;
    EXPECT_EQ(msg(got), "2초 안에 답이 없었다") << c.name;
    // A generous margin for a busy machine: what is guarded against took 10 to 100 s.
    EXPECT_LT(took, std::chrono::seconds(kBudget) + 3s) << c.name;
  }
  EXPECT_EQ(to_hole.server.connections(), 1u);
}

// Through a proxy a name is resolved here all the same: one that leads to this computer
// is refused before the proxy hears of it, which would otherwise reach the loopback of
// the machine it runs on. Host forms that are neither a plain name nor an address are
// refused as malformed before any connection, proxied or not.
TEST(Fetch, ProxiedNamesAndHostShapesAreJudgedBeforeTheProxyHearsOfThem) {
  Server proxy([](const std::string&) { return Answer{ok("text/plain", "proxied")}; });
  quor_test::NameServer dns({{"evil-lo.example", {"127.0.0.1"}}, {"public.example", {"192.0.2.1"}}});
  WebRules open;
  http::Direct via(open, {}, loop(proxy.port()), quor_browser::host::dns_resolver({dns.addr()}));
  const std::string intranet = " 는 사내망·이 컴퓨터 주소라 열지 않는다. 관리자가 정책 web.hosts 에 적은 주소만 연다";
  const std::string bad = "주소 모양이 올바르지 않다";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://evil-lo.example/", "evil-lo.example" + intranet},
      {"https://evil-lo.example/", "evil-lo.example" + intranet},
      {"http://127.0.0.1:80:80/", bad},
      {"https://127.0.0.1:80:80/", bad},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.\xef\xbc\x90.\xef\xbc\x90.\xef\xbc\x91/", bad},
      {"https://b\xc3\xbc" "cher.example/", bad},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(msg(fetch(via, open, url, Format::Text, 10)), want) << url;
  EXPECT_EQ(proxy.connections(), 0u);
  EXPECT_EQ(request_lines(proxy), 0u);
  // A redirect there is refused the same way, after the one request that asked for it.
  Server moving([](const std::string&) { return Answer{"HTTP/1.1 302 Found\r\nLocation: http://evil-lo.example/\r\n\r\n"}; });
  http::Direct moving_via(open, {}, loop(moving.port()), quor_browser::host::dns_resolver({dns.addr()}));
  EXPECT_EQ(msg(fetch(moving_via, open, "http://public.example/", Format::Text, 10)), "evil-lo.example" + intranet);
  EXPECT_EQ(request_lines(moving), 1u);
  // A public name still goes through.
  EXPECT_EQ(fetch(via, open, "http://public.example/", Format::Text, 10)->output, "proxied");

  // Without a proxy, a name that is not a plain one is refused before it is resolved or
  // connected to, even when the rules list it.
  Server origin([](const std::string&) { return Answer{ok("text/plain", "origin")}; });
  WebRules listed{.extra = {"b\xc3\xbc" "cher.example"}, .extra_listed = true};
  auto to_origin = [&](const std::string&, std::uint16_t, quor_browser::host::Deadline) {
    return std::vector<quor_browser::host::SocketAddr>{{quor_browser::host::IpAddr::v4(127, 0, 0, 1), origin.port()}};
  };
  http::Direct direct(listed, {}, std::nullopt, to_origin);
  EXPECT_EQ(msg(fetch(direct, listed, "https://b\xc3\xbc" "cher.example/", Format::Text, 10)), bad);
  EXPECT_EQ(origin.connections(), 0u);
}

// Space and bytes above 0x7F in path and query are sent percent-encoded, whether in
// the URL asked for or in a redirect's Location (U+0085, U+2028 and U+00A0 included);
// the hops and the final URL carry the encoded form.
TEST(Fetch, PathAndQueryArePercentEncoded) {
  std::string location;
  Site site([&](const std::string& head) {
    if (head.starts_with("GET /start ")) return Answer{"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n"};
    return Answer{ok("text/plain", "ok")};
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a b", "/a%20b"},
      {"/\xed\x95\x9c\xea\xb8\x80 \xeb\xac\xb8\xec\x84\x9c.html?q=\xea\xb0\x80 \xeb\x82\x98",
       "/%ED%95%9C%EA%B8%80%20%EB%AC%B8%EC%84%9C.html?q=%EA%B0%80%20%EB%82%98"},
      {"/x\xc2\x85y\xe2\x80\xa8z\xc2\xa0w", "/x%C2%85y%E2%80%A8z%C2%A0w"},
  };
  for (const auto& [target, sent] : cases) {
    location = target;
    auto got = site.get("/start");
    ASSERT_TRUE(got) << msg(got);
    EXPECT_EQ(got->hops, std::vector<std::string>{site.url(sent)});
    EXPECT_EQ(got->url, site.url(sent));
    EXPECT_TRUE(site.server.requests().back().starts_with("GET " + sent + " HTTP/1.1\r\n")) << sent;
  }
  auto direct = site.get("/a b?c d");
  ASSERT_TRUE(direct) << msg(direct);
  EXPECT_TRUE(site.server.requests().back().starts_with("GET /a%20b?c%20d HTTP/1.1\r\n"));
}

TEST(Charset, Labels) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" EUC-KR ", "EUC-KR"},        {"ks_c_5601-1987", "EUC-KR"}, {"windows-949", "EUC-KR"},
      {"korean", "EUC-KR"},          {"latin1", "windows-1252"},   {"ascii", "windows-1252"},
      {"utf8", "UTF-8"},             {"utf-16", "UTF-16LE"},       {"sjis", "Shift_JIS"},
      {"gb2312", "GBK"},             {"iso-2022-kr", "replacement"}, {"iso-8859-16", "ISO-8859-16"},
      // Only TAB, LF, FF, CR and SPACE surround a label; any other byte makes it unknown.
      {"\t\n\f\r shift_jis \r\f\n\t", "Shift_JIS"},
      {"\vshift_jis", std::nullopt}, {"shift_jis\v", std::nullopt}, {"\xc2\xa0shift_jis", std::nullopt},
  };
  for (const auto& [label, name] : cases) EXPECT_EQ(charset::lookup(label), name) << label;
  EXPECT_EQ(charset::lookup("klingon"), std::nullopt);
  EXPECT_EQ(charset::decode("\x8c\x63\xb9\xe6\xb0\xa2\xc7\xcf", "EUC-KR"), "똠방각하");  // beyond KS X 1001
  EXPECT_EQ(charset::decode("\xc7", "EUC-KR"), "\xEF\xBF\xBD");
  EXPECT_EQ(charset::decode("a\xff", "UTF-8"), "a\xEF\xBF\xBD");
  EXPECT_EQ(charset::decode("\xaa\xde", "ISO-8859-16"), "ȘȚ");
  EXPECT_EQ(charset::decode("\x80", "x-user-defined"), "\xEF\x9E\x80");
  EXPECT_EQ(charset::decode("anything", "replacement"), "\xEF\xBF\xBD");
}

}  // namespace
