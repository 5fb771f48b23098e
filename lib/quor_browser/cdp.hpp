#pragma once
// The DevTools connection to the local automation browser: a small WebSocket client
// of our own (handshake, masked frames out, frames in with ping answers) and the
// request-answer call on top of it. Blocking, one connection per browser action and
// one for the browser's document guard; failures are Korean message texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_browser::cdp {

using Duration = std::chrono::milliseconds;

inline constexpr std::uint8_t kText = 1;
inline constexpr std::uint8_t kPong = 10;
// The most bytes one frame may announce, and the most one gathered message may hold.
inline constexpr std::uint64_t kMaxMessage = 64ull * 1024 * 1024;

// A data message too big to hold (more than kMaxMessage bytes), as far as it is kept:
// its size, and its first and last kClipKept bytes.
struct Clipped {
  std::uint64_t size = 0;
  std::string head;
  std::string tail;
};
inline constexpr std::size_t kClipKept = 64 * 1024;

// An open WebSocket client connection over one TCP socket, read through an 8 KiB
// buffer and written unbuffered.
class Socket {
 public:
  // Takes over a connected stream socket (the handshake is the caller's).
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // One masked frame, never fragmented.
  quor_remote::Result<void> send(std::uint8_t opcode, std::string_view payload);
  // The next whole data message; pings are answered on the way, pongs dropped. A
  // message too big to hold fails the read; with `clipped` given, it is read through
  // instead and kept there in part, and the text is empty.
  quor_remote::Result<std::string> read_text(std::optional<Clipped>* clipped = nullptr);
  // Read and write time-outs of the socket.
  void set_timeout(Duration limit);
  // Whether a message has begun to arrive, waiting up to `wait` for one; also true when
  // the stream ended or failed, which the next read then tells.
  bool wait_readable(Duration wait);
  // Ends the stream both ways, from any thread: a read or write under way returns at
  // once, and every later one fails.
  void interrupt();

  // For the handshake: one line up to and including its LF (without it at the end
  // of the stream); the error text of a failed read.
  quor_remote::Result<std::string> read_line();
  // The peer ended the stream.
  bool ended() const { return ended_; }
  // A read or write gave up at the time-out.
  bool timed_out() const { return timed_out_; }

 private:
  quor_remote::Result<void> fill();
  quor_remote::Result<void> read_exact(char* out, std::size_t n);

  int fd_ = -1;
  std::vector<char> buf_ = std::vector<char>(8192);
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool timed_out_ = false;
};

// The bytes of one client frame with the given masking key (the frame table of the
// protocol: FIN and opcode, mask bit and length in 7, 16 or 64 bits, key, payload).
std::string frame(std::uint8_t opcode, std::string_view payload, std::uint32_t key);

// The WebSocket endpoint at a ws:// URL, its handshake done, with `limit` as the read
// and write time-out.
quor_remote::Result<Socket> connect(std::string_view url, Duration limit);

// One DevTools connection.
class Conn {
 public:
  // Sees each event, and each answer to a posted method, that arrives while a call
  // waits for its own answer; it may post.
  using Listener = std::function<void(Conn&, const nlohmann::json& event)>;

  Conn(Socket socket, Duration limit) : socket_(std::move(socket)), limit_(limit) {}

  // Sends one method (with the session when given) and waits, handing events and
  // answers to other ids to the listener, for its answer: the "result" value (null
  // when absent). Once a call has gone unanswered within the limit, every later call
  // fails at once with that call's message: the browser side is stuck, and the stream
  // may stop inside a message.
  quor_remote::Result<nlohmann::json> call(const std::optional<std::string>& session, std::string_view method,
                                           const nlohmann::json& params);
  // Sends one method without waiting; gives its id, whose answer goes to the listener.
  quor_remote::Result<std::uint64_t> post(const std::optional<std::string>& session, std::string_view method,
                                          const nlohmann::json& params);
  void listen(Listener listener) { listener_ = std::move(listener); }
  // Sees what is kept of each message too big to hold that `pump` reads, which then
  // goes on; without it, such a message fails the pump, and the stream with it.
  using ClippedListener = std::function<void(Conn&, const Clipped& message)>;
  void listen_clipped(ClippedListener listener) { clipped_listener_ = std::move(listener); }
  // Waits up to `wait` for a message and hands it to the listener: false when none came.
  // A failed or ended stream fails.
  quor_remote::Result<bool> pump(Duration wait);
  // See Socket::interrupt.
  void interrupt() { socket_.interrupt(); }
  // A call went unanswered within the limit: the browser side may be stuck.
  bool timed_out() const { return timeout_.has_value(); }
  // The message of the call that went unanswered.
  const std::optional<std::string>& timeout() const { return timeout_; }

  Duration limit() const { return limit_; }

 private:
  quor_remote::Result<std::uint64_t> send_request(const std::optional<std::string>& session, std::string_view method,
                                                  const nlohmann::json& params);

  std::uint64_t next_id_ = 0;
  Socket socket_;
  Duration limit_;
  Listener listener_;
  ClippedListener clipped_listener_;
  std::optional<std::string> timeout_;
};

}  // namespace quor_browser::cdp
