#pragma once
// Which web hosts a tool call may reach, and the URL reading that those decisions
// rest on. Intranet, loopback and other special addresses are refused unless an
// administrator listed the host; refusals are Korean message texts that callers pass
// on to the agent unchanged.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_browser::host {

// An IPv4 or IPv6 address; an IPv4 address uses the first four bytes.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Dotted-decimal IPv4 or textual IPv6, nothing else.
  static std::optional<IpAddr> parse(std::string_view text);
  std::string text() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip{};
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

using Clock = std::chrono::steady_clock;
// The moment by which a step must be over; kNoDeadline leaves only a step's own limits.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Name resolution: the addresses of a host in the resolver's order; an empty list when
// the name is unknown or the deadline came first.
using Resolver =
    std::function<std::vector<SocketAddr>(const std::string& host, std::uint16_t port, Deadline deadline)>;
// The system's name servers and hosts file, asked without blocking past the deadline
// (an address literal resolves to itself).
const Resolver& system_resolver();
// Asks only the given name servers (UDP, then TCP on the same port), never the hosts file.
Resolver dns_resolver(std::vector<SocketAddr> servers);

enum class Listing { Open, Listed, Refused };

// The host policy of one tool call.
struct WebRules {
  std::vector<std::string> hosts{};  // the administrator's list; empty or holding "*" restricts nothing
  std::vector<std::string> extra{};  // further patterns sent with the call
  bool extra_listed = false;         // a host matched by `extra` counts as listed

  Listing listed(std::string_view host, std::uint16_t port) const;
  // The test without name resolution, for proxied connections and redirect targets.
  quor_remote::Result<void> check_name(std::string_view host, std::uint16_t port) const;
  // Resolves the host and tests every address; gives them all in the resolver's order.
  quor_remote::Result<std::vector<SocketAddr>> check(std::string_view host, std::uint16_t port,
                                                     Deadline deadline = kNoDeadline,
                                                     const Resolver& resolve = system_resolver()) const;
  // The address test of `check` on addresses already resolved for the host.
  quor_remote::Result<void> check_addresses(std::string_view host, std::uint16_t port,
                                            const std::vector<SocketAddr>& addrs) const;

  friend bool operator==(const WebRules&, const WebRules&) = default;
};

// One host pattern ("example.org", "*.example.org", "api.example.org:8443") against a
// lower-cased host without brackets and its port.
bool matches(std::string_view pattern, std::string_view host, std::uint16_t port);
// Any pattern of the list matches; an empty list never does.
bool allowed(const std::vector<std::string>& patterns, std::string_view host, std::uint16_t port);

// An IPv6 address that carries an IPv4 address (mapped, compatible, translated, NAT64,
// 6to4, Teredo) belongs to a class when it or the IPv4 address does.
bool private_ip(const IpAddr& ip);
bool special_ip(const IpAddr& ip);

// "host", "host:port", "[v6]" or "[v6]:port" with a default port: the host trimmed,
// without trailing dots, ASCII-lower-cased, and the port; nothing when malformed.
std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view text, std::uint16_t default_port);
// The host and port of an http or https URL (credentials dropped), read as a browser
// reads it: a backslash ends the authority like "/".
std::optional<std::pair<std::string, std::uint16_t>> split(std::string_view url);
// The text between the first "://" and the first "/", "?" or "#" after it.
std::optional<std::string_view> authority(std::string_view url);
// The host and port of a URL an agent may ask for, or why not: the host must be a plain
// name (ASCII letters, digits, "-" and "_" in dot-separated labels) or an address.
quor_remote::Result<std::pair<std::string, std::uint16_t>> check_url(std::string_view url);
// The URL with every space and every byte above 0x7F after its authority percent-encoded,
// the way a browser sends a path and query typed with them.
std::string encode_path(std::string_view url);
// A link or redirect target resolved against the address of the page.
std::optional<std::string> join(std::string_view base, std::string_view reference);
// The next URL of a redirect: joined, without fragment, its path and query encoded as
// by `encode_path`, and allowed by the rules.
quor_remote::Result<std::string> next_hop(const WebRules& rules, std::string_view current, std::string_view location);
// No byte of the URL is a control byte, a space or DEL, so that it can be written into a
// request line as it stands without ending or splitting that line.
bool line_safe(std::string_view url);

}  // namespace quor_browser::host
