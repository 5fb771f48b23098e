// The server client against a loopback server: address rules, headers and bodies as
// sent, answers as read, downloads, time-outs and shutdown from another thread.
#include "quor_runner/client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "quor_runner/test_closing_server.hpp"
#include "quor_runner/test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Canned;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kLong = std::chrono::seconds(60);

Api api_for(const TestServer& server, std::optional<std::string> cookie = std::nullopt,
            std::chrono::milliseconds timeout = kLong) {
  auto api = Api::make(server.url(), std::move(cookie), timeout);
  EXPECT_TRUE(api) << api.error().text();
  return *api;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using quor_sys::testing::TempDir;

using EnvVar = quor_sys::testing::EnvVar;

// Takes one request on loopback as raw text, to see the headers in the order sent, and
// answers {} with status 200.
class RawCapture {
 public:
  RawCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  RawCapture(const RawCapture&) = delete;
  RawCapture& operator=(const RawCapture&) = delete;
  ~RawCapture() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request's header lines after the request line, in order.
  std::vector<std::string> header_lines() {
    thread_.join();
    thread_ = std::thread([] {});
    std::vector<std::string> lines;
    auto head = text_.substr(0, text_.find("\r\n\r\n"));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      auto next = head.find("\r\n", at + 2);
      lines.push_back(head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
      at = next;
    }
    return lines;
  }

 private:
  void serve() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::array<char, 4096> buf{};
    while (text_.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(conn, buf.data(), buf.size());
      if (n <= 0) break;
      text_.append(buf.data(), static_cast<std::size_t>(n));
    }
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::write(conn, kAnswer.data(), kAnswer.size());
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string text_;
  std::thread thread_;
};

// ---- address rules ----

TEST(ServerAddress, Normalised) {
  struct Case {
    std::string in;
    std::string want;  // the address, or the error text
    bool ok;
  };
  const std::string scheme = "서버 주소는 http:// 나 https:// 로 시작해야 합니다: ";
  const std::string bad = "서버 주소가 올바르지 않습니다: ";
  const Case cases[] = {
      {"  myhost/ ", "https://myhost", true},
      {"http://host///", "http://host", true},
      {"https://host:8443/base", "https://host:8443/base", true},
      {"https://", "https://https:", true},
      {"ftp://host", scheme + "ftp://host", false},
      {"HTTPS://host", scheme + "HTTPS://host", false},
      {" / ", scheme, false},
      {"https://user@host", bad + "https://user@host", false},
      {"https://host?x", bad + "https://host?x", false},
      {"https://host#top", bad + "https://host#top", false},
      {"host/a?b", bad + "https://host/a?b", false},
  };
  for (const auto& c : cases) {
    auto got = norm_server(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.in;
    if (c.ok) {
      EXPECT_EQ(norm_server(*got), *got) << "normalising twice changes " << c.in;
    }
  }
}

TEST(ServerAddress, LoopbackHttp) {
  for (auto yes : {"http://localhost", "http://127.0.0.1:9000/", "http://[::1]:8080", "http://LocalHost",
                   "http://LOCALHOST:8080/x", "http://[::1"}) {
    EXPECT_TRUE(loopback_http(yes)) << yes;
  }
  for (auto no : {"http://localhost2", "http://127.0.0.2", "https://localhost", "http://", "http://:80", "http://[]",
                  "http:/localhost"}) {
    EXPECT_FALSE(loopback_http(no)) << no;
  }
}

TEST(ServerAddress, PlainHttpRefusedOrWarned) {
  EXPECT_TRUE(check_transport("https://host", false));
  EXPECT_TRUE(check_transport("http://localhost:8080", false));

  auto refused = check_transport("http://10.0.0.5", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "http://10.0.0.5 는 암호화되지 않은 http 입니다. 비밀번호·명령·출력이 평문으로 전송됩니다. https 주소를 "
            "사용하거나, 위험을 감수하고 사용하려면 `quor login http://10.0.0.5 --insecure-http` 로 로그인하십시오.");

  ::testing::internal::CaptureStderr();
  auto allowed = check_transport("http://10.0.0.5", true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "경고: http://10.0.0.5 는 암호화되지 않은 http 입니다. 비밀번호·명령·출력이 평문으로 전송됩니다.\n");
  EXPECT_TRUE(allowed);
}

TEST(ServerAddress, OriginAndEndpoint) {
  EXPECT_EQ(origin("https://host:8443/base/x"), "https://host:8443");
  EXPECT_EQ(origin("host:1"), "http://host:1");

  auto api = *Api::make("https://host", std::nullopt, kLong);
  EXPECT_EQ(api.endpoint("/api/x?y=1"), "https://host/api/x?y=1");
  for (auto refused : {"/api/x#top", "/files", "/api", "/api/../etc", "/api/a b", "api/x", "/api/x/./y"}) {
    auto got = api.endpoint(refused);
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().text(), "보낼 수 없는 주소입니다");
  }
  auto based = *Api::make("https://host/base", std::nullopt, kLong);
  EXPECT_FALSE(based.endpoint("/api/x"));
}

// ---- answers ----

TEST(Answers, OkJudgesStatusAndServerText) {
  TestServer server;
  struct Case {
    std::string path;
    Canned answer;
    std::optional<json> body;  // the success body
    std::string error;         // else the error text
    std::string kind = "";
  };
  const std::string login = "로그인이 필요합니다. `quor login <서버 주소>` 로 다시 로그인하십시오.";
  const Case cases[] = {
      {"/api/a", {200, R"({"x":1})"}, json{{"x", 1}}, ""},
      {"/api/b", {204, "", ""}, json(nullptr), ""},
      {"/api/c",
       {409, R"({"detail":{"reason":"ask_closed"}})"},
       std::nullopt,
       "이미 응답했거나 닫힌 카드입니다",
       "ask_closed"},
      {"/api/d",
       {409, R"({"error":"늦었습니다","detail":{"reason":"ask_closed"}})"},
       std::nullopt,
       "늦었습니다",
       "ask_closed"},
      {"/api/e", {409, R"({"error":"busy","detail":{"reason":"other"}})"}, std::nullopt, "busy"},
      {"/api/f", {401, R"({"error":"session expired"})"}, std::nullopt, login},
      {"/api/g", {500, "<html>oops</html>", "text/html"}, std::nullopt, "서버가 오류로 답했습니다(응답 코드 500)"},
      {"/api/h", {302, "", "", {{"Location", "/api/a"}}}, std::nullopt, "서버가 오류로 답했습니다(응답 코드 302)"},
      {"/api/i", {400, R"({"error":42})"}, std::nullopt, "서버가 오류로 답했습니다(응답 코드 400)"},
  };
  auto api = api_for(server);
  for (const auto& c : cases) {
    server.can(c.path, c.answer);
    auto resp = api.get(c.path);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.answer.status) << c.path;
    auto ok = std::move(*resp).ok();
    ASSERT_EQ(ok.has_value(), c.body.has_value()) << c.path;
    if (c.body) {
      EXPECT_EQ(*ok, *c.body) << c.path;
    } else {
      EXPECT_EQ(ok.error().text(), c.error) << c.path;
      EXPECT_EQ(ok.error().kind(), c.kind) << c.path;
    }
  }
  // The redirect was handed back, not followed.
  EXPECT_EQ(server.seen().size(), std::size(cases));
}

TEST(Answers, SetCookiesAndBodiesThatAreNotJson) {
  TestServer server;
  server.can("/api/c", {200,
                        "not json",
                        "text/plain",
                        {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=\xC3\xA9"}, {"Set-Cookie", "c=3;\tx"}}});
  auto resp = api_for(server).get("/api/c");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->set_cookies, (std::vector<std::string>{"a=1; Path=/", "c=3;\tx"}));
  EXPECT_TRUE(resp->body().is_null());
}

TEST(Answers, BodyOverSixtyFourMebibytesIsNull) {
  TestServer server;
  server.can_stream("/api/big", (64u << 20) + 1);
  server.can_stream("/api/fits", 64u << 20);
  auto api = api_for(server);
  auto big = api.get("/api/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(big->body().is_null());
  // Still usable after a transfer it gave up half-way.
  server.can("/api/small", {200, R"([1,2])"});
  auto small = api.get("/api/small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body(), json::array({1, 2}));
}

TEST(Answers, GzipBodiesAreUnpacked) {
  TestServer server;
  json many = json::array();
  for (int i = 0; i < 5000; ++i) many.push_back("item " + std::to_string(i));
  server.can("/api/many", {200, many.dump()});
  auto resp = api_for(server).get("/api/many");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body(), many);
  EXPECT_THAT(server.last().header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
}

// ---- requests as sent ----

TEST(Requests, HeadersInOrderAndIndentedJson) {
  TestServer server;
  auto api = api_for(server, "quor_session=abc");
  const Headers mine = {{"X-Quor-Runner-Key", "k1"}, {"X-Empty", ""}};

  ASSERT_TRUE(api.get("/api/me", mine));
  auto get = server.last();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.header("Cookie"), "quor_session=abc");
  EXPECT_EQ(get.header("X-Quor-Runner-Key"), "k1");
  EXPECT_FALSE(get.has("Origin"));

  ASSERT_TRUE(api.post("/api/runners", json{{"host", "mac"}, {"tools", json::array()}, {"o", json::object()}}, mine));
  auto post = server.last();
  EXPECT_EQ(post.header("Origin"), server.url());
  EXPECT_EQ(post.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(post.body, "{\n  \"host\": \"mac\",\n  \"o\": {},\n  \"tools\": []\n}");
  RawCapture capture;
  auto to_capture = *Api::make(capture.url(), "quor_session=abc", kLong);
  ASSERT_TRUE(to_capture.post("/api/runners", json::object(), mine));
  std::vector<std::string> ours;
  for (const auto& line : capture.header_lines()) {
    for (auto name : {"Origin:", "Cookie:", "X-Quor-Runner-Key:", "X-Empty:", "Content-Type:"}) {
      if (line.starts_with(name)) ours.push_back(line);
    }
  }
  EXPECT_EQ(ours,
            (std::vector<std::string>{"Origin: " + capture.url(), "Cookie: quor_session=abc", "X-Quor-Runner-Key: k1",
                                      "X-Empty:", "Content-Type: application/json; charset=utf-8"}));

  ASSERT_TRUE(api.send_json("/api/logout", json::object(), {{"content-type", "text/plain"}}));
  EXPECT_EQ(server.last().header("Content-Type"), "text/plain");
  EXPECT_EQ(server.last().body, "{}");

  ASSERT_TRUE(api.del("/api/runners/9"));
  EXPECT_EQ(server.last().method, "DELETE");
  EXPECT_EQ(server.last().header("Origin"), server.url());
  EXPECT_EQ(server.last().body, "");
}

TEST(Requests, HeaderWithLineBreakIsNotSent) {
  TestServer server;
  auto api = api_for(server);
  auto got = api.get("/api/me", {{"X-A", "1\r\nX-Injected: 2"}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("서버(" + server.url() + ")에 연결하지 못했습니다: "));
  EXPECT_TRUE(server.seen().empty());
}

TEST(Requests, RawMethodsBodiesAndCap) {
  TestServer server;
  auto api = api_for(server, "quor_session=abc");
  server.can("/api/r", {201, "created", "text/plain; charset=utf-8", {{"Set-Cookie", "z=1"}}});

  auto lower = api.raw("get", "/api/r", {}, "*/*", 100);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().text(), "보낼 수 없는 방식입니다: get");
  auto outside = api.raw("get", "/files", {}, "*/*", 100);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "보낼 수 없는 주소입니다");

  auto post = api.raw("POST", "/api/r", {}, "application/json", 100);
  ASSERT_TRUE(post) << post.error().text();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "created");
  EXPECT_EQ(post->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(post->set_cookies, std::vector<std::string>{"z=1"});
  auto sent = server.last();
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.has("Content-Type"));
  EXPECT_EQ(sent.header("Content-Length"), "0");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("Origin"), server.url());
  EXPECT_EQ(sent.header("Cookie"), "quor_session=abc");

  const RawBody data{.content_type = "application/octet-stream", .data = std::string("\x00\x01", 2)};
  for (const std::string method : {"PUT", "PATCH", "DELETE"}) {
    ASSERT_TRUE(api.raw(method, "/api/r", data, "*/*", 100)) << method;
    EXPECT_EQ(server.last().method, method);
    EXPECT_EQ(server.last().body, std::string("\x00\x01", 2)) << method;
    EXPECT_EQ(server.last().header("Content-Type"), "application/octet-stream") << method;
  }
  ASSERT_TRUE(api.raw("GET", "/api/r?x=1", data, "*/*", 100));
  EXPECT_EQ(server.last().path, "/api/r?x=1");
  EXPECT_EQ(server.last().body, "");
  EXPECT_FALSE(server.last().has("Content-Type"));

  server.can("/api/err", {404, R"({"error":"없음"})"});
  auto missing = api.raw("GET", "/api/err", {}, "*/*", 100);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto exact = api.raw("GET", "/api/r", {}, "*/*", 7);
  ASSERT_TRUE(exact);
  auto over = api.raw("GET", "/api/r", {}, "*/*", 6);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "응답이 너무 크거나 중간에 끊겼습니다");
}

// ---- failures of the transport ----

TEST(Transport, UnreachableServer) {
  int port = 0;
  {
    TestServer gone;  // a port that was just free, now closed again
    port = gone.port();
  }
  auto api = *Api::make("http://127.0.0.1:" + std::to_string(port), std::nullopt, kLong);
  auto wrapped = api.get("/api/me");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().context().back(),
            "서버(http://127.0.0.1:" + std::to_string(port) + ")에 연결하지 못했습니다");
  auto itself = api.send_get("/api/me");
  ASSERT_FALSE(itself);
  EXPECT_TRUE(itself.error().context().empty());
  EXPECT_FALSE(api.send_json("/api/x", json::object()));
  auto raw = api.raw("GET", "/api/x", {}, "*/*", 10);
  ASSERT_FALSE(raw);
  EXPECT_THAT(raw.error().text(), StartsWith("서버(http://127.0.0.1:"));
}

TEST(Transport, TimeOutOfAStalledAnswer) {
  TestServer server;
  auto reg = api_for(server).post("/api/runners", json{{"host", "h"}});
  ASSERT_TRUE(reg);
  // The poll is held far longer than the client's time-out.
  auto api = api_for(server, std::nullopt, std::chrono::milliseconds(300));
  auto poll = api.get("/api/runners/1/jobs?wait=25", {{"X-Quor-Runner-Key", "runner-key-1"}});
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().context().back(), "서버(" + server.url() + ")에 연결하지 못했습니다");
  EXPECT_FALSE(server.answered("/api/runners/1/jobs"));
}

template <class T>
std::string failure(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// A kept-alive connection that the server closes after reading a request, without a
// word of answer: the request may have been carried out, so only a GET goes out again
// (on a new connection); every other method fails and is left to the caller to retry.
TEST(Transport, DeadKeptAliveConnectionResendsOnlyGets) {
  struct Case {
    const char* method;
    std::function<std::string(const Api&)> call;  // the failure's text, empty when answered
  };
  const RawBody data{.content_type = "application/json", .data = std::string("{}")};
  const Case cases[] = {
      {"GET", [](const Api& a) { return failure(a.send_get("/api/t")); }},
      {"POST", [](const Api& a) { return failure(a.send_json("/api/t", json::object())); }},
      {"POST", [&](const Api& a) { return failure(a.raw("POST", "/api/t", data, "*/*", 100)); }},
      {"PUT", [&](const Api& a) { return failure(a.raw("PUT", "/api/t", data, "*/*", 100)); }},
      {"PATCH", [&](const Api& a) { return failure(a.raw("PATCH", "/api/t", data, "*/*", 100)); }},
      {"DELETE", [](const Api& a) { return failure(a.del("/api/t")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The first request of each connection is answered; a later one kills it.
    test::ClosingServer server([](const test::Heard& h) -> test::CloseAnswer {
      if (h.nth > 0 && h.target == "/api/t") return std::nullopt;
      return std::pair{200, std::string("{}")};
    });
    auto api = *Api::make(server.url(), std::nullopt, kLong);
    ASSERT_TRUE(api.send_get("/api/warm"));
    const bool repeatable = std::string_view(c.method) == "GET";
    auto failed = c.call(api);
    EXPECT_EQ(failed.empty(), repeatable) << failed;
    // Said in the user's words like every other failure.
    if (!repeatable) {
      EXPECT_NE(failed.find("서버가 답하지 않고 연결을 닫았습니다(이어 쓰던 연결이라 같은 요청을 다시 보내지 않았습니다)"),
                std::string::npos)
          << failed;
    }
    EXPECT_EQ(server.count(c.method, "/api/t"), repeatable ? 2U : 1U);
  }
}

// Requests that the server answers share one connection, whatever their method.
TEST(Transport, AnsweredRequestsKeepTheirConnection) {
  test::ClosingServer server([](const test::Heard&) -> test::CloseAnswer { return std::pair{200, std::string("{}")}; });
  auto api = *Api::make(server.url(), std::nullopt, kLong);
  ASSERT_TRUE(api.send_get("/api/a"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api.send_json("/api/b", json{{"n", i}}));
  ASSERT_TRUE(api.raw("PUT", "/api/c", RawBody{.content_type = "application/json", .data = "{}"}, "*/*", 100));
  ASSERT_TRUE(api.del("/api/d"));
  auto heard = server.heard();
  ASSERT_EQ(heard.size(), 6U);
  for (const auto& h : heard) EXPECT_EQ(h.conn, 0U) << h.method << " " << h.target;
}

TEST(Transport, SelfSignedCertificateIsRefused) {
  TempDir dir;
  auto cert = (dir.path / "cert.pem").string();
  auto key = (dir.path / "key.pem").string();
  auto cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key + " -out " + cert +
             " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  TestServer server(std::pair{cert, key});
  auto api = *Api::make("https://localhost:" + std::to_string(server.port()), std::nullopt, kLong);
  auto got = api.get("/api/me");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().context().back(),
            "서버(https://localhost:" + std::to_string(server.port()) + ")에 연결하지 못했습니다");
  EXPECT_TRUE(server.seen().empty());
}

TEST(Transport, UpperCaseHttpProxyAndNoProxy) {
  TestServer proxy;
  // A proxy is asked for the whole address.
  proxy.can("http://server.invalid/api/via", {200, R"({"via":"proxy"})"});
  {
    EnvVar http("HTTP_PROXY", proxy.url());
    EnvVar lower("http_proxy", std::nullopt);
    EnvVar all("ALL_PROXY", std::nullopt);
    EnvVar none("NO_PROXY", std::nullopt);
    EnvVar none2("no_proxy", std::nullopt);
    auto api = *Api::make("http://server.invalid", std::nullopt, kLong);
    auto got = api.get("/api/via");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body(), json({{"via", "proxy"}}));
    EXPECT_EQ(proxy.last().header("Host"), "server.invalid");
  }
  TestServer direct;
  direct.can("/api/direct", {200, R"({"via":"direct"})"});
  {
    EnvVar http("HTTP_PROXY", "http://127.0.0.1:1");
    EnvVar none("NO_PROXY", "127.0.0.1");
    auto got = api_for(direct).get("/api/direct");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body(), json({{"via", "direct"}}));
  }
}

// ---- shutdown ----

TEST(Shutdown, EndsALongPollAtOnce) {
  TestServer server;
  auto api = api_for(server);
  auto reg = std::move(*api.post("/api/runners", json{{"host", "h"}})).ok();
  ASSERT_TRUE(reg);
  const std::string id = std::to_string((*reg)["id"].get<int>());
  auto poll = std::async(std::launch::async, [&] {
    return api.get("/api/runners/" + id + "/jobs?wait=25", {{"X-Quor-Runner-Key", (*reg)["key"].get<std::string>()}});
  });
  server.wait_held("/api/runners/" + id + "/jobs");
  api.shutdown();
  auto got = poll.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().context().back(), "서버(" + server.url() + ")에 연결하지 못했습니다");
  // The server still holds the poll: the call ended through the shutdown alone.
  EXPECT_FALSE(server.answered("/api/runners/" + id + "/jobs"));
  // The pool is closed for good; a new client works.
  EXPECT_FALSE(api.get("/api/me"));
  EXPECT_TRUE(api_for(server).get("/api/me"));
}

TEST(Shutdown, EndsAStreamRead) {
  TestServer server;
  std::promise<void> go;
  auto gate = go.get_future().share();
  server.handle("/api/stream", [&server, gate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&server, gate](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        static constexpr std::string_view kFirst = "data: 1\n\n";
        sink.write(kFirst.data(), kFirst.size());
        return true;
      }
      gate.wait();
      static constexpr std::string_view kSecond = "data: 2\n\n";
      sink.write(kSecond.data(), kSecond.size());
      server.wait_released();
      return false;
    });
  });
  auto api = api_for(server, std::nullopt, std::chrono::milliseconds(200));
  auto stream = api.open_stream("/api/stream", "text/event-stream");
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(server.last().header("Accept"), "text/event-stream");
  EXPECT_EQ(server.last().header("Origin"), server.url());
  std::array<char, 64> buf{};
  auto first = stream->read(buf);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(std::string_view(buf.data(), *first), "data: 1\n\n");
  // Well past the client's 200 ms time-out, which does not apply to a stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  go.set_value();
  auto second = stream->read(buf);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(std::string_view(buf.data(), *second), "data: 2\n\n");
  // The next read blocks until another thread shuts the client down.
  auto next = std::async(std::launch::async, [&] { return stream->read(buf); });
  api.shutdown();
  EXPECT_FALSE(next.get());
  server.release();
}

// ---- downloads ----

TEST(Download, WritesThroughATemporaryName) {
  TestServer server;
  TempDir dir;
  auto dest = dir.path / "app.dmg";
  std::ofstream(dest) << "old";
  auto part = dir.path / (".app.dmg." + std::to_string(::getpid()) + ".part");
  auto next = dir.path / (".app.dmg." + std::to_string(::getpid()) + "-1.part");
  // A link at the first temporary name is not followed: the next name is used.
  auto victim = dir.path / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, part);
  std::atomic<bool> next_used = false;
  // The last piece waits until the client has made its temporary file.
  server.can_stream("/api/clients/app.dmg", 200000, [&] {
    next_used = quor_sys::testing::eventually([&] { return fs::exists(next); });
  });
  auto api = api_for(server, "quor_session=abc");
  auto got = api.download_to("/api/clients/app.dmg", dest, 200000);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(file_text(dest), std::string(200000, 'x'));
  EXPECT_TRUE(next_used);
  EXPECT_FALSE(fs::exists(next));
  EXPECT_EQ(file_text(victim), "keep");
  EXPECT_EQ(server.last().header("Cookie"), "quor_session=abc");
  EXPECT_EQ(server.last().header("Origin"), server.url());
}

TEST(Download, Failures) {
  TestServer server;
  TempDir dir;
  auto dest = dir.path / "app.dmg";
  std::ofstream(dest) << "old";
  auto api = api_for(server);
  const std::uint64_t mib = 1u << 20;

  server.can_stream("/api/clients/big.dmg", 11 * mib);
  auto big = api.download_to("/api/clients/big.dmg", dest, 10 * mib);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "파일이 너무 큽니다(10MB 까지)");

  server.can("/api/clients/none.dmg", {404, R"({"error":"없음"})"});
  auto missing = api.download_to("/api/clients/none.dmg", dest, 10 * mib);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "다운로드하지 못했습니다(응답 코드 404)");

  auto unwritable = api.download_to("/api/clients/big.dmg", dir.path / "no" / "such" / "x.dmg", 100 * mib);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().context().back(), "저장할 파일을 만들지 못했습니다");

  fs::create_directory(dir.path / "taken");
  server.can_stream("/api/clients/small.dmg", 10);
  auto onto_dir = api.download_to("/api/clients/small.dmg", dir.path / "taken", 100);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().context().back(), "저장한 파일의 이름을 바꾸지 못했습니다");

  EXPECT_EQ(file_text(dest), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"app.dmg", "taken"}));

  server.can_stream("/api/clients/exact.dmg", 10 * mib);
  ASSERT_TRUE(api.download_to("/api/clients/exact.dmg", dest, 10 * mib));
  EXPECT_EQ(fs::file_size(dest), 10 * mib);
}

// ---- the server's API as the system calls it ----

TEST(ServerApi, EndpointsTheSystemCalls) {
  TestServer server;
  auto api = api_for(server, "quor_session=abc");
  auto ok = [](Result<Resp> r) {
    EXPECT_TRUE(r);
    return r ? std::move(*r).ok() : Result<json>(std::unexpected(r.error()));
  };

  auto reg = ok(api.post("/api/runners", json{{"host", "mac"}}));
  ASSERT_TRUE(reg);
  const auto id = std::to_string((*reg)["id"].get<int>());
  const Headers key = {{"X-Quor-Runner-Key", (*reg)["key"].get<std::string>()}};
  server.queue_job(json{{"id", 1}, {"op", "read"}, {"path", "a.txt"}});
  auto jobs = ok(api.get("/api/runners/" + id + "/jobs?wait=25", key));
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)["jobs"][0]["op"], "read");
  EXPECT_TRUE(ok(api.post("/api/runners/" + id + "/results", json{{"id", 1}, {"reply", {{"kind", "done"}}}}, key)));
  EXPECT_EQ(server.results().at(0)["id"], 1);
  // A runner key the server does not know ends the login.
  auto unknown = ok(api.get("/api/runners/" + id + "/jobs?wait=0", {{"X-Quor-Runner-Key", "wrong"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "로그인이 필요합니다. `quor login <서버 주소>` 로 다시 로그인하십시오.");
  EXPECT_EQ(ok(api.post("/api/runners/" + id + "/mode", json{{"mode", "ask"}})), (json{{"mode", "ask"}}));
  EXPECT_TRUE(ok(api.post("/api/me/runner-session", json::object())));

  auto item = ok(api.post("/api/namespaces/7/knowledge", json{{"path", "a.md"}, {"content", "x"}}));
  ASSERT_TRUE(item);
  const std::string item_path = "/api/namespaces/7/knowledge/" + (*item)["id"].get<std::string>();
  auto stale =
      api.raw("PUT", item_path, {.content_type = "application/json", .data = R"({"revision":0})"}, "*/*", 1024);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  auto stale_resp = Resp(stale->status, json::parse(stale->body));
  EXPECT_EQ(std::move(stale_resp).ok().error().text(), "다른 곳에서 바뀌었습니다");
  EXPECT_TRUE(
      api.raw("PUT", item_path, {.content_type = "application/json", .data = R"({"revision":1})"}, "*/*", 1024));
  EXPECT_EQ(ok(api.get("/api/namespaces/7/knowledge"))->at("items").size(), 1u);
  EXPECT_TRUE(ok(api.del(item_path)));
  auto gone = ok(api.get(item_path));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "없는 항목입니다");

  EXPECT_TRUE(ok(api.get("/api/projects?scope=member")));
  EXPECT_TRUE(ok(api.get("/api/projects/7/repo-creds")));
  EXPECT_TRUE(ok(api.post("/api/projects/7/repo-creds", json{{"username", "kim"}})));
  auto latest = ok(api.get("/api/clients/latest?file=dmg&current=0.9.8"));
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["version"], "0.9.9");
  EXPECT_TRUE(ok(api.get("/api/clients/latest?runners=1")));
  TempDir dir;
  ASSERT_TRUE(api.download_to("/api/clients/quor-desktop-0.9.9.dmg", dir.path / "q.dmg", 100));
  EXPECT_EQ(file_text(dir.path / "q.dmg"), "image");
  EXPECT_TRUE(ok(api.post("/api/login", json{{"id", "kim"}})));
  EXPECT_EQ(ok(api.get("/api/me"))->at("device"), nullptr);
  EXPECT_EQ(api.del("/api/runners/" + id)->status, 204);
  EXPECT_EQ(api.post("/api/runners/" + id + "/results", json::object(), key)->status, 401);
}

// ---- quick logout ----

TEST(Logout, QuickLogoutSendsAndForgets) {
  TestServer server;
  api_for(server, "quor_session=abc").logout_quick();
  auto sent = server.last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/logout");
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.header("Cookie"), "quor_session=abc");

  int port = 0;
  {
    TestServer gone;
    port = gone.port();
  }
  Api::make("http://127.0.0.1:" + std::to_string(port), std::nullopt, kLong)->logout_quick();
}

}  // namespace
}  // namespace quor_runner::client
