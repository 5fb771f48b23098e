#include "quor_browser/proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <string>

#include "quor_remote/unicode.hpp"

namespace quor_browser::proxy {

namespace {

namespace uc = quor_remote::unicode;

using host::Clock;
using host::Deadline;

// The connect time-out of one address, and the wait for each read of a proxy's answer.
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kProxyReadLimit = std::chrono::seconds(30);

std::string sys_error(int err) { return std::strerror(err); }

// The end of a step that starts now: its own limit, or the deadline when that comes first.
Deadline step_until(std::chrono::seconds limit, Deadline deadline) {
  auto now = Clock::now();
  return deadline - now < limit ? deadline : now + limit;
}

// Waits until the socket is ready for `events` or `until` has come; false on the latter.
// An error or hang-up counts as ready, so that the call that follows reports it.
std::expected<bool, int> wait_for(int fd, short events, Deadline until) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // Whole milliseconds, rounded up, and never more than a minute per wait.
    int ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

// How connecting to one address ended: a socket, or the reason (ETIMEDOUT when the wait
// ran out, ECONNREFUSED when the peer refused, any other errno as it came).
struct Attempt {
  std::optional<Tcp> sock{};
  int err = 0;
};

// One address, until the given moment; the socket comes back blocking.
Attempt connect_to(const host::SocketAddr& addr, Deadline until) {
  sockaddr_storage ss{};
  socklen_t len;
  if (addr.ip.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(addr.port);
    std::memcpy(&in6->sin6_addr, addr.ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(addr.port);
    std::memcpy(&in->sin_addr, addr.ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  Tcp sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return {.err = errno};
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return {.err = errno};
    auto ready = wait_for(sock.fd(), POLLOUT, until);
    if (!ready) return {.err = ready.error()};
    if (!*ready) return {.err = ETIMEDOUT};
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return {.err = errno};
    if (err != 0) return {.err = err};
  }
  int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {.err = errno};
  return {.sock = std::move(sock)};
}

// Why `where` ("host:port", or "프록시 host:port") was not reached: refused at once,
// silent for the whole connect limit, cut off by the deadline, or another failure.
std::string not_connected(const std::string& where, const Attempt& last, bool deadline_cut) {
  if (last.err == ECONNREFUSED) return where + " 가 연결을 거절했다";
  if (last.err == ETIMEDOUT && deadline_cut) return where + " 에 연결하지 못했다(시간 초과)";
  if (last.err == ETIMEDOUT) return where + " 에 연결하지 못했다(10초)";
  return where + " 에 연결하지 못했다: " + sys_error(last.err);
}

std::string bracketed(std::string_view host) {
  std::string out;
  bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  return out;
}

}  // namespace

Tcp& Tcp::operator=(Tcp&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Tcp::~Tcp() {
  if (fd_ >= 0) ::close(fd_);
}

quor_remote::Result<Tcp> web_open(const host::WebRules& rules, std::string_view host, std::uint16_t port,
                                  std::optional<std::string_view> proxy, Deadline deadline,
                                  const host::Resolver& resolve) {
  if (proxy && !uc::trim(*proxy).empty()) {
    if (auto ok = check_proxied(rules, host, port, deadline, resolve); !ok) return std::unexpected(ok.error());
    return tunnel(uc::trim(*proxy), host, port, deadline, resolve);
  }
  // Names that are intranet by their form alone are refused before the resolver is
  // asked, whatever public address it might give for them.
  if (auto ok = rules.check_name(host, port); !ok) return std::unexpected(ok.error());
  auto addrs = rules.check(host, port, deadline, resolve);
  if (!addrs) return std::unexpected(addrs.error());
  Attempt last{.err = ETIMEDOUT};
  bool cut = true;
  for (const auto& a : *addrs) {
    if (Clock::now() >= deadline) break;
    Deadline until = step_until(kConnectLimit, deadline);
    last = connect_to(a, until);
    if (last.sock) return *std::move(last.sock);
    cut = until == deadline;
  }
  return quor_remote::fail(not_connected(std::string(host) + ":" + std::to_string(port), last, cut));
}

quor_remote::Result<void> check_proxied(const host::WebRules& rules, std::string_view host, std::uint16_t port,
                                        Deadline deadline, const host::Resolver& resolve) {
  if (auto ok = rules.check_name(host, port); !ok) return ok;
  // The proxy resolves a name that passed the name test to whatever its DNS says, the
  // loopback or the local network of the machine it runs on included; the addresses
  // this computer sees for the name are judged first.
  auto addrs = resolve(std::string(host), port, deadline);
  if (addrs.empty()) {
    if (Clock::now() >= deadline) return quor_remote::fail(std::string(host) + " 를 찾지 못했다(DNS)");
    return {};
  }
  return rules.check_addresses(host, port, addrs);
}

quor_remote::Result<Tcp> tunnel(std::string_view proxy, std::string_view host, std::uint16_t port, Deadline deadline,
                                const host::Resolver& resolve) {
  auto where = host::split(proxy);
  if (!where) where = host::host_port(proxy, 3128);
  if (!where) return quor_remote::fail("프록시 주소 모양이 이상하다");
  const auto& [phost, pport] = *where;
  auto addrs = resolve(phost, pport, deadline);
  if (addrs.empty()) return quor_remote::fail("프록시 " + phost + " 를 찾지 못했다(DNS)");
  Deadline until = step_until(kConnectLimit, deadline);
  auto attempt = connect_to(addrs.front(), until);
  if (!attempt.sock)
    return quor_remote::fail(not_connected("프록시 " + phost + ":" + std::to_string(pport), attempt, until == deadline));
  const int fd = attempt.sock->fd();

  std::string target = bracketed(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    auto ready = wait_for(fd, POLLOUT, deadline);
    if (!ready) return quor_remote::fail(sys_error(ready.error()));
    if (!*ready) return quor_remote::fail("프록시가 답하지 않았다");
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return quor_remote::fail(sys_error(errno));
    sent += static_cast<std::size_t>(n);
  }

  // Byte by byte, so that nothing the origin sends after the proxy's blank line is
  // consumed here. Each byte must come within the read limit and the whole answer
  // before the deadline, so a proxy that trickles its answer holds nothing past it.
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {
    if (answer.size() >= 8192) return quor_remote::fail("프록시가 답하지 않았다");
    auto ready = wait_for(fd, POLLIN, step_until(kProxyReadLimit, deadline));
    if (!ready) return quor_remote::fail(sys_error(ready.error()));
    if (!*ready) return quor_remote::fail("프록시가 답하지 않았다");
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return quor_remote::fail(sys_error(errno));
    if (n == 0) return quor_remote::fail("프록시가 답하지 않았다");
    answer += c;
  }
  std::u32string text = uc::decode(answer);
  std::vector<std::string> words;
  std::string word;
  for (char32_t cp : text) {
    if (uc::is_white_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (words.size() == 2) break;
    } else {
      uc::append(word, cp);
    }
  }
  if (!word.empty() && words.size() < 2) words.push_back(std::move(word));
  std::string code = words.size() >= 2 ? words[1] : std::string();
  if (code != "200")
    return quor_remote::fail("프록시가 " + std::string(host) + ":" + std::to_string(port) + " 연결을 거절했다(HTTP " + code + ")");
  return *std::move(attempt.sock);
}

}  // namespace quor_browser::proxy
