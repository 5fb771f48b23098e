// The guard's end and its browser's, against a stand-in: a DevTools endpoint that takes
// the guard's connection and then drops it, and a "browser" that is a shell running on
// the profile.
#include "quor_browser/keeper.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "quor_browser/test_server.hpp"
#include "quor_sys/process.hpp"
#include "quor_sys/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes one WebSocket connection, and drops it once told to.
class Endpoint {
 public:
  std::uint16_t port() const { return peer_.port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/browser/x"; }
  void drop() { drop_ = true; }
  ~Endpoint() { drop_ = true; }

 private:
  std::atomic<bool> drop_{false};
  quor_test::ScriptedPeer peer_{[this](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    const std::string accept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    (void)!::send(fd, accept.data(), accept.size(), MSG_NOSIGNAL);
    while (!drop_) std::this_thread::sleep_for(10ms);
  }};
};

using quor_sys::testing::group_gone;

// A guard whose connection ends while its browser runs on ends the browser; one whose
// browser is closing leaves it to the close.
TEST(Keeper, TheGuardsEndEndsItsBrowserUnlessItIsClosing) {
  for (bool closing : {false, true}) {
    quor_test::TempDir dir;
    const fs::path profile = dir.path() / "profile";
    fs::create_directories(profile);
    Endpoint endpoint;
    quor_sys::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "sleep 600", "sh", "--user-data-dir=" + profile.string()};
    o.out = quor_sys::Stream::Null;
    o.err = quor_sys::Stream::Null;
    auto browser = quor_sys::Child::start(o);
    ASSERT_TRUE(browser);
    std::ofstream(profile / "quor-browser.pid") << browser->pid();
    std::ofstream(profile / "DevToolsActivePort") << endpoint.port() << "\n/devtools/browser/x\n";

    auto keeper = quor_browser::keeper::hold(profile, endpoint.url(), [](std::string_view) { return true; }, 5s);
    ASSERT_TRUE(keeper && *keeper) << closing;
    if (closing) quor_browser::keeper::let_go(profile);
    endpoint.drop();
    // The guard ends (it holds no tab then), and the browser with it, or not.
    EXPECT_FALSE(quor_browser::keeper::holds(**keeper, "tab", std::chrono::steady_clock::now() + 30s)) << closing;
    EXPECT_EQ(group_gone(browser->pid(), closing ? 0s : 20s), !closing) << closing;
    quor_browser::keeper::release(profile);
    if (closing) {
      EXPECT_FALSE(group_gone(browser->pid(), 0s));
    }
  }
}

}  // namespace
