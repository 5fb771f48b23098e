#pragma once
// For tests of the web modules: loopback stand-ins for networks that misbehave. A
// black-holed address that never completes a connection, a name server that keeps
// silent, one that answers from a table, and a session that trickles its answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quor_browser/host.hpp"
#include "quor_browser/test_server.hpp"

namespace quor_test {

inline sockaddr_in loopback(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Address literals resolve to themselves and every name to 192.0.2.1, an address kept
// for documentation: for tests in which only a proxy on loopback is ever connected to,
// so that no name is looked up for real.
inline quor_browser::host::Resolver documentation_resolver() {
  using quor_browser::host::IpAddr;
  using quor_browser::host::SocketAddr;
  return [](const std::string& host, std::uint16_t port, quor_browser::host::Deadline) {
    auto ip = IpAddr::parse(host);
    return std::vector<SocketAddr>{{ip ? *ip : IpAddr::v4(192, 0, 2, 1), port}};
  };
}

// A loopback port whose connections never complete: its listener has a backlog of one
// that is already taken and accepts nothing, so the kernel drops every further SYN and
// the client waits as for an address that does not answer.
class BlackHole {
 public:
  BlackHole() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback();
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 0) != 0) std::abort();
    port_ = bound_port(listen_);
    // Connect until one attempt hangs: from then on the queue is full.
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      auto to = loopback(port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fillers_.push_back(fd);
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, 300) == 0) return;
    }
    std::abort();  // the kernel kept accepting: no black hole to be had
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  std::uint16_t port() const { return port_; }
  quor_browser::host::SocketAddr addr() const {
    return {quor_browser::host::IpAddr::v4(127, 0, 0, 1), port_};
  }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A UDP name server on loopback that answers the A and AAAA questions for the names of
// its table (an empty answer for the other family) and NXDOMAIN for every other name;
// with `silent` it reads nothing and answers nothing.
class NameServer {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;  // name -> addresses

  explicit NameServer(Table table, bool silent = false) : table_(std::move(table)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    port_ = bound_port(fd_);
    if (!silent) thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  quor_browser::host::SocketAddr addr() const { return {quor_browser::host::IpAddr::v4(127, 0, 0, 1), port_}; }
  std::size_t questions() const { return questions_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      long n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      ++questions_;
      // The question: labels up to the root, then type and class.
      std::size_t at = 12;
      std::string name;
      while (at < static_cast<std::size_t>(n) && q[at] != 0) {
        std::size_t len = q[at];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q) + at + 1, std::min(len, static_cast<std::size_t>(n) - at - 1));
        at += len + 1;
      }
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      unsigned type = static_cast<unsigned>(q[at + 1] << 8 | q[at + 2]);
      std::size_t question_end = at + 5;

      std::vector<quor_browser::host::IpAddr> answers;
      auto hit = table_.find(name);
      if (hit != table_.end()) {
        for (const auto& text : hit->second) {
          auto ip = quor_browser::host::IpAddr::parse(text);
          if (ip && ip->v6 == (type == 28)) answers.push_back(*ip);
        }
      }
      std::string r(reinterpret_cast<const char*>(q), question_end);
      r[2] = static_cast<char>(0x81);                          // an answer, recursion wanted
      r[3] = static_cast<char>(hit == table_.end() ? 0x83 : 0x80);  // NXDOMAIN or no error
      r[4] = 0, r[5] = 1;                                           // one question
      r[6] = 0, r[7] = static_cast<char>(answers.size());
      r[8] = r[9] = r[10] = r[11] = 0;
      for (const auto& ip : answers) {
        const char rr[] = {'\xc0', '\x0c', 0, static_cast<char>(ip.v6 ? 28 : 1), 0, 1, 0, 0, 0, 60, 0,
                           static_cast<char>(ip.v6 ? 16 : 4)};
        r.append(rr, sizeof rr);
        r.append(reinterpret_cast<const char*>(ip.bytes.data()), ip.v6 ? 16 : 4);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  Table table_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> questions_{0};
  std::thread thread_;
};

// A server session that writes its answer one byte every `gap`, and stops once the
// client has gone.
class Trickle : public Session {
 public:
  Trickle(int fd, std::chrono::milliseconds gap) : Session(fd), gap_(gap) {}
  bool write(const char* buf, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      if (!Session::write(buf + i, 1)) return false;
      pollfd p{.fd = fd(), .events = POLLRDHUP, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(gap_.count())) != 0) return false;
    }
    return true;
  }

 private:
  std::chrono::milliseconds gap_;
};

}  // namespace quor_test
