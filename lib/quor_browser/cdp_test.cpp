#include "quor_browser/cdp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quor_browser/test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace {

using namespace std::chrono_literals;
using quor_browser::cdp::Conn;

// A loopback WebSocket peer that plays one script on the first connection.
class Peer : public quor_test::ScriptedPeer {
 public:
  using ScriptedPeer::ScriptedPeer;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/browser/abc"; }
};

std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

void put(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool get(int fd, char* out, std::size_t n) {
  while (n > 0) {
    long got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got, n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A server frame: never masked. `announce` overrides the length written.
std::string server_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                         std::optional<std::uint64_t> announce = std::nullopt) {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  std::uint64_t n = announce.value_or(payload.size());
  if (n <= 125) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  return f.append(payload);
}

struct ClientFrame {
  int opcode = -1;
  std::string payload;
};

ClientFrame read_client_frame(int fd) {
  unsigned char h[2];
  if (!get(fd, reinterpret_cast<char*>(h), 2)) return {};
  std::uint64_t n = h[1] & 0x7F;
  if (n == 126) {
    unsigned char e[2];
    get(fd, reinterpret_cast<char*>(e), 2);
    n = (std::uint64_t{e[0]} << 8) | e[1];
  } else if (n == 127) {
    unsigned char e[8];
    get(fd, reinterpret_cast<char*>(e), 8);
    n = 0;
    for (unsigned char b : e) n = (n << 8) | b;
  }
  char mask[4];
  get(fd, mask, 4);
  std::string p(n, '\0');
  get(fd, p.data(), n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[i % 4]);
  return {h[0] & 0x0F, p};
}

const std::string kAccept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST(Cdp, FrameLengthForms) {
  struct Case {
    std::size_t size;
    std::string head;
  };
  const Case cases[] = {
      {0, std::string("\x81\x80", 2)},
      {125, std::string("\x81\xFD", 2)},
      {126, std::string("\x81\xFE\x00\x7E", 4)},
      {65535, std::string("\x81\xFE\xFF\xFF", 4)},
      {65536, std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::string payload(c.size, 'a');
    std::string f = quor_browser::cdp::frame(quor_browser::cdp::kText, payload, 0x01020304);
    ASSERT_EQ(f.size(), c.head.size() + 4 + c.size) << c.size;
    EXPECT_EQ(f.substr(0, c.head.size()), c.head) << c.size;
    EXPECT_EQ(f.substr(c.head.size(), 4), std::string("\x01\x02\x03\x04", 4));
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(f[c.head.size() + 4 + i], 'a' ^ "\x01\x02\x03\x04"[i % 4]);
  }
  EXPECT_EQ(quor_browser::cdp::frame(quor_browser::cdp::kPong, "", 0)[0], '\x8A');
}

// The handshake, the request's exact text, and an answer that comes after an event, an
// answer to an older id and a text that is not JSON, split in two fragments around a
// ping, which is answered with the same bytes.
TEST(Cdp, CallSkipsEventsAndAnswersPings) {
  std::string head, request;
  ClientFrame pong;
  auto peer = std::make_unique<Peer>([&](int fd) {
    head = read_head(fd);
    put(fd, kAccept);
    request = read_client_frame(fd).payload;
    put(fd, server_frame(1, R"({"method":"Target.targetCreated","params":{}})"));
    put(fd, server_frame(1, R"({"id":0,"result":{"old":true}})"));
    put(fd, server_frame(1, "not json"));
    put(fd, server_frame(1, R"({"id":1,"res)", false));
    put(fd, server_frame(9, "ping-bytes"));
    put(fd, server_frame(0, R"(ult":{"targetInfos":[]}})", true));
    pong = read_client_frame(fd);
  });
  auto socket = quor_browser::cdp::connect(peer->url(), 5s);
  ASSERT_TRUE(socket) << socket.error().message();
  Conn conn(std::move(*socket), 5s);
  auto result = conn.call(std::nullopt, "Target.getTargets", nlohmann::json::object());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, nlohmann::json::parse(R"({"targetInfos":[]})"));
  peer.reset();  // the peer has read the pong
  EXPECT_EQ(request, R"({"id":1,"method":"Target.getTargets","params":{}})");
  EXPECT_TRUE(head.starts_with("GET /devtools/browser/abc HTTP/1.1\r\nHost: 127.0.0.1:")) << head;
  auto key_at = head.find("Sec-WebSocket-Key: ");
  ASSERT_NE(key_at, std::string::npos);
  EXPECT_EQ(head.find("\r\n", key_at) - key_at, 19u + 24u);
  EXPECT_NE(head.find("Sec-WebSocket-Version: 13\r\n\r\n"), std::string::npos);
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, "ping-bytes");
}

TEST(Cdp, AnswersAndSessions) {
  std::vector<std::string> requests;
  Peer peer([&](int fd) {
    read_head(fd);
    put(fd, kAccept);
    requests.push_back(read_client_frame(fd).payload);
    put(fd, server_frame(1, R"({"id":1,"error":{"code":-32000}})"));
    requests.push_back(read_client_frame(fd).payload);
    put(fd, server_frame(1, R"({"id":2,"error":{"message":"No node with given id found"}})"));
    requests.push_back(read_client_frame(fd).payload);
    put(fd, server_frame(1, R"({"id":3})"));
  });
  auto socket = quor_browser::cdp::connect(peer.url(), 5s);
  ASSERT_TRUE(socket);
  Conn conn(std::move(*socket), 5s);
  auto a = conn.call(std::nullopt, "Page.navigate", {{"url", "x"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "Page.navigate: 오류");
  auto b = conn.call("S1", "DOM.resolveNode", {{"backendNodeId", 5}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "DOM.resolveNode: No node with given id found");
  auto c = conn.call("S1", "Page.enable", nullptr);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_null());
  EXPECT_EQ(requests[1], R"({"id":2,"method":"DOM.resolveNode","params":{"backendNodeId":5},"sessionId":"S1"})");
  EXPECT_EQ(requests[2], R"({"id":3,"method":"Page.enable","params":{},"sessionId":"S1"})");
}

// What the peer sends after the handshake, and the message of the read.
TEST(Cdp, ReadFailures) {
  constexpr std::uint64_t kMax = 64ull * 1024 * 1024;
  struct Case {
    const char* what;
    std::function<void(int)> send;
    std::string want;
  };
  const Case cases[] = {
      {"frame over 64 MiB", [](int fd) { put(fd, server_frame(1, "", true, kMax + 1)); }, "브라우저 응답이 너무 크다"},
      {"message over 64 MiB",
       [](int fd) {
         put(fd, server_frame(1, "0123456789", false));
         put(fd, server_frame(0, "", true, kMax - 5));
       },
       "브라우저 응답이 너무 크다"},
      {"close", [](int fd) { put(fd, server_frame(8, "")); }, "브라우저가 연결을 닫았다"},
      {"not UTF-8", [](int fd) { put(fd, server_frame(1, "\xff\xfe")); }, "브라우저 응답이 UTF-8 이 아니다"},
      {"end of stream", [](int) {}, "브라우저와 주고받지 못했다: 연결이 끝났다"},
  };
  for (const auto& c : cases) {
    Peer peer([&](int fd) {
      read_head(fd);
      put(fd, kAccept);
      c.send(fd);
    });
    auto socket = quor_browser::cdp::connect(peer.url(), 5s);
    ASSERT_TRUE(socket) << c.what;
    auto got = socket->read_text();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
}

TEST(Cdp, MessageOfExactly64MiB) {
  const std::string big(64ull * 1024 * 1024, 'x');
  Peer peer([&](int fd) {
    read_head(fd);
    put(fd, kAccept);
    put(fd, server_frame(1, big));
  });
  auto socket = quor_browser::cdp::connect(peer.url(), 10s);
  ASSERT_TRUE(socket);
  auto got = socket->read_text();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), big.size());
}

TEST(Cdp, ConnectFailures) {
  EXPECT_EQ(quor_browser::cdp::connect("http://127.0.0.1:1/", 1s).error().message(), "ws:// 주소가 아니다");
  {
    Peer peer([](int fd) {
      read_head(fd);
      put(fd, "HTTP/1.1 403 Forbidden  \r\nContent-Length: 0\r\n\r\n");
    });
    auto refused = quor_browser::cdp::connect(peer.url(), 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "브라우저가 연결을 받지 않았다: HTTP/1.1 403 Forbidden");
  }
  // A port that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto closed = quor_browser::cdp::connect("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", 1s);
  ::close(fd);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "브라우저에 붙지 못했다: Connection refused");
}

// A browser that says nothing: the read time-out ends the call with the time-out
// message, and every later call fails with it at once, without being sent.
TEST(Cdp, SilentPeerEndsTheCall) {
  std::atomic<bool> done{false};
  std::atomic<int> received{0};
  Peer peer([&](int fd) {
    read_head(fd);
    put(fd, kAccept);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    while (!done) {
      if (::poll(&p, 1, 10) > 0 && read_client_frame(fd).opcode == quor_browser::cdp::kText) ++received;
    }
  });
  quor_test::ReleaseOnExit release{done};
  auto socket = quor_browser::cdp::connect(peer.url(), 5s);
  ASSERT_TRUE(socket);
  Conn conn(std::move(*socket), 300ms);
  auto got = conn.call(std::nullopt, "Browser.getVersion", nlohmann::json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "브라우저가 Browser.getVersion 에 제때 답하지 않았다");
  EXPECT_TRUE(conn.timed_out());
  auto next = conn.call("S1", "Runtime.evaluate", nlohmann::json::object());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), got.error().message());
  EXPECT_FALSE(conn.post("S1", "Page.enable", nlohmann::json::object()));
  // The one call that went out reaches the peer, and a while later nothing else has.
  EXPECT_TRUE(quor_sys::testing::eventually([&] { return received > 0; }));
  std::this_thread::sleep_for(100ms);
  done = true;
  EXPECT_EQ(received, 1);
}

// Messages are handed to the listener one wait at a time; a wait with nothing coming
// gives false; and an interruption from another thread ends a wait that nothing else
// would end, as a failure.
// With a listener for them, a message too big to hold is read through, in one frame or
// in fragments with a ping between them: its first and last bytes are kept, and the
// pump goes on with the next message.
TEST(Cdp, PumpReadsPastAMessageTooBigToHold) {
  using quor_browser::cdp::Clipped;
  using quor_browser::cdp::kClipKept;
  const std::string head = R"({"method":"Big","params":{"x":")", tail = R"("},"sessionId":"S9"})";
  const std::string filler(64ull * 1024 * 1024, 'x');
  const std::string whole = head + filler + tail;
  for (bool fragments : {false, true}) {
    std::atomic<bool> done{false};
    Peer peer([&](int fd) {
      read_head(fd);
      put(fd, kAccept);
      if (fragments) {
        put(fd, server_frame(1, head, false));
        put(fd, server_frame(0, filler.substr(0, 1000), false));
        put(fd, server_frame(9, "ping"));
        put(fd, server_frame(0, filler.substr(1000), false));
        put(fd, server_frame(0, tail, true));
      } else {
        put(fd, server_frame(1, whole));
      }
      put(fd, server_frame(1, R"({"method":"Next","params":{}})"));
      while (!done) std::this_thread::sleep_for(10ms);
    });
    quor_test::ReleaseOnExit release{done};
    // The socket's read limit until a call sets its own: long enough that only a hang
    // ends the read of the large message on a loaded machine.
    auto socket = quor_browser::cdp::connect(peer.url(), 60s);
    ASSERT_TRUE(socket) << fragments;
    Conn conn(std::move(*socket), 60s);
    std::vector<Clipped> clipped;
    std::vector<nlohmann::json> seen;
    conn.listen([&](Conn&, const nlohmann::json& event) { seen.push_back(event); });
    conn.listen_clipped([&](Conn&, const Clipped& message) { clipped.push_back(message); });
    for (int i = 0; i < 2; ++i) {
      auto got = conn.pump(30s);
      ASSERT_TRUE(got) << fragments << ": " << got.error().message();
      EXPECT_TRUE(*got) << fragments;
    }
    done = true;
    ASSERT_EQ(clipped.size(), 1u) << fragments;
    EXPECT_EQ(clipped[0].size, whole.size()) << fragments;
    EXPECT_EQ(clipped[0].head, whole.substr(0, kClipKept)) << fragments;
    EXPECT_EQ(clipped[0].tail, whole.substr(whole.size() - kClipKept)) << fragments;
    ASSERT_EQ(seen.size(), 1u) << fragments;
    EXPECT_EQ(seen[0]["method"], "Next") << fragments;
  }
}

TEST(Cdp, PumpAndInterrupt) {
  std::atomic<bool> done{false};
  Peer peer([&](int fd) {
    read_head(fd);
    put(fd, kAccept);
    put(fd, server_frame(1, R"({"method":"Target.attachedToTarget","params":{"sessionId":"S1"}})"));
    while (!done) std::this_thread::sleep_for(10ms);
  });
  quor_test::ReleaseOnExit release{done};
  auto socket = quor_browser::cdp::connect(peer.url(), 5s);
  ASSERT_TRUE(socket);
  Conn conn(std::move(*socket), 60s);
  std::vector<nlohmann::json> seen;
  conn.listen([&](Conn&, const nlohmann::json& event) { seen.push_back(event); });
  auto first = conn.pump(30s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"]["sessionId"], "S1");
  auto quiet = conn.pump(50ms);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_FALSE(*quiet);

  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    conn.interrupt();
  });
  auto ended = conn.pump(60s);
  stopper.join();
  EXPECT_FALSE(ended);
  EXPECT_EQ(seen.size(), 1u);
  done = true;
}

// A signal handled on the waiting thread (a child's end, say) is no message and no end
// of the stream: the wait just ends early, and the connection stays usable.
TEST(Cdp, SignalDuringAPumpIsNoFailure) {
  std::atomic<bool> done{false};
  Peer peer([&](int fd) {
    read_head(fd);
    put(fd, kAccept);
    while (!done) std::this_thread::sleep_for(10ms);
    put(fd, server_frame(1, R"({"method":"Page.loadEventFired","params":{}})"));
  });
  quor_test::ReleaseOnExit release{done};
  struct sigaction on{};
  on.sa_handler = [](int) {};  // no SA_RESTART: the wait is cut short
  struct sigaction before{};
  ASSERT_EQ(::sigaction(SIGUSR2, &on, &before), 0);
  auto socket = quor_browser::cdp::connect(peer.url(), 5s);
  ASSERT_TRUE(socket);
  Conn conn(std::move(*socket), 1s);
  std::vector<nlohmann::json> seen;
  conn.listen([&](Conn&, const nlohmann::json& event) { seen.push_back(event); });
  std::atomic<bool> pumped{false};
  const pthread_t waiter = ::pthread_self();
  std::thread signaller([&] {
    // A while of signals, then quiet: a read begun in error would sit out its time-out.
    for (int round = 0; round < 40 && !pumped; ++round) {
      ::pthread_kill(waiter, SIGUSR2);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto cut = conn.pump(10s);
  pumped = true;
  signaller.join();
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_FALSE(*cut);
  done = true;
  auto next = conn.pump(30s);
  ::sigaction(SIGUSR2, &before, nullptr);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(*next);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
