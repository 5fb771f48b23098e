#include "quor_browser/proxy.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "quor_browser/test_net.hpp"
#include "quor_browser/test_server.hpp"

namespace {

using namespace quor_browser;
using quor_test::Answer;
using quor_test::Server;

std::string loop(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string read_all(const proxy::Tcp& tcp) {
  std::string out;
  char buf[256];
  long n;
  while ((n = ::recv(tcp.fd(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ProxyTunnel, ConnectLineAndPositionAfterTheAnswer) {
  Server fake([](const std::string&) { return Answer{"HTTP/1.0 200 Tunnel is up\r\nX: y\r\n\r\nORIGIN"}; });
  auto tcp = proxy::tunnel(loop(fake.port()), "::1", 8443);
  ASSERT_TRUE(tcp) << tcp.error().message();
  EXPECT_EQ(read_all(*tcp), "ORIGIN");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0], "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
  // A proxy written as a URL works too.
  auto again = proxy::tunnel("http://" + loop(fake.port()), "example.org", 443);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(fake.requests()[1], "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
}

TEST(ProxyTunnel, Refusals) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "프록시가 example.org:443 연결을 거절했다(HTTP 407)"},
      {"HTTP/1.1\r\n\r\n", "프록시가 example.org:443 연결을 거절했다(HTTP )"},
      {"", "프록시가 답하지 않았다"},
      {"HTTP/1.1 200 OK\r\n" + std::string(9000, 'x'), "프록시가 답하지 않았다"},
  };
  for (const auto& c : cases) {
    Server fake([&](const std::string&) { return Answer{c.answer}; });
    auto tcp = proxy::tunnel(loop(fake.port()), "example.org", 443);
    ASSERT_FALSE(tcp);
    EXPECT_EQ(tcp.error().message(), c.want);
  }
  EXPECT_EQ(proxy::tunnel("h:", "example.org", 443).error().message(), "프록시 주소 모양이 이상하다");
  // A proxy port that refuses at once is told apart from one that never answers.
  auto closed = quor_test::free_port();
  EXPECT_EQ(proxy::tunnel(loop(closed), "example.org", 443).error().message(),
            "프록시 127.0.0.1:" + std::to_string(closed) + " 가 연결을 거절했다");
  auto nowhere = [](const std::string&, std::uint16_t, host::Deadline) { return std::vector<host::SocketAddr>{}; };
  EXPECT_EQ(proxy::tunnel("proxy.example:3128", "example.org", 443, host::kNoDeadline, nowhere).error().message(),
            "프록시 proxy.example 를 찾지 못했다(DNS)");
}

// The rules are applied before any connection: neither the target nor the proxy sees
// a single connection for a refused host.
TEST(WebOpen, RefusedBeforeConnecting) {
  Server target([](const std::string&) { return Answer{"x"}; });
  host::WebRules open;
  auto direct = proxy::web_open(open, "127.0.0.1", target.port(), std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message().find("사내망"), std::string::npos);
  auto proxied = proxy::web_open(open, "localhost", target.port(), loop(target.port()));
  ASSERT_FALSE(proxied);
  EXPECT_NE(proxied.error().message().find("사내망"), std::string::npos);
  // A name that resolves to one public and one private address is refused as a whole,
  // and the public one is never tried.
  auto mixed = [](const std::string&, std::uint16_t port, host::Deadline) {
    return std::vector<host::SocketAddr>{{*host::IpAddr::parse("93.184.216.34"), port},
                                         {*host::IpAddr::parse("127.0.0.1"), port}};
  };
  EXPECT_FALSE(proxy::web_open(open, "mixed.example", target.port(), std::nullopt, host::kNoDeadline, mixed));
  EXPECT_EQ(target.connections(), 0u);
}

// Intranet names are refused by name, before the resolver is asked: whatever a dotless
// or .internal name resolves to, it is not opened. A listed name is resolved as usual.
TEST(WebOpen, IntranetNamesAreRefusedBeforeResolving) {
  int asked = 0;
  auto resolver = [&](const std::string&, std::uint16_t, host::Deadline) {
    ++asked;
    return std::vector<host::SocketAddr>{};  // nothing: no address is ever connected to here
  };
  host::WebRules open;
  for (std::string name : {"intranet", "localhost", "db.localhost", "wiki.internal", "printer.local"}) {
    auto got = proxy::web_open(open, name, 80, std::nullopt, host::kNoDeadline, resolver);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(),
              name + " 는 사내망·이 컴퓨터 주소라 열지 않는다. 관리자가 정책 web.hosts 에 적은 주소만 연다");
  }
  EXPECT_EQ(asked, 0);
  host::WebRules listed{.hosts = {"intranet"}};
  EXPECT_EQ(proxy::web_open(listed, "intranet", 80, std::nullopt, host::kNoDeadline, resolver).error().message(),
            "intranet 를 찾지 못했다(DNS)");
  EXPECT_EQ(asked, 1);
}

TEST(WebOpen, ListedLoopbackConnectsAndAClosedPortRefuses) {
  Server target([](const std::string&) { return Answer{"hello"}; });
  host::WebRules rules{.hosts = {loop(target.port())}};
  auto tcp = proxy::web_open(rules, "127.0.0.1", target.port(), "   ");  // a blank proxy is no proxy
  ASSERT_TRUE(tcp) << tcp.error().message();
  ::send(tcp->fd(), "\r\n\r\n", 4, MSG_NOSIGNAL);
  EXPECT_EQ(read_all(*tcp), "hello");
  auto closed = quor_test::free_port();
  host::WebRules to_closed{.hosts = {loop(closed)}};
  EXPECT_EQ(proxy::web_open(to_closed, "127.0.0.1", closed, std::nullopt).error().message(),
            loop(closed) + " 가 연결을 거절했다");
  // An address that never answers is given up at the deadline, and so said.
  quor_test::BlackHole hole;
  host::WebRules to_hole{.hosts = {loop(hole.port())}};
  auto deadline = host::Clock::now() + std::chrono::seconds(1);
  EXPECT_EQ(proxy::web_open(to_hole, "127.0.0.1", hole.port(), std::nullopt, deadline).error().message(),
            loop(hole.port()) + " 에 연결하지 못했다(시간 초과)");
}

// Through a proxy the name is still resolved here, and a name with any address of this
// computer or the local network is refused before the proxy hears of it: the proxy
// would otherwise connect to the loopback or network of the machine it runs on. A name
// unknown here is left to the proxy, which may be the only one that can resolve it.
TEST(WebOpen, ProxiedNameIsJudgedByItsAddressesHere) {
  Server proxy([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\n\r\n"}; });
  quor_test::NameServer dns({{"evil-lo.example", {"127.0.0.1"}},
                             {"evil-v6.example", {"::1"}},
                             {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
                             {"public.example", {"93.184.216.34"}},
                             {"corp.example", {"10.1.2.3"}}});
  auto resolve = host::dns_resolver({dns.addr()});
  auto deadline = host::Clock::now() + std::chrono::seconds(30);
  host::WebRules open;
  for (std::string name : {"evil-lo.example", "evil-v6.example", "mixed.example"}) {
    auto got = proxy::web_open(open, name, 443, loop(proxy.port()), deadline, resolve);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(),
              name + " 는 사내망·이 컴퓨터 주소라 열지 않는다. 관리자가 정책 web.hosts 에 적은 주소만 연다");
  }
  EXPECT_EQ(proxy.connections(), 0u);

  host::WebRules corp{.hosts = {"corp.example"}};
  for (auto [rules, name] : {std::pair{open, "public.example"}, {open, "unknown.example"}, {corp, "corp.example"}}) {
    auto got = proxy::web_open(rules, name, 443, loop(proxy.port()), deadline, resolve);
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error().message());
  }
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("CONNECT public.example:443 "));
  EXPECT_TRUE(seen[1].starts_with("CONNECT unknown.example:443 "));
  EXPECT_TRUE(seen[2].starts_with("CONNECT corp.example:443 "));
}

}  // namespace
