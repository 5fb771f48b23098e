#include "quor_browser/host.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser::host {

namespace {

namespace uc = quor_remote::unicode;

constexpr std::string_view kNotAllowed = "허용한 주소가 아니다";

std::string not_allowed(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port) + " 는 " + std::string(kNotAllowed);
}

std::string intranet(std::string_view host) {
  return std::string(host) + " 는 사내망·이 컴퓨터 주소라 열지 않는다. 관리자가 정책 web.hosts 에 적은 주소만 연다";
}

// An optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

bool ends_with_label(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool all_zero(const IpAddr& ip, int upto) {
  for (int i = 0; i < upto; ++i)
    if (ip.bytes[i] != 0) return false;
  return true;
}

// The IPv4 address that an IPv6 address of a translating or tunnelling form carries:
// packets to the IPv6 address are delivered to it, over a dual-stack socket, a tunnel
// interface, a relay or a translator, so it is judged as that address is.
//   ::ffff:a.b.c.d        mapped
//   ::a.b.c.d             compatible (:: and ::1 carry 0.0.0.0 and 0.0.0.1)
//   ::ffff:0:a.b.c.d      translated
//   2002:aabb:ccdd::/48   6to4, the address after the prefix
//   2001:0::/32           Teredo, the client's address in the last 32 bits, inverted
// NAT64 (64:ff9b::/32) is private whatever it carries, and a translator does not pass
// the special IPv4 ranges on, so its prefix needs no reading here.
std::optional<IpAddr> embedded_v4(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return std::nullopt;
  const auto tail = [&](std::uint8_t flip) {
    return IpAddr::v4(b[12] ^ flip, b[13] ^ flip, b[14] ^ flip, b[15] ^ flip);
  };
  if (all_zero(ip, 10) && b[10] == 0xff && b[11] == 0xff) return tail(0);
  if (all_zero(ip, 12)) return tail(0);
  if (all_zero(ip, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return tail(0);
  if (b[0] == 0x20 && b[1] == 0x02) return IpAddr::v4(b[2], b[3], b[4], b[5]);
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return tail(0xff);
  return std::nullopt;
}

bool v6_loopback(const IpAddr& ip) { return all_zero(ip, 15) && ip.bytes[15] == 1; }

// Not even a listed host may lead to these.
bool forbidden(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || b[0] >= 224;
  if (auto v4 = embedded_v4(ip); v4 && forbidden(*v4)) return true;
  return all_zero(ip, 16) || b[0] == 0xff;
}

// The IPv4 forms that the system resolver also accepts ("127.1", "0x7f.0.0.1",
// "017700000001"): a name whose last label is a number is read the way inet_aton reads
// it, so that such a spelling cannot pass the name test and then be resolved, by the
// proxy or anyone else, to the address it hides.
std::optional<IpAddr> legacy_v4(std::string_view host) {
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return std::nullopt;
  std::string text(host);
  in_addr a{};
  if (inet_aton(text.c_str(), &a) == 0) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
  return IpAddr::v4(p[0], p[1], p[2], p[3]);
}

// The answer of one lookup, filled in by c-ares's callback.
struct Lookup {
  bool done = false;
  std::vector<SocketAddr> addrs{};
  std::uint16_t port = 0;
};

void on_addrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  if (status != ARES_SUCCESS || !res) {
    if (res) ares_freeaddrinfo(res);
    return;
  }
  for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
    SocketAddr sa{.port = lookup->port};
    if (n->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      std::memcpy(sa.ip.bytes.data(), &in->sin_addr, 4);
    } else if (n->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      sa.ip.v6 = true;
      std::memcpy(sa.ip.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    lookup->addrs.push_back(sa);
  }
  ares_freeaddrinfo(res);
}

struct ChannelDeleter {
  void operator()(ares_channeldata* ch) const { ares_destroy(ch); }
};

// One lookup through c-ares, driven here with poll so that no wait outlasts the
// deadline; at the deadline the query is cancelled and nothing is returned.
std::vector<SocketAddr> ares_lookup(const std::string& host, std::uint16_t port, Deadline deadline,
                                    const std::vector<SocketAddr>* servers) {
  static std::once_flag init;
  static int init_status = ARES_SUCCESS;
  std::call_once(init, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return {};

  // Declared before the channel: destroying the channel may still call back into it.
  Lookup lookup{.port = port};
  ares_options opts{};
  int mask = 0;
  char dns_only[] = "b";
  if (servers) {
    opts.lookups = dns_only;
    mask |= ARES_OPT_LOOKUPS;
  }
  ares_channel raw = nullptr;
  if (ares_init_options(&raw, &opts, mask) != ARES_SUCCESS) return {};
  std::unique_ptr<ares_channeldata, ChannelDeleter> channel(raw);
  if (servers) {
    std::vector<ares_addr_port_node> nodes(servers->size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const SocketAddr& s = (*servers)[i];
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      nodes[i].family = s.ip.v6 ? AF_INET6 : AF_INET;
      std::memcpy(&nodes[i].addr, s.ip.bytes.data(), s.ip.v6 ? 16 : 4);
      nodes[i].udp_port = s.port;
      nodes[i].tcp_port = s.port;
    }
    if (ares_set_servers_ports(channel.get(), nodes.empty() ? nullptr : nodes.data()) != ARES_SUCCESS) return {};
  }

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, on_addrinfo, &lookup);
  while (!lookup.done) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ares_cancel(channel.get());
      return {};
    }
    // c-ares's own retry timer, never past the deadline (nor a minute, to keep the
    // arithmetic small; the loop comes back).
    auto cap = std::min<std::chrono::microseconds>(left, std::chrono::minutes(1));
    timeval max_tv{.tv_sec = static_cast<time_t>(cap.count() / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(cap.count() % 1'000'000)};
    timeval tv{};
    timeval* wait = ares_timeout(channel.get(), &max_tv, &tv);
    int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);

    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    int bits = ares_getsock(channel.get(), socks.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[n++] = pollfd{.fd = socks[static_cast<std::size_t>(i)], .events = events, .revents = 0};
    }
    int ready = ::poll(fds.data(), n, ms);
    if (ready < 0 && errno != EINTR) {
      ares_cancel(channel.get());
      return {};
    }
    if (ready <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timers only
      continue;
    }
    for (nfds_t i = 0; i < n && !lookup.done; ++i) {
      if (!fds[i].revents) continue;
      bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool out = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel.get(), in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return std::move(lookup.addrs);
}

// Address literals, the legacy IPv4 spellings included, resolve to themselves, the way
// the system resolver reads them.
std::optional<IpAddr> literal(const std::string& host) {
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  if (auto ip = IpAddr::parse(bare)) return ip;
  return legacy_v4(host);
}

std::vector<SocketAddr> resolve(const std::string& host, std::uint16_t port, Deadline deadline,
                                const std::vector<SocketAddr>* servers) {
  if (auto ip = literal(host)) return {SocketAddr{*ip, port}};
  return ares_lookup(host, port, deadline, servers);
}

bool plain_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Dot-separated labels of ASCII letters, digits, "-" and "_", none empty or longer than
// 63 bytes, none beginning or ending with "-"; 253 bytes at most.
bool plain_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const auto& label : quor_remote::split_at(host, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, plain_label_byte)) return false;
  }
  return true;
}

}  // namespace

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddr ip;
  if (s.find(':') == std::string::npos) {
    // Strict dotted decimal: four numbers of at most three digits, no leading zero.
    int parts = 0;
    std::size_t at = 0;
    while (true) {
      std::size_t end = s.find('.', at);
      std::string_view part = std::string_view(s).substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (parts == 4 || part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
      unsigned v = 0;
      for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      if (v > 255) return std::nullopt;
      ip.bytes[parts++] = static_cast<std::uint8_t>(v);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (parts != 4) return std::nullopt;
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

const Resolver& system_resolver() {
  // Never destroyed: a fetch on a job thread may still resolve while the process exits.
  static const Resolver& resolver = *new Resolver([](const std::string& host, std::uint16_t port, Deadline deadline) {
    return resolve(host, port, deadline, nullptr);
  });
  return resolver;
}

Resolver dns_resolver(std::vector<SocketAddr> servers) {
  return [servers = std::move(servers)](const std::string& host, std::uint16_t port, Deadline deadline) {
    return resolve(host, port, deadline, &servers);
  };
}

bool special_ip(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    return b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239) ||
           (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
  }
  if (auto v4 = embedded_v4(ip); v4 && special_ip(*v4)) return true;
  return all_zero(ip, 16) || v6_loopback(ip) || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool private_ip(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 192 && b[1] == 0 && b[2] == 0) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 198 && (b[1] & 0xfe) == 18) || (b[0] == 100 && (b[1] & 0xc0) == 64) || b[0] >= 240;
  }
  if (auto v4 = embedded_v4(ip); v4 && private_ip(*v4)) return true;
  return (b[0] & 0xfe) == 0xfc || v6_loopback(ip) || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
         (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) || (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b);
}

bool matches(std::string_view pattern, std::string_view host, std::uint16_t port) {
  std::string p = uc::ascii_lower(uc::trim(pattern));
  if (p.empty()) return false;
  std::string_view part = p;
  if (std::count(p.begin(), p.end(), ':') == 1) {
    auto colon = p.find(':');
    if (auto want = parse_port(std::string_view(p).substr(colon + 1))) {
      if (*want != port) return false;
      part = std::string_view(p).substr(0, colon);
    }
  }
  if (part.starts_with("*.")) {
    std::string_view domain = part.substr(2);
    return host == domain || ends_with_label(host, domain);
  }
  return host == part;
}

bool allowed(const std::vector<std::string>& patterns, std::string_view host, std::uint16_t port) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return matches(p, host, port); });
}

Listing WebRules::listed(std::string_view host, std::uint16_t port) const {
  auto star = [](const std::string& p) { return uc::trim(p) == "*"; };
  for (const auto& p : hosts)
    if (!star(p) && matches(p, host, port)) return Listing::Listed;
  if (extra_listed && allowed(extra, host, port)) return Listing::Listed;
  if (hosts.empty() || std::ranges::any_of(hosts, star)) return Listing::Open;
  return allowed(extra, host, port) ? Listing::Open : Listing::Refused;
}

quor_remote::Result<void> WebRules::check_name(std::string_view host, std::uint16_t port) const {
  switch (listed(host, port)) {
    case Listing::Refused:
      return quor_remote::fail(not_allowed(host, port));
    case Listing::Listed:
      return {};
    case Listing::Open:
      break;
  }
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  if (auto ip = IpAddr::parse(bare)) {
    if (special_ip(*ip) || private_ip(*ip)) return quor_remote::fail(intranet(host));
    return {};
  }
  if (host.find('.') == std::string_view::npos || host == "localhost" || host.ends_with(".localhost") ||
      host.ends_with(".internal") || host.ends_with(".local"))
    return quor_remote::fail(intranet(host));
  if (auto ip = legacy_v4(host); ip && (special_ip(*ip) || private_ip(*ip))) return quor_remote::fail(intranet(host));
  return {};
}

quor_remote::Result<std::vector<SocketAddr>> WebRules::check(std::string_view host, std::uint16_t port,
                                                             Deadline deadline, const Resolver& resolve) const {
  if (listed(host, port) == Listing::Refused) return quor_remote::fail(not_allowed(host, port));
  auto addrs = resolve(std::string(host), port, deadline);
  if (addrs.empty()) return quor_remote::fail(std::string(host) + " 를 찾지 못했다(DNS)");
  if (auto ok = check_addresses(host, port, addrs); !ok) return std::unexpected(ok.error());
  return addrs;
}

quor_remote::Result<void> WebRules::check_addresses(std::string_view host, std::uint16_t port,
                                                    const std::vector<SocketAddr>& addrs) const {
  Listing listing = listed(host, port);
  if (listing == Listing::Refused) return quor_remote::fail(not_allowed(host, port));
  for (const auto& a : addrs) {
    bool bad = listing == Listing::Listed ? forbidden(a.ip) : special_ip(a.ip) || private_ip(a.ip);
    if (bad) return quor_remote::fail(intranet(host));
  }
  return {};
}

std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view text, std::uint16_t default_port) {
  std::string_view host;
  std::uint16_t port = default_port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (after.starts_with(':')) {
      auto p = parse_port(after.substr(1));
      if (!p) return std::nullopt;
      port = *p;
    }
  } else {
    auto colons = std::count(text.begin(), text.end(), ':');
    if (colons == 1) {
      auto colon = text.find(':');
      auto p = parse_port(text.substr(colon + 1));
      if (!p) return std::nullopt;
      port = *p;
      host = text.substr(0, colon);
    } else {
      host = text;
    }
  }
  host = uc::trim(host);
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return std::pair{uc::ascii_lower(host), port};
}

std::optional<std::string_view> authority(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<std::pair<std::string, std::uint16_t>> split(std::string_view url) {
  url = uc::trim(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = uc::ascii_lower(url.substr(0, sep));
  std::uint16_t port;
  if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  } else {
    return std::nullopt;
  }
  // A browser reads a backslash in a web address as "/", so it ends the authority as
  // well: http://a\@b/ goes to a, and b must not be the host that is judged.
  std::string_view auth = *authority(url);
  auth = auth.substr(0, auth.find('\\'));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  return host_port(auth, port);
}

quor_remote::Result<std::pair<std::string, std::uint16_t>> check_url(std::string_view url) {
  url = uc::trim(url);
  std::string head = uc::ascii_lower(url.substr(0, 8));
  if (!head.starts_with("http://") && !head.starts_with("https://"))
    return quor_remote::fail("URL must use http:// or https://");
  if (authority(url)->find('@') != std::string_view::npos) return quor_remote::fail("URL must not include credentials");
  auto hp = split(url);
  if (!hp || !line_safe(url)) return quor_remote::fail("주소 모양이 올바르지 않다");
  // Only a plain name or an address, and an IPv6 address only in brackets: anything else
  // ("127.0.0.1:80:80", full-width digits, a name in brackets) is read differently by
  // the resolver, a proxy and a browser, so none of them may judge it for the others.
  bool bracketed = authority(url)->starts_with('[');
  auto ip = IpAddr::parse(hp->first);
  bool shaped = bracketed ? ip && ip->v6 : (ip && ip->v6) || plain_name(hp->first);
  if (!shaped) return quor_remote::fail("주소 모양이 올바르지 않다");
  return *std::move(hp);
}

std::string encode_path(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::size_t from = std::min(url.find_first_of("/?#", sep + 3), url.size());
  std::string out(url.substr(0, from));
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char c : url.substr(from)) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b > 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> join(std::string_view base, std::string_view reference) {
  std::string_view ref = uc::trim(reference);
  if (ref.empty()) return std::nullopt;
  if (auto sep = ref.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = ref.substr(0, sep);
    bool plain = std::ranges::all_of(scheme, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
    });
    if (plain) return std::string(ref);
  }
  auto sep = base.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = base.substr(0, sep);
  std::string_view after = base.substr(sep + 3);
  std::size_t auth_end = std::min(after.find_first_of("/?#"), after.size());
  std::string origin = std::string(base.substr(0, sep + 3 + auth_end));
  std::string_view rest = after.substr(auth_end);
  std::string_view base_path = rest.substr(0, rest.find_first_of("?#"));

  if (ref.starts_with("//")) return std::string(scheme) + "://" + std::string(ref.substr(2));

  std::string path;
  if (ref.starts_with('#')) {
    std::string_view r = rest.substr(0, rest.find('#'));
    path = std::string(r.empty() ? "/" : r) + std::string(ref);
  } else if (ref.starts_with('?')) {
    path = std::string(base_path.empty() ? "/" : base_path) + std::string(ref);
  } else if (ref.starts_with('/')) {
    path = std::string(ref);
  } else {
    auto slash = base_path.rfind('/');
    path = (slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1))) +
           std::string(ref);
  }

  std::size_t cut = std::min(path.find_first_of("?#"), path.size());
  std::string tail = path.substr(cut);
  std::string_view walk = std::string_view(path).substr(0, cut);

  std::vector<std::string_view> stack;
  std::size_t at = 0;
  while (true) {
    std::size_t end = walk.find('/', at);
    bool last = end == std::string_view::npos;
    std::string_view seg = walk.substr(at, last ? std::string_view::npos : end - at);
    if (seg == ".") {
      if (last) stack.emplace_back();
    } else if (seg == "..") {
      if (stack.size() > 1) stack.pop_back();
      if (last) stack.emplace_back();
    } else {
      stack.push_back(seg);
    }
    if (last) break;
    at = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) joined += '/';
    joined += stack[i];
  }
  std::string out = origin;
  if (!joined.starts_with('/')) out += '/';
  out += joined;
  out += tail;
  return out;
}

quor_remote::Result<std::string> next_hop(const WebRules& rules, std::string_view current, std::string_view location) {
  auto joined = join(current, location);
  if (!joined) return quor_remote::fail("넘겨 준 주소(Location)가 비었다");
  std::string url = encode_path(joined->substr(0, joined->find('#')));
  auto hp = check_url(url);
  if (!hp) return std::unexpected(hp.error());
  // check_url judges the URL trimmed; the URL handed on is written as it stands.
  if (!line_safe(url)) return quor_remote::fail("주소 모양이 올바르지 않다");
  if (auto ok = rules.check_name(hp->first, hp->second); !ok) return std::unexpected(ok.error());
  return url;
}

bool line_safe(std::string_view url) {
  return std::ranges::none_of(url, [](char c) { return static_cast<unsigned char>(c) < 0x21 || c == 0x7f; });
}

}  // namespace quor_browser::host
