#include "quor_web/http.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "quor_browser/test_net.hpp"
#include "quor_browser/test_server.hpp"
#include "quor_web/roots.hpp"
#include "quor_web/test_tls.hpp"

namespace {

using namespace quor_web::http;
using quor_test::Answer;
using quor_test::Server;

std::string loop(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The runner's connector with loopback allowed for the test server, and, when given,
// a private root added to the built-in ones.
struct TestDirect : Direct {
  std::shared_ptr<const TlsConfig> config;
  TestDirect(std::vector<std::string> hosts, std::shared_ptr<const TlsConfig> c = nullptr)
      : Direct(quor_browser::host::WebRules{.hosts = std::move(hosts)}, {}, std::nullopt), config(std::move(c)) {}
  std::shared_ptr<const TlsConfig> tls() const override { return config ? config : TlsConfig::shared(); }
};

Request get(std::string url, std::uint64_t limit = 1 << 20, int seconds = 10) {
  return Request{.method = "GET",
                 .url = std::move(url),
                 .deadline = Clock::now() + std::chrono::seconds(seconds),
                 .limit = limit,
                 .timeout_s = static_cast<std::uint64_t>(seconds)};
}

// One exchange with a server that answers `raw`.
quor_remote::Result<Response> exchange(const std::string& raw, Request req = get(""), std::string path = "/") {
  Server server([&](const std::string&) { return Answer{raw}; });
  if (req.url.empty()) req.url = "http://" + loop(server.port()) + path;
  return send(TestDirect({loop(server.port())}), req);
}

std::string msg(const quor_remote::Result<Response>& r) { return r ? std::string("(ok)") : r.error().message(); }

TEST(HttpRequest, HeadOnTheWire) {
  Server server([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
  TestDirect conn({loop(server.port())});
  auto req = get("http://" + loop(server.port()) + "?x=1#frag");
  req.headers = {{"User-Agent", "t"}, {"Accept", "*/*"}};
  ASSERT_TRUE(send(conn, req));
  req.url = "HTTP://" + loop(server.port()) + "/a/b?c";
  req.method = "POST";
  req.body = "abc";
  req.headers.clear();
  ASSERT_TRUE(send(conn, req));
  auto heads = server.requests();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0], "GET /?x=1 HTTP/1.1\r\nHost: " + loop(server.port()) +
                          "\r\nUser-Agent: t\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n\r\n") + 4),
            "POST /a/b?c HTTP/1.1\r\nHost: " + loop(server.port()) +
                "\r\nContent-Length: 3\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST(HttpResponse, Framing) {
  struct Case {
    std::string name, raw;
    std::uint64_t limit;
    std::string body_or_error;
    bool ok;
  };
  const std::string z26(26, 'z');
  const std::vector<Case> cases = {
      {"chunked with extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n1a;ext=1\r\n" + z26 +
                                     "\r\n3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", 1000, z26 + "abc", true},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 1000,
       "chunked 본문 모양이 이상하다", false},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", 1000,
       "chunked 본문 모양이 이상하다", false},
      {"chunk size near 2^64", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nfffffffffffffffe\r\n",
       1000, "Response too large (exceeds 1000 byte limit)", false},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello and more", 1000, "hello", true},
      {"unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nall of it", 1000, "all of it", true},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", 1000,
       "응답을 읽지 못했다: failed to fill whole buffer", false},
      {"interim then final", "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       1000, "ok", true},
      {"204 with length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 1000, "", true},
      {"304 with length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", 1000, "", true},
      {"not HTTP", "FOO 200 OK\r\n\r\n", 1000, "HTTP 응답이 아니다", false},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", 1000, "HTTP 응답이 아니다", false},
      {"code too big", "HTTP/1.1 65536 OK\r\n\r\n", 1000, "HTTP 응답이 아니다", false},
      // Limits: exactly the limit passes, one byte more fails, for every framing.
      {"length at limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 10, "0123456789", true},
      {"length over limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789x", 10,
       "Response too large (exceeds 10 byte limit)", false},
      {"chunks at limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 10,
       "0123456789", true},
      {"chunks over limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n6\r\n56789x\r\n0\r\n\r\n",
       10, "Response too large (exceeds 10 byte limit)", false},
      {"to the end at limit", "HTTP/1.1 200 OK\r\n\r\n0123456789", 10, "0123456789", true},
      {"to the end over limit", "HTTP/1.1 200 OK\r\n\r\n0123456789x", 10, "Response too large (exceeds 10 byte limit)",
       false},
  };
  for (const auto& c : cases) {
    auto got = exchange(c.raw, get("", c.limit));
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->body, c.body_or_error) << c.name;
    } else {
      EXPECT_EQ(msg(got), c.body_or_error) << c.name;
    }
  }
}

TEST(HttpResponse, HeadFieldsAndTheirLimits) {
  auto got = exchange("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.0 200 OK\r\nLOCATION: /first\r\nno colon here\r\n"
                      "Location: /second\r\n  Spaced  :  value  \r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->header("location"), "/first");
  EXPECT_EQ(got->header("SPACED"), "value");
  EXPECT_EQ(got->header("x-early"), std::nullopt);
  EXPECT_EQ(got->headers.size(), 4u);

  auto fields = [](int n) {
    std::string raw = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n; ++i) raw += "F" + std::to_string(i) + ": v\r\n";
    return raw + "Content-Length: 0\r\n\r\n";
  };
  EXPECT_TRUE(exchange(fields(300)));  // 301 with Content-Length
  EXPECT_EQ(msg(exchange(fields(301))), "응답 머리가 너무 크다");
  EXPECT_EQ(msg(exchange("HTTP/1.1 200 OK\r\nBig: " + std::string(70000, 'a') + "\r\n\r\n")), "응답 머리가 너무 크다");
}

// Header bytes are Latin-1: a line that is not UTF-8 is read so, in the status line,
// a field or a chunk-size line, and the head is measured in the bytes received. A line
// of UTF-8 stays UTF-8.
TEST(HttpResponse, Latin1HeaderBytes) {
  auto got = exchange("HTTP/1.1 200 Gr\xfc\xdf Gott\r\nX-Name: caf\xe9\r\nLocation: /caf\xc3\xa9\r\n"
                      "Big: " + std::string(65000, '\xe9') + "\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3;name=\xe9\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->header("x-name"), "café");
  EXPECT_EQ(got->header("location"), "/café");
  EXPECT_EQ(got->header("big")->size(), 130000u);
  EXPECT_EQ(got->body, "abc");
}

// A line without end is cut at 64 KiB instead of filling memory, with the message of
// the rule the line belongs to: status, field, chunk-size and chunk-end lines. The
// server stays silent after the bytes, so only the bound can end the read.
TEST(HttpResponse, EndlessLinesAreBounded) {
  const std::string endless(200000, 'a');
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 " + endless, "HTTP 응답이 아니다"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 " + endless, "HTTP 응답이 아니다"},
      {"HTTP/1.1 200 OK\r\nX: " + endless, "응답 머리가 너무 크다"},
      {chunked + "1" + endless, "chunked 본문 모양이 이상하다"},
      {chunked + "1\r\nz" + endless, "chunked 본문 모양이 이상하다"},
  };
  for (const auto& [raw, message] : cases) {
    Server server([&](const std::string&) { return Answer{raw, true}; });
    auto got = send(TestDirect({loop(server.port())}), get("http://" + loop(server.port()) + "/"));
    EXPECT_EQ(msg(got), message) << raw.substr(0, 60);
  }
}

TEST(HttpResponse, HeadRequestEndsAfterTheHead) {
  Server server([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true}; });
  auto req = get("http://" + loop(server.port()) + "/");
  req.method = "HEAD";
  auto got = send(TestDirect({loop(server.port())}), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "");
}

TEST(HttpResponse, ClosedAndSilentServers) {
  Server closing([](const std::string&) { return Answer{}; });
  EXPECT_EQ(msg(send(TestDirect({loop(closing.port())}), get("http://" + loop(closing.port()) + "/"))),
            loop(closing.port()) + " 가 답 없이 연결을 끊었다");
  // Silence until the deadline; the budget in the message is the caller's.
  Server silent([](const std::string&) { return Answer{"", true}; });
  auto req = get("http://" + loop(silent.port()) + "/", 100, 1);
  req.timeout_s = 7;
  EXPECT_EQ(msg(send(TestDirect({loop(silent.port())}), req)), "7초 안에 답이 없었다");
  Server half([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}; });
  EXPECT_EQ(msg(send(TestDirect({loop(half.port())}), get("http://" + loop(half.port()) + "/", 100, 1))),
            "1초 안에 답이 없었다");
}

// A hostile server: after the request head it writes `first`, then `piece` again and
// again without a pause, until the client goes away or 30 s have passed.
class Flood {
 public:
  Flood(std::string first, std::string piece) : first_(std::move(first)), piece_(std::move(piece)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  std::uint16_t port() const { return listener_.port(); }

 private:
  void run() {
    int fd = listener_.accept(stop_);
    if (fd < 0) return;
    quor_test::Session s(fd);
    const auto end = Clock::now() + std::chrono::seconds(30);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stop_ && Clock::now() < end) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      long n = s.read(buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // The writes block while the client is busy and fail once it has closed the connection.
    if (!s.write(first_.data(), first_.size())) return;
    while (!stop_ && Clock::now() < end && s.write(piece_.data(), piece_.size())) {
    }
  }

  // A loopback listening socket.
  struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Listener() {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::abort();
    }
    ~Listener() { ::close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      return ntohs(a.sin_port);
    }
    int accept(const std::atomic<bool>& stop) const {
      while (!stop) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 20) > 0) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      }
      return -1;
    }
  };

  std::string first_, piece_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Size-1 chunks, each behind a chunk line padded with a 60 KB extension.
std::string extended_chunks() {
  std::string out;
  for (int i = 0; i < 16; ++i) out += "1;" + std::string(60000, 'e') + "\r\nz\r\n";
  return out;
}

// A server that never stops sending holds the exchange no longer than its deadline:
// neither endless interim answers nor endless chunk lines padded with extensions, each
// of which is a read that succeeds.
TEST(HttpResponse, DeadlineHoldsWhileTheServerKeepsSending) {
  using namespace std::chrono_literals;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "HTTP/1.1 100 Continue\r\n\r\n", "응답 머리가 너무 크다"},
      {kChunked, extended_chunks(), "1초 안에 답이 없었다"},
  };
  for (const auto& [first, piece, message] : cases) {
    Flood server(first, piece);
    auto start = Clock::now();
    auto got = send(TestDirect({loop(server.port())}), get("http://" + loop(server.port()) + "/", 1 << 20, 1));
    auto took = Clock::now() - start;
    EXPECT_EQ(msg(got), message) << piece.substr(0, 30);
    // A one-second budget; the margin is for a busy machine, the server goes on for 30 s.
    EXPECT_LT(took, 10s) << piece.substr(0, 30);
  }
}

TEST(HttpConnect, RulesApplyBeforeAnyConnection) {
  Server server([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\n\r\n"}; });
  Direct open;  // no host list: loopback is an intranet address
  auto got = send(open, get("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
  EXPECT_EQ(msg(got), "127.0.0.1 는 사내망·이 컴퓨터 주소라 열지 않는다. 관리자가 정책 web.hosts 에 적은 주소만 연다");
  EXPECT_EQ(msg(send(open, get("ftp://x/"))), "URL must use http:// or https://");
  EXPECT_EQ(msg(send(open, get("no scheme"))), "URL must use http:// or https://");
  EXPECT_EQ(server.connections(), 0u);
}

// Through a plain HTTP proxy the request line carries the whole URL; the test server
// plays the proxy, so nothing leaves this computer.
TEST(HttpConnect, PlainProxyGetsTheAbsoluteUrl) {
  Server proxy([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}; });
  Direct conn({}, {}, loop(proxy.port()), quor_test::documentation_resolver());
  auto got = send(conn, get("http://Example.ORG/a?b#frag"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "ok");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://Example.ORG/a?b HTTP/1.1\r\nHost: example.org\r\n"));
  // The name test still guards the target.
  EXPECT_EQ(msg(send(conn, get("http://10.0.0.1/"))),
            "10.0.0.1 는 사내망·이 컴퓨터 주소라 열지 않는다. 관리자가 정책 web.hosts 에 적은 주소만 연다");
  Direct bad({}, {}, "h:");
  EXPECT_EQ(msg(send(bad, get("http://example.org/"))), "프록시 주소 모양이 이상하다");
  // The absolute URL is written as given, so white space around it is refused too.
  for (std::string url : {"http://example.org/a\r\n", " http://example.org/", "http://example.org/a b"})
    EXPECT_EQ(msg(send(conn, get(url))), "주소 모양이 올바르지 않다") << url;
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpConnect, ProxyFromTheEnvironment) {
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const char* n : {"P1", "P2", "NO_PROXY", "no_proxy"}) set(n, nullptr);
  std::array<std::string_view, 2> names = {"P1", "P2"};
  set("P1", "   ");
  set("P2", " http://proxy:8080 ");
  set("NO_PROXY", " .Example.ORG , ,x,..y");
  auto d = Direct::from_env({}, names);
  EXPECT_EQ(d.proxy, "http://proxy:8080");
  EXPECT_EQ(d.no_proxy, (std::vector<std::string>{"example.org", "x", "y"}));
  set("NO_PROXY", "  ");
  set("no_proxy", "*");
  EXPECT_EQ(Direct::from_env({}, names).no_proxy, std::vector<std::string>{"*"});
  set("P2", nullptr);
  EXPECT_EQ(Direct::from_env({}, names).proxy, std::nullopt);
  for (const char* n : {"P1", "P2", "NO_PROXY", "no_proxy"}) set(n, nullptr);
}

TEST(HttpConnect, NoProxySuffixes) {
  Server proxy([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\np"}; });
  Server origin([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\no"}; });
  Direct conn(quor_browser::host::WebRules{.hosts = {loop(origin.port()), "badexample.org"}}, {"127.0.0.1", "example.org"},
              loop(proxy.port()), quor_test::documentation_resolver());
  EXPECT_EQ(send(conn, get("http://" + loop(origin.port()) + "/"))->body, "o");
  EXPECT_EQ(send(conn, get("http://badexample.org/"))->body, "p");
  Direct all(quor_browser::host::WebRules{.hosts = {loop(origin.port())}}, {"*"}, loop(proxy.port()));
  EXPECT_EQ(send(all, get("http://" + loop(origin.port()) + "/"))->body, "o");
  EXPECT_EQ(proxy.connections(), 1u);
}

// ---- TLS ----

TEST(Tls, BuiltInRootsAreCompiledIn) {
  EXPECT_GE(quor_web::roots::kCount, 100u);
  EXPECT_NE(quor_web::roots::kPem.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  EXPECT_TRUE(TlsConfig::shared());
  EXPECT_FALSE(TlsConfig::with_roots("not a certificate"));
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new quor_test::Pki(); }
  static void TearDownTestSuite() { delete pki; }
  static std::shared_ptr<const TlsConfig> trusting_ca() {
    auto c = TlsConfig::with_roots(quor_test::read_text(pki->ca_crt));
    if (!c) std::abort();
    return *c;
  }
  static inline quor_test::Pki* pki = nullptr;
};

// openssl s_server serving a file over TLS with a certificate of the test CA.
struct SServer {
  quor_test::TempDir www;
  std::uint16_t port = quor_test::free_port();
  std::unique_ptr<quor_test::Child> child;
  SServer(const std::filesystem::path& crt, const std::filesystem::path& key) {
    std::ofstream(www.path() / "page.txt") << "served over TLS";
    child = std::make_unique<quor_test::Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", loop(port), "-cert", crt.string(), "-key",
                                 key.string(), "-WWW", "-quiet"},
        www.path() / "s_server.log", www.path());
    if (!quor_test::wait_listening(port)) std::abort();
  }
};

TEST_F(TlsTest, OpensslServerWithTheTestCa) {
  SServer s(pki->server_crt, pki->server_key);
  TestDirect trusting({loop(s.port), "localhost:" + std::to_string(s.port)}, trusting_ca());
  auto got = send(trusting, get("https://" + loop(s.port) + "/page.txt"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "served over TLS");

  // The certificate names 127.0.0.1 only.
  auto wrong = send(trusting, get("https://localhost:" + std::to_string(s.port) + "/page.txt"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("localhost 의 인증서를 믿을 수 없다: ")) << wrong.error().message();

  // The built-in roots alone do not cover the test CA.
  auto unknown = send(TestDirect({loop(s.port)}), get("https://" + loop(s.port) + "/page.txt"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("127.0.0.1 의 인증서를 믿을 수 없다: ")) << unknown.error().message();
}

TEST_F(TlsTest, CertificateOfAnUnknownCa) {
  SServer s(pki->stranger_crt, pki->stranger_key);
  auto got = send(TestDirect({loop(s.port)}, trusting_ca()), get("https://" + loop(s.port) + "/page.txt"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("127.0.0.1 의 인증서를 믿을 수 없다: ")) << got.error().message();
}

TEST_F(TlsTest, PeerClosingWithoutCloseNotifyEndsAnUnframedBody) {
  quor_test::ServerCtx ctx(pki->server_crt, pki->server_key);
  for (bool notify : {false, true}) {
    Server server([&](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\n\r\nunframed body", false, notify}; },
                  ctx.sessions());
    auto got = send(TestDirect({loop(server.port())}, trusting_ca()), get("https://" + loop(server.port()) + "/"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "unframed body");
  }
}

// ---- tinyproxy as a real CONNECT proxy ----

struct Tinyproxy {
  quor_test::TempDir dir;
  std::uint16_t port = quor_test::free_port();
  std::unique_ptr<quor_test::Child> child;
  explicit Tinyproxy(bool auth) {
    std::ofstream(dir.path() / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \""
                                                << (dir.path() / "tinyproxy.log").string()
                                                << "\"\nLogLevel Info\nMaxClients 8\nAllow 127.0.0.1\n"
                                                << (auth ? "BasicAuth user secret\n" : "");
    child = std::make_unique<quor_test::Child>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()},
        dir.path() / "out.log");
    if (!quor_test::wait_listening(port)) std::abort();
  }
  std::string log() const { return quor_test::read_text(dir.path() / "tinyproxy.log"); }
};

TEST_F(TlsTest, TinyproxyTunnelAuthAndBypass) {
  quor_test::ServerCtx ctx(pki->server_crt, pki->server_key);
  Server origin([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin", false, true}; },
                ctx.sessions());
  const std::string url = "https://" + loop(origin.port()) + "/x";
  auto through = [&](std::uint16_t proxy_port, std::vector<std::string> no_proxy) {
    TestDirect d({loop(origin.port())}, trusting_ca());
    d.proxy = loop(proxy_port);
    d.no_proxy = std::move(no_proxy);
    return send(d, get(url));
  };

  Tinyproxy open(false);
  auto got = through(open.port, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "origin");
  EXPECT_NE(open.log().find("CONNECT"), std::string::npos);

  // Bypass: the proxy never hears of the request.
  auto before = open.log();
  auto direct = through(open.port, {"127.0.0.1"});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(open.log().find("CONNECT", before.size()), std::string::npos);

  Tinyproxy locked(true);
  EXPECT_EQ(msg(through(locked.port, {})), "프록시가 " + loop(origin.port()) + " 연결을 거절했다(HTTP 407)");
  EXPECT_EQ(origin.connections(), 2u);
}

}  // namespace
