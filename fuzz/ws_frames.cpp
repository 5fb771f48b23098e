// Bytes as what the browser sends on the DevTools WebSocket after the handshake: the
// reader must end every input with messages or a message text, within the size
// bounds, answering pings on the way.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "quor_browser/cdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The writer feeds the input and then ends the stream; the pongs it is sent are
  // drained so that neither side blocks.
  std::thread writer([&] {
    const auto* p = reinterpret_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
      long n = ::send(fds[1], p, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      p += n, left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    char sink[4096];
    while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
    }
  });
  {
    quor_browser::cdp::Socket socket(fds[0]);
    socket.set_timeout(std::chrono::seconds(5));
    for (int i = 0; i < 64; ++i) {
      auto message = socket.read_text();
      if (!message) break;
      if (message->size() > quor_browser::cdp::kMaxMessage) std::abort();
    }
  }  // closes fds[0], which ends the writer's drain
  writer.join();
  ::close(fds[1]);
  return 0;
}
