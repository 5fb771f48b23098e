#pragma once
// Opens the TCP connection of a web request under the host rules: directly, to every
// resolved address in turn, or through an HTTP proxy with a CONNECT tunnel.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quor_browser/host.hpp"
#include "quor_remote/error.hpp"

namespace quor_browser::proxy {

// A connected TCP socket, closed when dropped.
class Tcp {
 public:
  Tcp() = default;
  explicit Tcp(int fd) : fd_(fd) {}
  Tcp(Tcp&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Tcp& operator=(Tcp&& other) noexcept;
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;
  ~Tcp();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A connection to host:port that the rules allow. The host is resolved here and every
// address tested. With a proxy text that is not blank a CONNECT tunnel is then built
// (the proxy resolves the name again); otherwise the addresses are tried in order, 10
// seconds each. No step waits past the deadline, and no address is tried after it. The
// stream comes back without read or write time-outs.
quor_remote::Result<Tcp> web_open(const host::WebRules& rules, std::string_view host, std::uint16_t port,
                                  std::optional<std::string_view> proxy, host::Deadline deadline = host::kNoDeadline,
                                  const host::Resolver& resolve = host::system_resolver());

// The test of a host that a proxy will resolve: the rules by name, then every address
// this computer's resolver gives for it. A name that is not found here passes (the proxy
// may know it); the deadline passing first does not.
quor_remote::Result<void> check_proxied(const host::WebRules& rules, std::string_view host, std::uint16_t port,
                                        host::Deadline deadline = host::kNoDeadline,
                                        const host::Resolver& resolve = host::system_resolver());

// A CONNECT tunnel through the proxy (a URL or host[:port], default port 3128) to
// host:port, positioned right after the proxy's answer.
quor_remote::Result<Tcp> tunnel(std::string_view proxy, std::string_view host, std::uint16_t port,
                                host::Deadline deadline = host::kNoDeadline,
                                const host::Resolver& resolve = host::system_resolver());

}  // namespace quor_browser::proxy
