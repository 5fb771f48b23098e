#include "assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace quor_app::assets {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> headers(const platform::SchemeResponse& r) {
  return {r.headers.begin(), r.headers.end()};
}

TEST(Index, RewriteOfAGoodDocument) {
  auto page = rewrite_index(fixture("index-good.html"));
  ASSERT_TRUE(std::holds_alternative<std::string>(page));
  EXPECT_EQ(std::get<std::string>(page),
            "<!doctype html>\n<html lang=\"ko\" data-assets=\"/\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                std::string(kMainCsp) +
                "\">\n<link rel=\"stylesheet\" href=\"/app.css\">\n</head>\n<body><a href=\"#x\">i</a>\n"
                "<script src=\"/bridge.js\"></script>\n<script src=\"/app.js\"></script>\n</body>\n</html>\n");
  // The shipped document passes the same checks.
  EXPECT_TRUE(std::holds_alternative<std::string>(prepare_index()));
}

TEST(Index, BadDocumentsGiveTheReinstallSentence) {
  for (const char* name : {"index-two-scripts.html", "index-second-csp.html", "index-no-ko.html", "index-two-icons.html"}) {
    auto page = rewrite_index(fixture(name));
    ASSERT_TRUE(std::holds_alternative<quor_remote::Error>(page)) << name;
    EXPECT_EQ(std::get<quor_remote::Error>(page).message(), kIndexError) << name;
  }
  EXPECT_EQ(kMainCsp.size(), 237u);
  EXPECT_EQ(kAppwinCsp.size(), 153u);
}

TEST(MainScheme, ServesThePageAndTheTableWithFiveHeaders) {
  Prepared page = std::string("PAGE");
  struct Case {
    std::string method, url;
    int status;
    std::string type, body;
  } cases[] = {
      {"GET", "quor://localhost/", 200, "text/html; charset=utf-8", "PAGE"},
      {"GET", "quor://localhost", 200, "text/html; charset=utf-8", "PAGE"},
      {"GET", "quor://localhost/index.html#top", 200, "text/html; charset=utf-8", "PAGE"},
      {"GET", "quor://localhost/index.html?", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "quor://localhost/index.html?a=1", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "quor://localhost/app.js", 200, "text/javascript; charset=utf-8", std::string(*embedded("app.js"))},
      // The page uses the system's fonts: no font file is carried.
      {"GET", "quor://localhost/fonts/PretendardVariable.woff2", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "quor://localhost/App.js", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "quor://localhost/nothing.js", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "quor://localhost/%61pp.js", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "quor://localhost/settings.html", 404, "text/plain; charset=utf-8", "not found"},
      {"POST", "quor://localhost/app.js", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "quor://example.com/app.js", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "quor://localhost.evil/app.js", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    auto r = serve_main({c.method, c.url}, page);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
    EXPECT_EQ(headers(r), (std::map<std::string, std::string>{{"content-type", c.type},
                                                              {"content-security-policy", std::string(kMainCsp)},
                                                              {"x-content-type-options", "nosniff"},
                                                              {"cache-control", "no-store"},
                                                              {"referrer-policy", "no-referrer"}}))
        << c.url;
  }
  auto err = serve_main({"GET", "quor://localhost/"}, Prepared(quor_remote::Error("a<b")));
  EXPECT_EQ(err.body,
            "<!doctype html><html lang=\"ko\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'none'\"></head><body><p>a&lt;b</p></body></html>");
}

TEST(AppWindowScheme, ServesItsFourFilesAndBare404s) {
  auto r = serve_appwin({"GET", "quorapp://localhost/settings.html"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(headers(r), (std::map<std::string, std::string>{{"content-type", "text/html; charset=utf-8"},
                                                            {"content-security-policy", std::string(kAppwinCsp)},
                                                            {"x-content-type-options", "nosniff"},
                                                            {"cache-control", "no-store"}}));
  for (const char* url : {"quorapp://localhost/", "quorapp://localhost/app.js", "quorapp://localhost/settings.html?x",
                          "quorapp://other/settings.html"}) {
    auto miss = serve_appwin({"GET", url});
    EXPECT_EQ(miss.status, 404) << url;
    EXPECT_TRUE(miss.headers.empty()) << url;
    EXPECT_EQ(miss.body, "not found");
  }
  EXPECT_EQ(serve_appwin({"HEAD", "quorapp://localhost/appwin.css"}).status, 404);
}

TEST(PageUrl, OnlyTheMainDocument) {
  for (const char* yes : {"quor://localhost/", "quor://localhost/index.html", "quor://localhost/#x", "quor://localhost/index.html#a?b"})
    EXPECT_TRUE(is_page_url(yes)) << yes;
  for (const char* no : {"quor://localhost", "quor://localhost/index.htm", "quorapp://localhost/", "quor://localhost/?",
                         "quor://localhost//", "https://localhost/", "quor://localhost/app.js"})
    EXPECT_FALSE(is_page_url(no)) << no;
  EXPECT_EQ(short_url("https://x/" + std::string(200, 'a') + "?secret"), "https://x/" + std::string(110, 'a'));
  EXPECT_EQ(short_url("https://x/가나?q"), "https://x/가나");
}

}  // namespace
}  // namespace quor_app::assets
