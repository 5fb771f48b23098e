#include "quor_browser/cdp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "quor_browser/b64.hpp"
#include "quor_browser/host.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser::cdp {

using quor_remote::fail;
using quor_remote::Result;

namespace {

std::string exchange_error(std::string_view why) { return "브라우저와 주고받지 못했다: " + std::string(why); }

// xorshift64 (13, 7, 17), seeded from the clock and the process id. Masking keys only
// need to be unpredictable to the page, not secret.
class FrameRng {
 public:
  FrameRng() {
    timespec ts{};
    std::uint64_t t = 0x9E3779B97F4A7C15ull;
    if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0)
      t = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
    state_ = t ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    if (state_ == 0) state_ = 0x9E3779B97F4A7C15ull;
  }
  std::uint64_t step() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

std::string errno_text(int err) { return std::strerror(err); }

// Connects to one address within the limit.
int connect_one(const addrinfo* ai, Duration limit, int& err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      ::close(fd);
      return -1;
    }
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    int so = 0;
    socklen_t len = sizeof so;
    if (ready <= 0) {
      so = ready == 0 ? ETIMEDOUT : errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) {
      so = errno;
    }
    if (so != 0) {
      err = so;
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::string frame(std::uint8_t opcode, std::string_view payload, std::uint32_t key) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0xFE));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                  static_cast<char>(key)};
  out.append(mask, 4);
  std::size_t at = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[at + i] = static_cast<char>(out[at + i] ^ mask[i % 4]);
  return out;
}

Socket::Socket(Socket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      end_(o.end_),
      ended_(o.ended_),
      timed_out_(o.timed_out_) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
    end_ = o.end_;
    ended_ = o.ended_;
    timed_out_ = o.timed_out_;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::set_timeout(Duration limit) {
  auto ms = std::max<long long>(limit.count(), 1);
  timeval tv{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool Socket::wait_readable(Duration wait) {
  if (pos_ < end_) return true;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
  // A signal that cut the wait short brings no message: the caller waits again, where a
  // read now would sit out the socket's whole time-out and end the stream for nothing.
  if (ready < 0 && errno == EINTR) return false;
  return ready != 0;
}

void Socket::interrupt() { ::shutdown(fd_, SHUT_RDWR); }

Result<void> Socket::fill() {
  for (;;) {
    long n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) {
      ended_ = true;
      return fail(exchange_error("연결이 끝났다"));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) timed_out_ = true;
    return fail(exchange_error(errno_text(errno)));
  }
}

Result<void> Socket::read_exact(char* out, std::size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      // A large payload goes straight from the socket into place.
      if (n >= buf_.size()) {
        long got = ::recv(fd_, out, n, 0);
        if (got > 0) {
          out += got, n -= static_cast<std::size_t>(got);
          continue;
        }
        if (got == 0) return fail(exchange_error("연결이 끝났다"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) timed_out_ = true;
        return fail(exchange_error(errno_text(errno)));
      }
      if (auto f = fill(); !f) return f;
    }
    std::size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take, out += take, n -= take;
  }
  return {};
}

Result<std::string> Socket::read_line() {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      auto f = fill();
      if (!f) {
        if (ended_ && !line.empty()) return line;
        return std::unexpected(std::move(f.error()));
      }
    }
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : end_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (lf) return line;
    if (line.size() > 64 * 1024) return fail(exchange_error("응답 머리가 너무 길다"));
  }
}

Result<void> Socket::send(std::uint8_t opcode, std::string_view payload) {
  FrameRng rng;
  std::string bytes = frame(opcode, payload, static_cast<std::uint32_t>(rng.step()));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    long put = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) timed_out_ = true;
      return fail(exchange_error(errno_text(errno)));
    }
    p += put, left -= static_cast<std::size_t>(put);
  }
  return {};
}

namespace {

// Keeps the first and the last kClipKept bytes of what passes.
void keep(Clipped& clip, std::string_view bytes) {
  if (clip.head.size() < kClipKept) clip.head.append(bytes.substr(0, kClipKept - clip.head.size()));
  if (bytes.size() >= kClipKept) {
    clip.tail.assign(bytes.substr(bytes.size() - kClipKept));
  } else {
    clip.tail.append(bytes);
    if (clip.tail.size() > kClipKept) clip.tail.erase(0, clip.tail.size() - kClipKept);
  }
  clip.size += bytes.size();
}

}  // namespace

Result<std::string> Socket::read_text(std::optional<Clipped>* clipped) {
  std::string message;
  // The message once it is known to be too big: read through, kept in part.
  std::optional<Clipped> clip;
  for (;;) {
    unsigned char head[2];
    if (auto r = read_exact(reinterpret_cast<char*>(head), 2); !r) return std::unexpected(std::move(r.error()));
    bool fin = (head[0] & 0x80) != 0;
    std::uint8_t opcode = head[0] & 0x0F;
    bool masked = (head[1] & 0x80) != 0;
    std::uint64_t len = head[1] & 0x7F;
    if (len == 126) {
      unsigned char ext[2];
      if (auto r = read_exact(reinterpret_cast<char*>(ext), 2); !r) return std::unexpected(std::move(r.error()));
      len = (std::uint64_t{ext[0]} << 8) | ext[1];
    } else if (len == 127) {
      unsigned char ext[8];
      if (auto r = read_exact(reinterpret_cast<char*>(ext), 8); !r) return std::unexpected(std::move(r.error()));
      len = 0;
      for (unsigned char b : ext) len = (len << 8) | b;
      if (len > kMaxMessage && !clipped) return fail("브라우저 응답이 너무 크다");
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked)
      if (auto r = read_exact(reinterpret_cast<char*>(mask), 4); !r) return std::unexpected(std::move(r.error()));
    bool data = opcode != 8 && opcode != 9 && opcode != 10;
    // Fragments are gathered into one message, and the whole message is held to the
    // same bound as one frame.
    if (data && !clip && message.size() + len > kMaxMessage) {
      if (!clipped) return fail("브라우저 응답이 너무 크다");
      clip.emplace();
      keep(*clip, message);
      std::string().swap(message);
    }
    if (data && clip) {
      std::string chunk(std::min<std::uint64_t>(len, 1 << 20), '\0');
      for (std::uint64_t at = 0; at < len;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len - at, chunk.size()));
        if (auto r = read_exact(chunk.data(), n); !r) return std::unexpected(std::move(r.error()));
        if (masked)
          for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(chunk[i] ^ mask[(at + i) % 4]);
        keep(*clip, std::string_view(chunk.data(), n));
        at += n;
      }
      if (fin) {
        *clipped = std::move(clip);
        return std::string();
      }
      continue;
    }
    std::string payload(static_cast<std::size_t>(len), '\0');
    if (auto r = read_exact(payload.data(), payload.size()); !r) return std::unexpected(std::move(r.error()));
    if (masked)
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (opcode == 9) {
      if (auto r = send(kPong, payload); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    if (opcode == 10) continue;
    if (opcode == 8) return fail("브라우저가 연결을 닫았다");
    message.append(payload);
    if (fin) {
      if (!quor_remote::unicode::valid_utf8(message)) return fail("브라우저 응답이 UTF-8 이 아니다");
      return message;
    }
  }
}

Result<Socket> connect(std::string_view url, Duration limit) {
  if (!url.starts_with("ws://")) return fail("ws:// 주소가 아니다");
  std::string_view rest = url.substr(5);
  std::size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string path(slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1));

  auto hp = host::host_port(authority, 80);
  if (!hp) return fail("브라우저에 붙지 못했다: 주소를 읽지 못했다");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(hp->second);
  if (int rc = ::getaddrinfo(hp->first.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(std::string("브라우저에 붙지 못했다: ") + ::gai_strerror(rc));
  int fd = -1;
  int err = ECONNREFUSED;
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) fd = connect_one(ai, limit, err);
  ::freeaddrinfo(found);
  if (fd < 0) return fail("브라우저에 붙지 못했다: " + errno_text(err));

  Socket socket(fd);
  socket.set_timeout(limit);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  FrameRng rng;
  std::string key_bytes(16, '\0');
  for (char& c : key_bytes) c = static_cast<char>(rng.step() & 0xFF);
  std::string request = "GET /" + path + " HTTP/1.1\r\nHost: " + authority +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + b64::encode(key_bytes) +
                        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    long put = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(exchange_error(errno_text(errno)));
    }
    sent += static_cast<std::size_t>(put);
  }
  auto status = socket.read_line();
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->find(" 101 ") == std::string::npos)
    return fail("브라우저가 연결을 받지 않았다: " + std::string(quor_remote::unicode::trim(*status)));
  for (;;) {
    auto line = socket.read_line();
    if (!line) {
      if (socket.ended()) break;
      return std::unexpected(std::move(line.error()));
    }
    if (*line == "\r\n") break;
  }
  return socket;
}

Result<std::uint64_t> Conn::send_request(const std::optional<std::string>& session, std::string_view method,
                                         const nlohmann::json& params) {
  std::uint64_t id = ++next_id_;
  nlohmann::json request = {{"id", id},
                            {"method", method},
                            {"params", params.is_null() ? nlohmann::json::object() : params}};
  if (session) request["sessionId"] = *session;
  if (auto sent = socket_.send(kText, request.dump()); !sent) return std::unexpected(std::move(sent.error()));
  return id;
}

Result<std::uint64_t> Conn::post(const std::optional<std::string>& session, std::string_view method,
                                 const nlohmann::json& params) {
  if (timeout_) return fail(*timeout_);
  return send_request(session, method, params);
}

Result<bool> Conn::pump(Duration wait) {
  if (!socket_.wait_readable(wait)) return false;
  std::optional<Clipped> clipped;
  auto text = socket_.read_text(clipped_listener_ ? &clipped : nullptr);
  if (!text) return std::unexpected(std::move(text.error()));
  if (clipped) {
    clipped_listener_(*this, *clipped);
    return true;
  }
  auto message = quor_remote::parse_json(*text).value_or(nlohmann::json());
  if (message.is_object() && listener_) listener_(*this, message);
  return true;
}

Result<nlohmann::json> Conn::call(const std::optional<std::string>& session, std::string_view method,
                                  const nlohmann::json& params) {
  if (timeout_) return fail(*timeout_);
  auto late = [&] {
    timeout_ = "브라우저가 " + std::string(method) + " 에 제때 답하지 않았다";
    return fail(*timeout_);
  };
  auto sent = send_request(session, method, params);
  if (!sent) return socket_.timed_out() ? late() : std::unexpected(std::move(sent.error()));
  std::uint64_t id = *sent;
  socket_.set_timeout(limit_);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start > limit_) return late();
    auto text = socket_.read_text();
    if (!text) return socket_.timed_out() ? late() : std::unexpected(std::move(text.error()));
    auto answer = quor_remote::parse_json(*text).value_or(nlohmann::json());
    if (!answer.is_object()) continue;
    auto it = answer.find("id");
    if (it == answer.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) {
      if (listener_) listener_(*this, answer);
      continue;
    }
    if (auto err = answer.find("error"); err != answer.end()) {
      std::string why = "오류";
      if (err->is_object())
        if (auto m = err->find("message"); m != err->end() && m->is_string()) why = m->get<std::string>();
      return fail(std::string(method) + ": " + why);
    }
    if (auto result = answer.find("result"); result != answer.end()) return *result;
    return nlohmann::json(nullptr);
  }
}

}  // namespace quor_browser::cdp
