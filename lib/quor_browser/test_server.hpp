#pragma once
// For tests and benchmarks of the web modules: a scripted loopback server that reads
// one request head per connection, logs it, and answers with the bytes a handler
// gives (or keeps silent until the client goes away). Plain TCP by default; a session
// factory can put TLS or anything else over the accepted socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor_test {

struct Answer {
  std::string bytes{};        // written as they are, then the connection is closed
  bool hold = false;          // after the bytes, wait until the client closes
  bool close_notify = true;   // a TLS session ends with its close message
};

using Handler = std::function<Answer(const std::string& head)>;

// One accepted connection as the server speaks over it.
class Session {
 public:
  explicit Session(int fd) : fd_(fd) {}
  virtual ~Session() { ::close(fd_); }
  virtual bool start() { return true; }
  virtual long read(char* buf, std::size_t n) { return ::recv(fd_, buf, n, 0); }
  virtual bool write(const char* buf, std::size_t n) {
    while (n > 0) {
      long put = ::send(fd_, buf, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      buf += put, n -= static_cast<std::size_t>(put);
    }
    return true;
  }
  virtual void finish(bool /*close_notify*/) {}
  // Bytes already read from the socket and not yet handed out.
  virtual bool buffered() { return false; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

using SessionFactory = std::function<std::unique_ptr<Session>(int fd)>;

// A listening loopback socket on a port the system picks; aborts the test program when
// none can be had, as nothing of a test could go on without it.
inline int listen_loopback(int backlog, std::uint16_t& port, bool reuse = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Sets the flag a peer's script waits on when the test's scope ends, however it ends:
// an assertion that returns early then ends the script, where the peer's join would
// otherwise wait for it for ever. Declared after the peer, so it goes first.
struct ReleaseOnExit {
  std::atomic<bool>& flag;
  ~ReleaseOnExit() { flag = true; }
};

// A loopback peer that plays one script on the first connection it takes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> script) {
    listen_ = listen_loopback(4, port_);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class Server {
 public:
  explicit Server(Handler handler, SessionFactory sessions = {})
      : handler_(std::move(handler)), sessions_(std::move(sessions)) {
    listen_ = listen_loopback(16, port_, true);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Every request head read so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Connections accepted so far.
  std::size_t connections() const { return connections_; }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void loop() {
    while (wait_readable(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::unique_ptr<Session> s = sessions_ ? sessions_(fd) : std::make_unique<Session>(fd);
      if (!s->start()) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
        if (!s->buffered() && !wait_readable(s->fd())) return;
        long n = s->read(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      Answer a = handler_(head);
      s->write(a.bytes.data(), a.bytes.size());
      if (a.hold) {
        while (wait_readable(s->fd()) && s->read(buf, sizeof buf) > 0) {
        }
      }
      s->finish(a.close_notify);
    }
  }

  Handler handler_;
  SessionFactory sessions_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A fresh private folder, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quor-web-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback port that nothing listens on right now.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits until something accepts connections on the loopback port (at most ~10 s).
inline bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace quor_test
