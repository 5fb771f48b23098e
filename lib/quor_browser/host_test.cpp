#include "quor_browser/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quor_browser/test_net.hpp"

namespace {

using namespace quor_browser::host;

constexpr std::string_view kIntranet = " 는 사내망·이 컴퓨터 주소라 열지 않는다. 관리자가 정책 web.hosts 에 적은 주소만 연다";

TEST(HostPattern, Grammar) {
  struct Case {
    std::string pattern;
    std::string host;
    std::uint16_t port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"example.org", "example.org", 443, true},
      {"  Example.ORG ", "example.org", 80, true},
      {"example.org", "www.example.org", 443, false},
      {"*.example.org", "example.org", 443, true},
      {"*.example.org", "a.b.example.org", 443, true},
      {"*.example.org", "badexample.org", 443, false},
      {"api.example.org:8443", "api.example.org", 8443, true},
      {"api.example.org:8443", "api.example.org", 443, false},
      {"h:+8", "h", 8, true},
      {"h:", "h:", 80, true},           // no port after ":": the whole text is the host part
      {"h:99999", "h:99999", 80, true},  // not a port either
      {"::1", "::1", 80, true},          // an IPv6 address carries no port condition
      {"", "", 80, false},
      {"   ", "", 80, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.host, c.port), c.want) << c.pattern << " " << c.host;
  EXPECT_FALSE(allowed({}, "a.org", 443));
}

TEST(HostRules, Listing) {
  WebRules none;
  EXPECT_EQ(none.listed("example.org", 443), Listing::Open);
  WebRules star{.hosts = {" * "}};
  EXPECT_EQ(star.listed("example.org", 443), Listing::Open);
  WebRules exact{.hosts = {"example.org"}};
  EXPECT_EQ(exact.listed("www.example.org", 443), Listing::Refused);
  WebRules wild{.hosts = {"*.example.org"}};
  EXPECT_EQ(wild.listed("example.org", 443), Listing::Listed);
  EXPECT_EQ(wild.listed("www.example.org", 443), Listing::Listed);
  WebRules port{.hosts = {"api.example.org:8443"}};
  EXPECT_EQ(port.listed("api.example.org", 8443), Listing::Listed);
  EXPECT_EQ(port.listed("api.example.org", 443), Listing::Refused);
  // extra opens a host under a restricting list, and lists it only when told to.
  WebRules extra{.hosts = {"a.org"}, .extra = {"b.org"}};
  EXPECT_EQ(extra.listed("b.org", 443), Listing::Open);
  extra.extra_listed = true;
  EXPECT_EQ(extra.listed("b.org", 443), Listing::Listed);
  EXPECT_EQ(extra.listed("c.org", 443), Listing::Refused);
  EXPECT_EQ(exact.check_name("www.example.org", 443).error().message(), "www.example.org:443 는 허용한 주소가 아니다");
}

// Every spelling of an intranet or this-computer address is refused by the name test,
// which is all that guards a proxied connection or a redirect target.
TEST(HostRules, IntranetNamesAndAddresses) {
  WebRules open;
  for (std::string host : {"127.0.0.1", "localhost", "[::1]", "::1", "[::ffff:127.0.0.1]", "::ffff:192.168.1.1",
                           "64:ff9b::808:808", "169.254.169.254", "10.0.0.1", "10.0.0.5", "100.64.0.1", "0.0.0.0",
                           "[fd00::1]", "fe80::1", "2130706433", "127.1", "0x7f.0.0.1", "0177.0.0.1", "10.1",
                           "printer.local", "intranet", "a.localhost", "db.internal", "255.255.255.255",
                           "[::127.0.0.1]", "[::7f00:1]", "[::ffff:0:127.0.0.1]", "[2002:7f00:1::]",
                           "[2001::80ff:fffe]"}) {
    auto got = open.check_name(host, 80);
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error().message(), host + std::string(kIntranet));
  }
  for (std::string host : {"example.org", "8.8.8.8", "2606:4700::1111", "1.2.3.4.5"})
    EXPECT_TRUE(open.check_name(host, 80)) << host;
  WebRules listed{.hosts = {"intranet"}};
  EXPECT_TRUE(listed.check_name("intranet", 80));
}

TEST(HostRules, AddressClasses) {
  struct Case {
    std::string ip;
    bool special, priv;
  };
  const std::vector<Case> cases = {
      {"0.1.2.3", true, false},       {"127.0.0.1", true, true},     {"169.254.1.1", true, true},
      {"224.0.0.1", true, false},     {"239.1.1.1", true, false},    {"255.255.255.255", true, true},
      {"10.1.2.3", false, true},      {"172.16.0.1", false, true},   {"172.32.0.1", false, false},
      {"192.168.0.1", false, true},   {"192.0.0.8", false, true},    {"198.19.0.1", false, true},
      {"100.127.0.1", false, true},   {"100.128.0.1", false, false}, {"240.0.0.1", false, true},
      {"8.8.8.8", false, false},      {"::", true, false},           {"::1", true, true},
      {"ff02::1", true, false},       {"fe80::1", true, true},       {"fc00::1", false, true},
      {"fec0::1", false, true},       {"64:ff9b::1", false, true},   {"::ffff:10.0.0.1", false, true},
      {"::ffff:127.0.0.1", true, true}, {"2001:db8::1", false, false},
      // IPv6 forms that deliver to the IPv4 address they carry are judged by it as well.
      {"::127.0.0.1", true, true},           {"::7f00:1", true, true},
      {"::10.0.0.1", false, true},           {"::8.8.8.8", false, false},
      {"::ffff:0:127.0.0.1", true, true},    {"::ffff:0:192.168.0.1", false, true},
      {"::ffff:0:8.8.8.8", false, false},    {"2002:7f00:1::", true, true},
      {"2002:a9fe:a9fe::1", true, true},     {"2002:c0a8:1::", false, true},
      {"2002:808:808::1", false, false},     {"2001::80ff:fffe", true, true},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", false, true},  // client 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false, false},  // client 8.8.8.8
      {"2001:1::80ff:fffe", false, false},   // not Teredo: the next /32
  };
  for (const auto& c : cases) {
    auto ip = IpAddr::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(special_ip(*ip), c.special) << c.ip;
    EXPECT_EQ(private_ip(*ip), c.priv) << c.ip;
  }
  EXPECT_FALSE(IpAddr::parse("127.1"));
  EXPECT_FALSE(IpAddr::parse("01.2.3.4"));
}

// The resolver stands in for DNS, so no name here is ever looked up for real.
Resolver fixed(std::vector<std::string> ips) {
  return [ips](const std::string&, std::uint16_t port, Deadline) {
    std::vector<SocketAddr> out;
    for (const auto& ip : ips) out.push_back({*IpAddr::parse(ip), port});
    return out;
  };
}

TEST(HostRules, CheckResolvesAndTestsEveryAddress) {
  WebRules open;
  auto mixed = open.check("mixed.example", 443, kNoDeadline, fixed({"93.184.216.34", "10.0.0.7"}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "mixed.example" + std::string(kIntranet));
  auto good = open.check("good.example", 443, kNoDeadline, fixed({"93.184.216.34", "2606:2800::1"}));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 2u);
  EXPECT_EQ(open.check("nowhere.example", 443, kNoDeadline, fixed({})).error().message(), "nowhere.example 를 찾지 못했다(DNS)");

  WebRules listed{.hosts = {"corp.example"}};
  EXPECT_TRUE(listed.check("corp.example", 443, kNoDeadline, fixed({"10.1.2.3"})));
  EXPECT_FALSE(listed.check("corp.example", 443, kNoDeadline, fixed({"0.0.0.0"})));
  EXPECT_FALSE(listed.check("corp.example", 443, kNoDeadline, fixed({"239.1.1.1"})));
  EXPECT_FALSE(listed.check("corp.example", 443, kNoDeadline, fixed({"ff02::1"})));
  // Nor through an IPv6 form that carries one of them.
  for (std::string ip : {"::ffff:0.0.0.0", "::ffff:224.0.0.1", "::ffff:0:239.1.1.1", "2002::",
                         "2001::ffff:ffff"})
    EXPECT_FALSE(listed.check("corp.example", 443, kNoDeadline, fixed({ip}))) << ip;
  EXPECT_TRUE(listed.check("corp.example", 443, kNoDeadline, fixed({"2002:a01:203::1", "::ffff:10.1.2.3"})));
  EXPECT_EQ(listed.check("other.example", 443, kNoDeadline, fixed({"93.184.216.34"})).error().message(),
            "other.example:443 는 허용한 주소가 아니다");
  // The real resolver: an address literal resolves to itself.
  EXPECT_FALSE(open.check("127.0.0.1", 80));
  WebRules loop{.hosts = {"127.0.0.1"}};
  auto self = loop.check("127.0.0.1", 80);
  ASSERT_TRUE(self);
  EXPECT_EQ((*self)[0].ip.text(), "127.0.0.1");
}

// The resolver asks the name servers it is given (a loopback stand-in here) and waits
// for them no longer than the deadline; address literals never reach them.
TEST(HostResolver, NameServerAnswersAndSilence) {
  using namespace std::chrono_literals;
  quor_test::NameServer dns({{"two.example", {"93.184.216.34", "2606:2800::1"}}, {"lo.example", {"127.0.0.1"}}});
  auto resolve = dns_resolver({dns.addr()});
  auto deadline = Clock::now() + 20s;
  std::vector<std::string> two;
  for (const auto& a : resolve("two.example", 443, deadline)) {
    two.push_back(a.ip.text());
    EXPECT_EQ(a.port, 443);
  }
  std::ranges::sort(two);
  EXPECT_EQ(two, (std::vector<std::string>{"2606:2800::1", "93.184.216.34"}));
  EXPECT_TRUE(resolve("none.example", 80, deadline).empty());
  EXPECT_EQ(WebRules{}.check("lo.example", 80, deadline, resolve).error().message(), "lo.example" + std::string(kIntranet));
  auto asked = dns.questions();
  for (std::string literal : {"127.1", "[::1]", "10.0.0.1"}) EXPECT_EQ(resolve(literal, 80, deadline).size(), 1u) << literal;
  EXPECT_EQ(dns.questions(), asked);

  quor_test::NameServer silent({}, true);
  auto start = Clock::now();
  EXPECT_TRUE(dns_resolver({silent.addr()})("silent.example", 80, start + 1s).empty());
  // A one-second deadline; c-ares alone would wait for its retries, several seconds.
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(HostUrl, HostPortAndSplit) {
  using HP = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(host_port("[::1]:", 80), std::nullopt);
  EXPECT_EQ(host_port("h:", 80), std::nullopt);
  EXPECT_EQ(host_port("h:-1", 80), std::nullopt);
  EXPECT_EQ(host_port("h:65536", 80), std::nullopt);
  EXPECT_EQ(host_port("[::1", 80), std::nullopt);
  EXPECT_EQ(host_port("h:+8", 80), HP({"h", 8}));
  EXPECT_EQ(host_port("Example.COM.", 80), HP({"example.com", 80}));
  EXPECT_EQ(host_port("[::1]:8080", 80), HP({"::1", 8080}));
  EXPECT_EQ(host_port("[::1]x", 80), HP({"::1", 80}));
  EXPECT_EQ(host_port("fe80::1", 80), HP({"fe80::1", 80}));
  EXPECT_EQ(split("HTTPS://user@Host:8443/x"), HP({"host", 8443}));
  EXPECT_EQ(split(" http://h?x=1 "), HP({"h", 80}));
  EXPECT_EQ(split("ftp://h/"), std::nullopt);
  // A browser ends the authority of a web address at a backslash too, so the host
  // judged is the host it goes to.
  EXPECT_EQ(split("http://127.0.0.1:1\\@127.0.0.1:2/path"), HP({"127.0.0.1", 1}));
  EXPECT_EQ(split("https://good.org\\.evil.org/"), HP({"good.org", 443}));
  EXPECT_EQ(split("http://a\\b@c/"), HP({"a", 80}));
  EXPECT_EQ(split("http://\\evil.org/"), std::nullopt);
  EXPECT_EQ(authority("https://a:1/b?c"), "a:1");
  EXPECT_EQ(authority("nothing"), std::nullopt);
}

TEST(HostUrl, CheckUrl) {
  EXPECT_EQ(check_url("HTTPS://user@Host:8443/x").error().message(), "URL must not include credentials");
  EXPECT_EQ(check_url("ftp://h/").error().message(), "URL must use http:// or https://");
  EXPECT_EQ(check_url("example.org").error().message(), "URL must use http:// or https://");
  EXPECT_EQ(check_url("http:///x").error().message(), "주소 모양이 올바르지 않다");
  auto ok = check_url("  https://Example.org:443/a?b#c");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "example.org");
  EXPECT_EQ(ok->second, 443);
}

// A URL goes into a request line as it is, so a byte that would end or split that line
// (every control byte, the space and DEL) makes it malformed, wherever it stands.
TEST(HostUrl, CheckUrlRefusesBytesThatBreakARequestLine) {
  for (int b = 0; b <= 0x7f; b = b == 0x20 ? 0x7f : b + 1) {
    const std::string c(1, static_cast<char>(b));
    for (const std::string& url : {"http://h/a" + c + "b", "https://h/?q=" + c + "1", "http://a" + c + "b.example/",
                                   "http://h:80" + c + "/"}) {
      auto got = check_url(url);
      ASSERT_FALSE(got) << b;
      EXPECT_EQ(got.error().message(), "주소 모양이 올바르지 않다") << b;
    }
  }
  // White space around the URL is trimmed, not refused; printable and non-ASCII bytes pass.
  EXPECT_TRUE(check_url("\t http://h/a \r\n"));
  EXPECT_TRUE(check_url("http://h/~!$&'()*+,;=:@[]%20?a=1|2^3`{}\\\"<>"));
  EXPECT_TRUE(check_url("http://h/\xed\x95\x9c"));
}

// Only a plain name or an address is a host: other forms are read one way here and
// another by a resolver or a proxy.
TEST(HostUrl, CheckUrlHostShapes) {
  const std::string bad = "주소 모양이 올바르지 않다";
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:80:80/", "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/",
                          "https://b\xc3\xbc" "cher.example/", "http://[example.org]/", "http://[127.0.0.1]/",
                          "http://[fe80::1%25eth0]/", "http://a..b/", "http://-a.example/", "http://a-.example/",
                          "http://ex%61mple.org/", "http://a,b.example/", "http://" + std::string(64, 'a') + ".example/"}) {
    auto got = check_url(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), bad) << url;
  }
  for (const std::string& url : std::vector<std::string>{"http://xn--bcher-kva.example/", "http://a_b.example:8080/", "http://[::1]:8080/",
                          "http://::1/", "http://10.0.0.1/", "http://0x7f.0.0.1/", "http://Example.ORG./",
                          "http://" + std::string(63, 'a') + ".example/"})
    EXPECT_TRUE(check_url(url)) << url;
}

// Space and every byte above 0x7F in path and query are sent percent-encoded, U+0085,
// U+00A0 and U+2028 among them; the authority and every other byte stay as they are.
TEST(HostUrl, EncodePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/\xed\x95\x9c \xeb\xac\xb8.html?q=\xea\xb0\x80 1", "http://h/%ED%95%9C%20%EB%AC%B8.html?q=%EA%B0%80%201"},
      {"http://h/x\xc2\x85y\xe2\x80\xa8z\xc2\xa0", "http://h/x%C2%85y%E2%80%A8z%C2%A0"},
      {"http://h?a b", "http://h?a%20b"},
      {"http://h/%20~\t", "http://h/%20~\t"},
      {"http://a b/c d", "http://a b/c%20d"},
      {"no scheme at all", "no scheme at all"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(encode_path(url), want) << url;
  WebRules open;
  EXPECT_EQ(next_hop(open, "http://h.example/a", "/b c"), "http://h.example/b%20c");
  EXPECT_EQ(next_hop(open, "http://h.example/a", "\xed\x95\x9c \xeb\xac\xb8"),
            "http://h.example/%ED%95%9C%20%EB%AC%B8");
  // Other control bytes are still refused, not encoded.
  EXPECT_EQ(next_hop(open, "http://h.example/a", "/b\tc").error().message(), "주소 모양이 올바르지 않다");
  EXPECT_EQ(next_hop(open, "http://h.example/a", "/b\x7f").error().message(), "주소 모양이 올바르지 않다");
  // Even where trimming the cut URL would hide it: a tab just before the fragment.
  EXPECT_EQ(next_hop(open, "http://h.example/a", "/b\t#frag").error().message(), "주소 모양이 올바르지 않다");
}

TEST(HostUrl, Join) {
  const std::string base = "http://h/a/b/c?q#f";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../d", "http://h/a/d"},   {".", "http://h/a/b/"},      {"?x", "http://h/a/b/c?x"},
      {"#y", "http://h/a/b/c?q#y"}, {"//o/p", "http://o/p"},   {"/x/../y", "http://h/y"},
      {"../../../../z", "http://h/z"}, {"d/./e/..", "http://h/a/b/d/"}, {"mailto:x@y", "http://h/a/b/mailto:x@y"},
      {"HTTPS://Other/x", "HTTPS://Other/x"}, {"  e  ", "http://h/a/b/e"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(join(base, ref), want) << ref;
  EXPECT_EQ(join("http://h", "x"), "http://h/x");
  EXPECT_EQ(join(base, "   "), std::nullopt);
  EXPECT_EQ(join("no-scheme", "x"), std::nullopt);
  EXPECT_EQ(join("no-scheme", "https://a/b"), "https://a/b");
}

TEST(HostUrl, NextHop) {
  WebRules open;
  EXPECT_EQ(next_hop(open, "http://h/a", "https://other.example/x#top"), "https://other.example/x");
  EXPECT_EQ(next_hop(open, "http://h/a", " ").error().message(), "넘겨 준 주소(Location)가 비었다");
  EXPECT_EQ(next_hop(open, "http://h/a", "ftp://x/").error().message(), "URL must use http:// or https://");
  // A redirect to any spelling of this computer or the intranet is refused by name.
  for (std::string target : {"http://127.0.0.1/", "http://localhost:8080/", "http://[::1]/", "http://[::ffff:127.0.0.1]/",
                             "http://169.254.169.254/latest", "http://10.0.0.1/", "http://100.64.0.1/", "http://0.0.0.0/",
                             "http://[fd00::1]/", "http://2130706433/", "http://127.1/", "http://0x7f.0.0.1/"}) {
    auto got = next_hop(open, "https://public.example/", target);
    ASSERT_FALSE(got) << target;
    EXPECT_NE(got.error().message().find("사내망"), std::string::npos) << target;
  }
}

}  // namespace
