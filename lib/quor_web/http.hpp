#pragma once
// A small HTTP/1.1 client for page fetches: one request per connection, plain TCP or
// TLS, an optional upstream proxy from the environment, one deadline for the whole
// exchange and a byte limit for the body. Every connection is opened through the host
// rules, so no request reaches a host that they refuse. Failures are message texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_browser/host.hpp"
#include "quor_browser/proxy.hpp"
#include "quor_remote/error.hpp"

namespace quor_web::http {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method{};
  std::string url{};                // absolute http or https URL
  Fields headers{};                 // sent in order after the Host field
  std::optional<std::string> body{};
  Clock::time_point deadline{};     // the whole exchange ends by then
  std::uint64_t limit = 0;          // largest accepted body, in bytes
  std::uint64_t timeout_s = 0;      // the caller's budget, only for messages
};

struct Response {
  std::uint16_t status = 0;
  Fields headers{};  // in the order received, names and values trimmed
  std::string body{};

  // The value of the first field of that name, without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// How a stream read or write failed.
struct IoError {
  enum Kind : std::uint8_t { TimedOut, UnexpectedEof, Other };
  Kind kind = Other;
  std::string text{};
};

// A byte stream: a TCP connection, or TLS over one.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual std::expected<std::size_t, IoError> read(char* buf, std::size_t n) = 0;
  // All n bytes.
  virtual std::expected<void, IoError> write(const char* buf, std::size_t n) = 0;
  virtual std::expected<void, IoError> flush() = 0;
};

// The TCP stream of every connection: each read and write waits at most until the
// deadline (at least one millisecond).
class TimedTcp final : public Stream {
 public:
  TimedTcp(quor_browser::proxy::Tcp socket, Clock::time_point deadline)
      : deadline_(deadline), socket_(std::move(socket)) {}
  std::expected<std::size_t, IoError> read(char* buf, std::size_t n) override;
  std::expected<void, IoError> write(const char* buf, std::size_t n) override;
  std::expected<void, IoError> flush() override { return {}; }

 private:
  Clock::time_point deadline_;
  quor_browser::proxy::Tcp socket_;
};

// The TLS client settings: TLS 1.2 and 1.3, the peer's certificate and name verified
// against the built-in public roots.
class TlsConfig {
 public:
  // The process-wide settings, built on first use.
  static std::shared_ptr<const TlsConfig> shared();
  // The built-in roots plus the PEM certificates given (for a private certificate
  // authority), or why they could not be read.
  static quor_remote::Result<std::shared_ptr<const TlsConfig>> with_roots(std::string_view pem);

  struct Impl;
  explicit TlsConfig(std::unique_ptr<Impl> impl);
  ~TlsConfig();
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Connected {
  std::unique_ptr<Stream> stream{};
  bool via_proxy = false;  // leads to a plain HTTP proxy: the request line carries the whole URL
};

// Opens the connection of one exchange.
class Connector {
 public:
  virtual ~Connector() = default;
  // scheme lower-case; host lower-case without brackets.
  virtual quor_remote::Result<Connected> connect(std::string_view scheme, std::string_view host, std::uint16_t port,
                                                 Clock::time_point deadline) const = 0;
  // The TLS settings of https exchanges.
  virtual std::shared_ptr<const TlsConfig> tls() const { return TlsConfig::shared(); }
};

// The runner's connector: the host rules of the tool call and the proxy of the
// environment. Connecting, resolving and the proxy's answer all end by the deadline.
struct Direct : Connector {
  quor_browser::host::WebRules rules{};
  std::vector<std::string> no_proxy{};  // host suffixes that bypass the proxy
  std::optional<std::string> proxy{};   // as written in the environment, trimmed
  quor_browser::host::Resolver resolve = quor_browser::host::system_resolver();

  Direct() = default;
  Direct(quor_browser::host::WebRules r, std::vector<std::string> np, std::optional<std::string> p,
         quor_browser::host::Resolver res = quor_browser::host::system_resolver())
      : rules(std::move(r)), no_proxy(std::move(np)), proxy(std::move(p)), resolve(std::move(res)) {}

  // The proxy from the first variable of `names` that is set and not blank, and the
  // NO_PROXY (else no_proxy) list.
  static Direct from_env(quor_browser::host::WebRules rules, std::span<const std::string_view> names);

  quor_remote::Result<Connected> connect(std::string_view scheme, std::string_view host, std::uint16_t port,
                                         Clock::time_point deadline) const override;
};

// One exchange.
quor_remote::Result<Response> send(const Connector& connector, const Request& request);

// The message of a body that passes `limit` bytes.
std::string too_large(std::uint64_t limit);

}  // namespace quor_web::http
