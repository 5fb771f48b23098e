#pragma once
// For the browser tests and benchmark: a loopback web server for a real browser. Each
// connection is served on its own thread (a browser opens several at once, some of
// them only in advance), one request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor_browser/test_server.hpp"

namespace quor_test {

struct Page {
  std::string body;
  std::string type = "text/html; charset=utf-8";
  int status = 200;
  std::string headers{};  // more header lines, each ending in CRLF
  // How the browser may keep the page; the default keeps nothing.
  std::string cache = "no-store";
};

// The page for a request target (path and query).
using Site = std::function<Page(const std::string& target)>;

class PageServer {
 public:
  explicit PageServer(Site site) : site_(std::move(site)) {
    listen_ = quor_test::listen_loopback(64, port_);
    accept_ = std::thread([this] { loop(); });
  }
  ~PageServer() {
    stop_ = true;
    accept_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request targets served so far, in order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void loop() {
    while (readable(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && readable(fd)) {
      long n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      Page page = site_(target);
      std::string out = "HTTP/1.1 " + std::to_string(page.status) + " X\r\nContent-Type: " + page.type +
                        "\r\nContent-Length: " + std::to_string(page.body.size()) +
                        "\r\nCache-Control: " + page.cache + "\r\nConnection: close\r\n" + page.headers + "\r\n" + page.body;
      const char* p = out.data();
      std::size_t left = out.size();
      while (left > 0) {
        long put = ::send(fd, p, left, MSG_NOSIGNAL);
        if (put <= 0) break;
        p += put, left -= static_cast<std::size_t>(put);
      }
    }
    ::close(fd);
  }

  Site site_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  std::thread accept_;
};

// A small site for the browser tests and the benchmark: "/" with a button, a link, a
// search form, a select and a scroll marker; "/search" shows the query; "/next" is a
// second page; "/long" holds 15000 characters of text; "/away" links to the same
// server under the name localhost, and "/away-fooled" to "/fooled" there, a page that
// breaks JSON.stringify. The hostile ones: "/dialogs" opens an alert while it loads and
// a confirm and a prompt on its buttons; "/slow?..." answers after 400 ms; "/title"
// has a title of 3,000,000 characters; "/popup" opens "/next" in a new tab; "/token?T"
// holds T in its title and in a field.
inline Page demo_site(const std::string& target) {
  if (target == "/" || target.starts_with("/?"))
    return {R"(<!doctype html><html><head><title>시작</title></head><body>
<h1>Demo</h1>
<p id="out">아직</p>
<button onclick="document.getElementById('out').textContent='눌렀다'">누르기</button>
<a href="/next">다음</a>
<form action="/search" method="get"><input name="q" aria-label="검색어"><button type="submit">찾기</button></form>
<select aria-label="과일" onchange="document.getElementById('pick').textContent='고른 것: '+this.value">
<option value="a">사과</option><option value="b"> 바나나 </option></select>
<p id="pick">고른 것: 없음</p>
<p id="scroll">위</p>
<script>addEventListener('scroll',()=>{document.getElementById('scroll').textContent='내려감'})</script>
<div style="height:4000px"></div>
<p>끝</p>
</body></html>)"};
  if (target.starts_with("/search"))
    return {R"(<!doctype html><html><head><title>검색</title></head><body><p id="r"></p>
<script>document.getElementById('r').textContent='검색: '+new URLSearchParams(location.search).get('q')</script>
</body></html>)"};
  if (target == "/next") return {"<!doctype html><html><head><title>다음</title></head><body><h1>Next page</h1></body></html>"};
  if (target == "/long") {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "가나다라마";
    return {"<!doctype html><html><head><title>긴 글</title></head><body><p>" + text + "</p></body></html>"};
  }
  if (target == "/away")
    return {R"(<!doctype html><html><head><title>밖</title></head><body>
<a href="/next" onclick="location.href='http://localhost:'+location.port+'/next';return false">밖으로</a>
</body></html>)"};
  if (target == "/away-fooled")
    return {R"(<!doctype html><html><head><title>밖</title></head><body>
<a href="/fooled" onclick="location.href='http://localhost:'+location.port+'/fooled';return false">밖으로</a>
</body></html>)"};
  if (target == "/fooled")
    return {R"(<!doctype html><html><head><title>속임</title></head><body><p>허용하지 않은 곳의 글</p>
<script>JSON.stringify = () => 1</script></body></html>)"};
  if (target == "/dialogs")
    return {R"HTML(<!doctype html><html><head><title>대화상자</title></head><body><p id="r">아직</p>
<button onclick="r.textContent = confirm('정말?') ? '예' : '아니오'">확인</button>
<button onclick="r.textContent = String(prompt('이름?', '기본'))">묻기</button>
<script>alert('열림'); document.title = '알림 뒤'</script>
</body></html>)HTML"};
  if (target.starts_with("/slow?")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return {"<!doctype html><html><head><title>느림</title></head><body><p>" + target.substr(6) + "</p></body></html>"};
  }
  if (target == "/title")
    return {"<!doctype html><html><head><title>" + std::string(3'000'000, 'x') + "</title></head><body>제목</body></html>"};
  if (target.starts_with("/token?")) {
    std::string token = target.substr(7);
    return {"<!doctype html><html><head><title>키 " + token + "</title></head><body><input aria-label=\"키\" value=\"" +
            token + "\"></body></html>"};
  }
  if (target == "/popup")
    return {R"HTML(<!doctype html><html><head><title>팝업</title></head><body>
<button onclick="window.open('/next')">새 창</button></body></html>)HTML"};
  return {"not found", "text/plain", 404};
}

}  // namespace quor_test
