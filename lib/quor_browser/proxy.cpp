#include "quor_browser/proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "quor_remote/unicode.hpp"

namespace quor_browser::proxy {

namespace {

namespace uc = quor_remote::unicode;

constexpr int kConnectMs = 10'000;

std::string sys_error(int err) { return std::strerror(err); }

// One address, within the connect time-out; the socket comes back blocking.
std::optional<Tcp> connect_to(const host::SocketAddr& addr) {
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
  if (sock.fd() < 0) return std::nullopt;
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectMs);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = sock.fd(), .events = POLLOUT, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      break;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return std::nullopt;
  }
  int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return sock;
}

bool set_read_timeout(int fd, std::chrono::milliseconds ms) {
  timeval tv{.tv_sec = static_cast<time_t>(ms.count() / 1000), .tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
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
                                  std::optional<std::string_view> proxy, const host::Resolver& resolve) {
  if (proxy && !uc::trim(*proxy).empty()) {
    if (auto ok = rules.check_name(host, port); !ok) return std::unexpected(ok.error());
    return tunnel(uc::trim(*proxy), host, port, resolve);
  }
  // Names that are intranet by their form alone are refused before the resolver is
  // asked, whatever public address it might give for them.
  if (auto ok = rules.check_name(host, port); !ok) return std::unexpected(ok.error());
  auto addrs = rules.check(host, port, resolve);
  if (!addrs) return std::unexpected(addrs.error());
  for (const auto& a : *addrs)
    if (auto sock = connect_to(a)) return *std::move(sock);
  return quor_remote::fail(std::string(host) + ":" + std::to_string(port) + " 에 연결하지 못했다(10초)");
}

quor_remote::Result<Tcp> tunnel(std::string_view proxy, std::string_view host, std::uint16_t port,
                                const host::Resolver& resolve) {
  auto where = host::split(proxy);
  if (!where) where = host::host_port(proxy, 3128);
  if (!where) return quor_remote::fail("프록시 주소 모양이 이상하다");
  const auto& [phost, pport] = *where;
  auto addrs = resolve(phost, pport);
  if (addrs.empty()) return quor_remote::fail("프록시 " + phost + " 를 찾지 못했다(DNS)");
  auto sock = connect_to(addrs.front());
  if (!sock) return quor_remote::fail("프록시 " + phost + ":" + std::to_string(pport) + " 에 연결하지 못했다(10초)");
  if (!set_read_timeout(sock->fd(), std::chrono::seconds(30))) return quor_remote::fail(sys_error(errno));

  std::string target = bracketed(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(sock->fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return quor_remote::fail(sys_error(errno));
    sent += static_cast<std::size_t>(n);
  }

  // Byte by byte, so that nothing the origin sends after the proxy's blank line is
  // consumed here.
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {
    if (answer.size() >= 8192) return quor_remote::fail("프록시가 답하지 않았다");
    char c;
    ssize_t n = ::recv(sock->fd(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return quor_remote::fail("프록시가 답하지 않았다");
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
  if (!set_read_timeout(sock->fd(), std::chrono::milliseconds(0))) return quor_remote::fail(sys_error(errno));
  return *std::move(sock);
}

}  // namespace quor_browser::proxy
