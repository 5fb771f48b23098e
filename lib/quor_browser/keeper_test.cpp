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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes one WebSocket connection, and drops it once told to.
class Endpoint {
 public:
  Endpoint() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
      const std::string accept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      (void)!::send(fd, accept.data(), accept.size(), MSG_NOSIGNAL);
      while (!drop_) std::this_thread::sleep_for(10ms);
      ::close(fd);
    });
  }
  ~Endpoint() {
    drop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/x"; }
  void drop() { drop_ = true; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> drop_{false};
  std::thread thread_;
};

// Whether every process of the group is gone (zombies count as gone), looking until
// the bound.
bool group_gone(pid_t group, std::chrono::milliseconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound;;) {
    bool runs = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
      std::istringstream fields(line.substr(line.rfind(')') + 1));
      char state = 0;
      long long parent = 0, pgrp = 0;
      if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') runs = true;
    }
    if (!runs) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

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
