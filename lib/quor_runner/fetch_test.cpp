#include "quor_runner/fetch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quor_browser/test_server.hpp"

namespace {

using quor_test::Answer;
using quor_test::Server;

std::string loop(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

const quor_remote::Reply::Err* err(const quor_remote::Reply& r) { return std::get_if<quor_remote::Reply::Err>(&r.kind); }
const quor_web::Fetched* fetched(const quor_remote::Reply& r) {
  auto* f = std::get_if<quor_remote::Reply::Fetched>(&r.kind);
  return f ? &f->outcome : nullptr;
}

class FetchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                          "no_proxy"})
      ::unsetenv(n);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(FetchTool, ExtraHostIsListedAndPageTextIsMasked) {
  const std::string token = "ghp_" + std::string("Zq8rT2vLm4Nx7Kp1Wd5Ys9Bh3Fj6Gc0Ae2Ru");
  Server page([&](const std::string&) {
    std::string body = "<p>token " + token + "</p>";
    return Answer{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body};
  });
  // Loopback is an intranet address; a pattern of `extra` lists it for this call.
  auto reply = quor_runner::fetch::handle("http://" + loop(page.port()) + "/p?t=" + token, "TEXT", 30, {},
                                          {loop(page.port())});
  auto* f = fetched(reply);
  ASSERT_TRUE(f) << (err(reply) ? err(reply)->message : "");
  EXPECT_EQ(f->output.find(token), std::string::npos);
  EXPECT_NE(f->output.find("token "), std::string::npos);
  EXPECT_EQ(f->url, "http://" + loop(page.port()) + "/p?t=" + token);  // addresses stay usable
  EXPECT_EQ(f->format, quor_web::Format::Text);

  auto refused = quor_runner::fetch::handle("http://" + loop(page.port()) + "/", "", 30, {}, {});
  ASSERT_TRUE(err(refused));
  EXPECT_EQ(err(refused)->code, quor_remote::ErrCode::Other);
  EXPECT_NE(err(refused)->message.find("사내망"), std::string::npos);
  EXPECT_EQ(page.connections(), 1u);
}

TEST_F(FetchTool, FormatAndSchemeErrors) {
  auto pdf = quor_runner::fetch::handle("http://127.0.0.1:1/", "pdf", 30, {}, {});
  ASSERT_TRUE(err(pdf));
  EXPECT_EQ(err(pdf)->message, "format 은 text·markdown·html 가운데 하나다");
  auto no_scheme = quor_runner::fetch::handle("example.org", "", 30, {}, {});
  ASSERT_TRUE(err(no_scheme));
  EXPECT_EQ(err(no_scheme)->message, "URL must use http:// or https://");
}

// The budget is clamped to 1..120 seconds: 0 becomes one second of silence.
TEST_F(FetchTool, ZeroBudgetIsOneSecond) {
  Server silent([](const std::string&) { return Answer{"", true}; });
  auto reply = quor_runner::fetch::handle("http://" + loop(silent.port()) + "/", "md", 0, {loop(silent.port())}, {});
  ASSERT_TRUE(err(reply));
  EXPECT_EQ(err(reply)->message, "1초 안에 답이 없었다");
}

// The proxy list follows the scheme of the URL asked for: an http URL ignores
// HTTPS_PROXY and takes HTTP_PROXY (here the test server plays the proxy).
TEST_F(FetchTool, ProxyListBySchemeOfTheUrl) {
  Server proxy([](const std::string&) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nproxied"};
  });
  ::setenv("HTTPS_PROXY", "127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", loop(proxy.port()).c_str(), 1);
  // An address literal: a name would be resolved here before the proxy hears of it.
  auto reply = quor_runner::fetch::handle("HTTP://192.0.2.1/", "", 30, {}, {});
  auto* f = fetched(reply);
  ASSERT_TRUE(f) << (err(reply) ? err(reply)->message : "");
  EXPECT_EQ(f->output, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET HTTP://192.0.2.1/ HTTP/1.1\r\n"));
}

}  // namespace
