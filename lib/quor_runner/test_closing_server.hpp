#pragma once
// A bare HTTP/1.1 server on loopback for the tests of what a client does when a kept-
// alive connection dies under a request: it keeps every connection open between
// requests and, on the test's word, reads a request whole and then closes the
// connection without a byte of answer. Every request is recorded with the number of
// its connection and its place on that connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quor_runner::test {

// One request as the server read it.
struct Heard {
  std::string method{};
  std::string target{};  // the path with its query
  std::size_t conn = 0;  // connections numbered from 0 in the order accepted
  std::size_t nth = 0;   // 0 for the first request on its connection
  std::string body{};
};

// The status and JSON body to answer with, or none: the connection is closed unanswered.
using CloseAnswer = std::optional<std::pair<int, std::string>>;

class ClosingServer {
 public:
  using Rule = std::function<CloseAnswer(const Heard&)>;

  explicit ClosingServer(Rule rule) : rule_(std::move(rule)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;
  ~ClosingServer() {
    stopping_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Heard> heard() const {
    std::lock_guard lock(mu_);
    return heard_;
  }
  // How many requests of this method came for this path (the query left out).
  std::size_t count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& h : heard_)
      if (h.method == method && std::string_view(h.target).substr(0, h.target.find('?')) == path) ++n;
    return n;
  }

 private:
  void accept_loop() {
    for (std::size_t conn = 0;; ++conn) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      conns_.emplace_back([this, fd, conn] { serve(fd, conn); });
    }
  }

  // Reads until `buf` holds at least `n` bytes; false at the end of the stream.
  static bool fill(int fd, std::string& buf, std::size_t n) {
    char chunk[16384];
    while (buf.size() < n) {
      auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  static std::size_t content_length(std::string_view head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
      at += 2;
      auto line = head.substr(at, head.find("\r\n", at) - at);
      constexpr std::string_view kName = "content-length:";
      if (line.size() < kName.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < kName.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
      if (same) return std::stoul(std::string(line.substr(kName.size())));
    }
    return 0;
  }

  void serve(int fd, std::size_t conn) {
    std::string buf;
    for (std::size_t nth = 0;; ++nth) {
      std::size_t end = std::string::npos;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill(fd, buf, buf.size() + 1)) return finish(fd);
      std::string head = buf.substr(0, end);
      std::size_t total = end + 4 + content_length(head);
      if (!fill(fd, buf, total)) return finish(fd);
      Heard h;
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      h.method = head.substr(0, sp1);
      h.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      h.conn = conn;
      h.nth = nth;
      h.body = buf.substr(end + 4, total - end - 4);
      buf.erase(0, total);
      {
        std::lock_guard lock(mu_);
        heard_.push_back(h);
      }
      auto answer = rule_(h);
      if (!answer) return finish(fd);
      std::string out = "HTTP/1.1 " + std::to_string(answer->first) +
                        " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(answer->second.size()) + "\r\n\r\n" + answer->second;
      for (std::string_view rest = out; !rest.empty();) {
        auto sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) return finish(fd);
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Rule rule_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::vector<Heard> heard_;
};

}  // namespace quor_runner::test
