// The bridge, driven the way the page drives it: messages injected as the web view
// hands them over, a loopback server standing in for the team server, and every check
// made on what the bridge posts back into the page and what the server received.
#include "host_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "headless.hpp"
#include "host_session.hpp"
#include "main.hpp"
#include "quor_remote/json.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/test_server.hpp"
#include "test_util.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sys/prctl.h>

#include <atomic>
#include <cstring>

// The address sanitizer's allocator calls these on every allocation and release.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace quor_app::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quor_runner::test::Canned;
using quor_runner::test::TestServer;
using ::testing::HasSubstr;

constexpr const char* kPage = "quor://localhost/index.html";
constexpr const char* kRejected = R"({"error":"앱이 받지 않는 요청입니다"})";

// What the bridge posted into the page: the message and the page generation it was
// made for.
struct Posted {
  json message;
  std::uint64_t generation = 0;
};

// A gate the server's handlers wait at until the test opens it.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_for_waiters(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class PageBridge : public test::ConfigDir {
 protected:
  void SetUp() override {
    test::ConfigDir::SetUp();
    config::set_address_rules({quor_runner::client::norm_server, quor_runner::client::check_transport,
                               quor_runner::client::built_in_server});
    server = std::make_unique<TestServer>();
    set_server(server->url());
    start();
  }
  void TearDown() override {
    if (latch) latch->release();
    if (posts) posts->release();
    bridge.reset();
    server.reset();
    test::ConfigDir::TearDown();
  }

  void set_server(const std::string& url) { write("desktop.json", json{{"server", url}}.dump()); }

  // A new bridge, as at start-up; returns once its login thread has said its last.
  // `waker` runs on the posting thread after each event is on the channel.
  void start(std::function<void()> waker = {}) {
    channel = std::make_shared<EventChannel>();
    if (waker) channel->set_waker(std::move(waker));
    bridge = host::Bridge::create(Proxy(channel));
    wait_event<UserEvent::ShowNotice>();
  }

  void send(const json& message) { bridge->on_message(kPage, message.dump()); }
  void send_text(const std::string& text) { bridge->on_message(kPage, text); }

  // Takes the channel's events until one satisfies `pred`; the others are kept.
  template <class Pred>
  std::optional<UserEvent> next_event(Pred pred) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (pred(events[i])) {
        auto e = std::move(events[i]);
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        return e;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (auto e = channel->pop_until(deadline)) {
      if (pred(*e)) return e;
      events.push_back(std::move(*e));
    }
    return std::nullopt;
  }

  template <class T>
  T wait_event() {
    auto e = next_event([](const UserEvent& e) { return std::holds_alternative<T>(e.value); });
    EXPECT_TRUE(e) << "no event " << typeid(T).name();
    return e ? std::get<T>(e->value) : T{};
  }

  Posted wait_post(const std::function<bool(const json&)>& pred) {
    auto e = next_event([&](const UserEvent& e) {
      auto* p = std::get_if<UserEvent::PostToPage>(&e.value);
      return p && pred(json::parse(p->json));
    });
    EXPECT_TRUE(e) << "nothing posted that matches";
    if (!e) return {};
    auto& p = std::get<UserEvent::PostToPage>(e->value);
    return {json::parse(p.json), p.generation};
  }

  json response(const json& id) {
    return wait_post([&](const json& m) { return m["type"] == "response" && m["id"] == id; }).message;
  }

  // Every message posted so far (after the channel has been drained).
  std::vector<json> posted_now() {
    while (auto e = channel->try_pop()) events.push_back(std::move(*e));
    std::vector<json> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<UserEvent::PostToPage>(&e.value)) out.push_back(json::parse(p->json));
    return out;
  }

  // Forgets the events of these types taken so far.
  template <class... T>
  void drop_events() {
    while (auto e = channel->try_pop()) events.push_back(std::move(*e));
    std::erase_if(events, [](const UserEvent& e) { return (std::holds_alternative<T>(e.value) || ...); });
  }

  template <class T>
  int count_events() {
    while (auto e = channel->try_pop()) events.push_back(std::move(*e));
    int n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e.value);
    return n;
  }

  json request(const json& id, const std::string& method, const std::string& path, json extra = json::object()) {
    json m = {{"type", "request"}, {"id", id}, {"method", method}, {"path", path}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }

  json login(const json& id, bool remember) {
    send(request(id, "POST", "/api/login",
                 {{"body", {{"login_id", "kim"}, {"password", "pw"}, {"remember", remember}, {"device", "page's"}}}}));
    return response(id);
  }

  json saved_file() {
    auto text = read("desktop-session.json");
    return text.empty() ? json() : json::parse(text);
  }

  // The server holds requests to `path` until the latch opens.
  void hold(const std::string& path) {
    latch = std::make_shared<Latch>();
    server->handle(path, [l = latch](const httplib::Request&, httplib::Response& res) {
      l->wait();
      res.set_content(R"({"held":true})", "application/json");
    });
  }

  // A request over 1 MiB, written as the page writes it: "type" first, "id" last.
  static std::string large_request(int id, const std::string& path, const std::string& tail = "") {
    return R"({"type":"request","method":"POST","path":")" + path + R"(","body":{"data":")" +
           std::string(1100000, 'x') + R"("},"id":)" + std::to_string(id) + tail + "}";
  }

  std::unique_ptr<TestServer> server;
  std::shared_ptr<EventChannel> channel;
  std::shared_ptr<host::Bridge> bridge;
  std::vector<UserEvent> events;
  std::shared_ptr<Latch> latch;
  std::shared_ptr<Latch> posts;  // where a test holds posting threads
};

TEST_F(PageBridge, ForwardsJsonBodiesAndScrubsTheAnswer) {
  server->can("/api/knowledge", Canned{200, R"({"ok":true,"user":{"Token":"t","name":"kim"}})"});
  send(request(1, "POST", "/api/knowledge", {{"body", {{"b", 1}, {"a", {true, nullptr}}}}}));
  auto r = response(1);
  EXPECT_EQ(r, (json{{"type", "response"}, {"id", 1}, {"status", 200}, {"text", R"({"ok":true,"user":{"name":"kim"}})"}}));
  auto seen = server->last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"a":[true,null],"b":1})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_FALSE(seen.has("Cookie"));

  send(request(-7, "PUT", "/api/knowledge/3", {{"body", nullptr}}));
  EXPECT_EQ(response(-7)["status"], 404);
  EXPECT_EQ(server->last().body, "null");

  // The answer's status and text go to the page whatever the status.
  server->can("/api/flows", Canned{500, "boom", "text/plain"});
  send(request(2, "GET", "/api/flows?limit=5"));
  EXPECT_EQ(response(2), (json{{"type", "response"}, {"id", 2}, {"status", 500}, {"text", "boom"}}));
  server->can("/api/flows", Canned{200, "your session ended", "text/plain"});
  send(request(3, "GET", "/api/flows"));
  EXPECT_EQ(response(3)["error"], "응답을 안전하게 처리하지 못해 화면으로 보내지 않았습니다");
}

TEST_F(PageBridge, RejectsWhatTheRoutesDoNotAllowBeforeAnyNetworkCall) {
  struct Case {
    json message;
  } cases[] = {
      {request(10, "GET", "/api/flows/x/runs")},
      {request(11, "get", "/api/me")},
      {request(12, "PUT", "/api/flows/7/runs")},
      {request(13, "POST", "/api/figures/3/image", {{"binary", true}})},
      {request(14, "GET", "/api/me", {{"binary", true}})},
      {request(15, "GET", "/api/figures/3/image", {{"binary", "yes"}})},
      {request(16, "POST", "/api/knowledge", {{"form", {{"name", "x"}}}})},
      {request(17, "POST", "/api/knowledge", {{"form", {{{"name", "n"}, {"value", 5}}}}})},
      {request(18, "POST", "/api/knowledge", {{"form", {{{"name", "n"}, {"base64", "aGk gaGk="}}}}})},
      {request(19, "POST", "/api/knowledge", {{"form", {{{"value", "v"}}}}})},
  };
  for (const auto& c : cases) {
    send(c.message);
    EXPECT_EQ(response(c.message["id"]), (json{{"type", "response"}, {"id", c.message["id"]}, {"status", 400}, {"text", kRejected}}))
        << c.message.dump();
  }
  EXPECT_TRUE(server->seen().empty());
  // Without an integer id nothing is answered at all.
  for (json id : {json("1"), json(1.5), json(nullptr)}) send(request(id, "GET", "/api/me"));
  send(request(20, "GET", "/api/me"));
  response(20);
  for (const auto& m : posted_now()) EXPECT_NE(m["id"], "1") << m.dump();
}

TEST_F(PageBridge, BuildsMultipartBodiesFromTheForm) {
  json form = {{{"name", "ti\"tle"}, {"value", "안녕\r\n"}},
               {{"name", "file"}, {"base64", "aGVs\r\nbG8h\n=="}, {"file", "a\"b\n.txt"}, {"type", "text/plain"}},
               {{"name", "raw"}, {"base64", "AA"}, {"type", "image/"}},
               {{"name", "param"}, {"base64", ""}, {"type", "text/plain; charset=utf-8"}}};
  // The bytes, for a given boundary.
  auto copy = form;
  auto body = form_body(copy, "----quorB");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->content_type, "multipart/form-data; boundary=----quorB");
  const std::string b = "----quorB";
  EXPECT_EQ(body->data, "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n안녕\r\n\r\n" +
                            "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ab.txt\"\r\n" +
                            "Content-Type: text/plain\r\n\r\nhello!\r\n" +
                            "--" + b + "\r\nContent-Disposition: form-data; name=\"raw\"; filename=\"file\"\r\n" +
                            "Content-Type: application/octet-stream\r\n\r\n" + std::string(1, '\0') + "\r\n" +
                            "--" + b + "\r\nContent-Disposition: form-data; name=\"param\"; filename=\"file\"\r\n" +
                            "Content-Type: application/octet-stream\r\n\r\n\r\n" + "--" + b + "--\r\n");

  // As the server reads it.
  std::mutex mutex;
  std::string type;
  std::map<std::string, httplib::MultipartFormData> parts;
  server->handle("/api/flows/3/uploads", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    type = req.get_header_value("Content-Type");
    for (const auto& [name, part] : req.files) parts[name] = part;
    res.set_content("{}", "application/json");
  });
  send(request(4, "POST", "/api/flows/3/uploads", {{"form", form}, {"body", {{"ignored", true}}}}));
  EXPECT_EQ(response(4)["status"], 200);
  std::lock_guard lock(mutex);
  EXPECT_EQ(type.size(), std::string("multipart/form-data; boundary=----quor").size() + 24);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts["title"].content, "안녕\r\n");
  EXPECT_EQ(parts["file"].filename, "ab.txt");
  EXPECT_EQ(parts["file"].content_type, "text/plain");
  EXPECT_EQ(parts["file"].content, "hello!");
  EXPECT_EQ(parts["raw"].content, std::string(1, '\0'));
}

TEST_F(PageBridge, BinaryFiguresComeBackAsBase64OnlyForImages) {
  server->can("/api/figures/3/image", Canned{200, "PNGDATA", "image/png"});
  send(request(5, "GET", "/api/figures/3/image", {{"binary", true}}));
  EXPECT_EQ(response(5), (json{{"type", "response"}, {"id", 5}, {"status", 200}, {"base64", "UE5HREFUQQ=="}, {"contentType", "image/png"}}));
  EXPECT_EQ(server->last().header("Accept"), "*/*");
  server->can("/api/figures/4/image", Canned{404, "missing", "image/png"});
  send(request(6, "GET", "/api/figures/4/image", {{"binary", true}}));
  EXPECT_EQ(response(6), (json{{"type", "response"}, {"id", 6}, {"status", 404}, {"base64", ""}, {"contentType", "image/png"}}));
  server->can("/api/figures/5/image", Canned{200, "<html>", "text/html"});
  send(request(7, "GET", "/api/figures/5/image", {{"binary", nullptr}}));
  EXPECT_EQ(response(7)["text"], "<html>");
}

TEST_F(PageBridge, LoginWithTheDeviceProofIsSavedUsedAndRestored) {
  auto r = login(30, true);
  EXPECT_EQ(r, (json{{"type", "response"}, {"id", 30}, {"status", 200}, {"text", R"({"user":"kim"})"}}));
  auto seen = server->seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].path, "/api/login/challenge");
  auto sent = json::parse(seen.back().body);
  EXPECT_EQ(sent["login_id"], "kim");
  EXPECT_EQ(sent["remember"], true);
  ASSERT_TRUE(sent["device"].is_object()) << sent.dump();
  EXPECT_EQ(sent["device"]["nonce"], "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(sent["device"]["public_key"].get<std::string>().size(), 64u);
  EXPECT_EQ(sent["device"]["signature"].get<std::string>().size(), 128u);
  EXPECT_THAT(sent["device"]["label"].get<std::string>(), HasSubstr(" · 데스크톱 앱"));
  wait_event<UserEvent::LoggedIn>();

  EXPECT_EQ(saved_file(), (json{{server->url(), {{"cookie", "quor_session=s1"}, {"user", "kim"}}}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "desktop-session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = bridge->session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cookie, "quor_session=s1");
  EXPECT_EQ(s->user, "kim");

  send(request(31, "GET", "/api/projects"));
  response(31);
  EXPECT_EQ(server->last().header("Cookie"), "quor_session=s1");

  // A saved login outlives the program and is not logged out at quit.
  bridge->shutdown();
  EXPECT_FALSE(bridge->session());
  server->can("/api/me", Canned{200, R"({"user":"kim","device":{"id":1}})"});
  events.clear();
  start();
  EXPECT_EQ(count_events<UserEvent::ReloadPage>(), 1);
  EXPECT_EQ(count_events<UserEvent::LoggedIn>(), 1);
  EXPECT_EQ(server->last().path, "/api/me");
  EXPECT_EQ(server->last().header("Cookie"), "quor_session=s1");
  for (const auto& v : server->seen()) EXPECT_NE(v.path, "/api/logout");
  ASSERT_TRUE(bridge->session());
  EXPECT_EQ(bridge->session()->user, "kim");
}

TEST_F(PageBridge, ALoginNotRememberedIsForgottenAndLoggedOutAtQuit) {
  ASSERT_TRUE(session::save(server->url(), "quor_session=old", "lee") == std::nullopt);
  login(32, false);
  wait_event<UserEvent::LoggedIn>();
  EXPECT_EQ(saved_file(), json::object());
  bridge->shutdown();
  EXPECT_EQ(server->last().path, "/api/logout");
  EXPECT_EQ(server->last().header("Cookie"), "quor_session=s1");
}

TEST_F(PageBridge, ALoginWithoutLoginIdGoesWithoutProofButNeverWithThePagesDevice) {
  send(request(33, "POST", "/api/login", {{"body", {{"token_login", "x"}, {"device", {{"public_key", "forged"}}}}}}));
  response(33);
  EXPECT_EQ(server->last().path, "/api/login");
  EXPECT_EQ(json::parse(server->last().body), (json{{"token_login", "x"}}));
  for (const auto& v : server->seen()) EXPECT_NE(v.path, "/api/login/challenge");
}

TEST_F(PageBridge, LogoutStopsTheRunnersFirstThenForgetsTheSavedLogin) {
  login(40, true);
  wait_event<UserEvent::LoggedIn>();
  std::atomic<std::size_t> seen_at_stop{0};
  bridge->set_stop_runners([&] { seen_at_stop = server->seen().size(); });
  auto before = server->seen().size();
  send(request(41, "POST", "/api/logout?all=1", {{"body", json::object()}}));
  EXPECT_EQ(response(41)["status"], 200);
  EXPECT_EQ(seen_at_stop.load(), before);  // the runners went before the logout did
  EXPECT_EQ(server->last().path, "/api/logout?all=1");
  EXPECT_EQ(server->last().header("Cookie"), "quor_session=s1");
  wait_event<UserEvent::LoggedOut>();
  EXPECT_EQ(saved_file(), json::object());
  EXPECT_FALSE(bridge->session());
  EXPECT_EQ(bridge->session_or_error().error(), "먼저 로그인하십시오.");
}

TEST_F(PageBridge, AnAnswerOf401EndsTheSessionOnce) {
  login(50, true);
  wait_event<UserEvent::LoggedIn>();
  server->can("/api/projects", Canned{401, R"({"error":"계정이 삭제되었습니다","detail":{"reason":"account_deleted"}})"});
  send(request(51, "GET", "/api/projects"));
  EXPECT_EQ(response(51)["status"], 401);
  auto ended = wait_post([](const json& m) { return m["type"] == "session-ended"; });
  EXPECT_EQ(ended.message, (json{{"type", "session-ended"}, {"message", "계정이 삭제되었습니다"}}));
  wait_event<UserEvent::LoggedOut>();
  EXPECT_EQ(saved_file(), json::object());
  send(request(52, "GET", "/api/projects"));
  response(52);
  EXPECT_FALSE(server->last().has("Cookie"));
  int ends = 0;
  for (const auto& m : posted_now()) ends += m["type"] == "session-ended";
  EXPECT_EQ(ends, 0);
}

// The page's first request leaves before the saved login is back, so it carries no
// cookie; its 401 comes after the restore and must not end the restored login.
TEST_F(PageBridge, A401ToARequestWithoutTheLoginsCookieKeepsTheLogin) {
  ASSERT_TRUE(session::save(server->url(), "quor_session=kept", "kim") == std::nullopt);
  auto me = std::make_shared<Latch>(), projects = std::make_shared<Latch>();
  struct Open {
    std::shared_ptr<Latch> a, b;
    ~Open() { a->release(), b->release(); }
  } open_at_end{me, projects};
  server->handle("/api/me", [me](const httplib::Request&, httplib::Response& res) {
    me->wait();
    res.set_content(R"({"user":"kim"})", "application/json");
  });
  server->handle("/api/projects", [projects](const httplib::Request&, httplib::Response& res) {
    projects->wait();
    res.status = 401;
    res.set_content(R"({"error":"로그인이 필요합니다"})", "application/json");
  });
  channel = std::make_shared<EventChannel>();
  bridge = host::Bridge::create(Proxy(channel));
  send(request(70, "GET", "/api/projects"));
  projects->wait_for_waiters(1);
  me->release();
  wait_event<UserEvent::LoggedIn>();
  projects->release();
  EXPECT_EQ(response(70)["status"], 401);
  for (const auto& v : server->seen())
    if (v.path == "/api/projects") {
      EXPECT_FALSE(v.has("Cookie"));
    }
  ASSERT_TRUE(bridge->session());
  EXPECT_EQ(bridge->session()->cookie, "quor_session=kept");
  EXPECT_EQ(saved_file(), (json{{server->url(), {{"cookie", "quor_session=kept"}, {"user", "kim"}}}}));
  EXPECT_EQ(count_events<UserEvent::LoggedOut>(), 0);
  for (const auto& m : posted_now()) EXPECT_NE(m["type"], "session-ended");
}

// The page asks who is signed in as soon as it loads, while the saved login may still
// be checked with a slow server: that question waits for the check and goes with the
// restored login's cookie (no sign-in form for someone signed in); other requests go on.
TEST_F(PageBridge, ThePagesAccountQuestionWaitsForTheSavedLoginsCheck) {
  ASSERT_TRUE(session::save(server->url(), "quor_session=kept", "kim") == std::nullopt);
  auto check = std::make_shared<Latch>();
  struct Open {
    std::shared_ptr<Latch> a;
    ~Open() { a->release(); }
  } open_at_end{check};
  server->handle("/api/me", [check](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Cookie")) {
      res.status = 401;
      res.set_content(R"({"error":"로그인이 필요합니다"})", "application/json");
      return;
    }
    check->wait();
    res.set_content(R"({"user":"kim","device":{"id":1}})", "application/json");
  });
  channel = std::make_shared<EventChannel>();
  bridge = host::Bridge::create(Proxy(channel));
  check->wait_for_waiters(1);
  send(request(71, "GET", "/api/me"));
  send(request(72, "GET", "/api/projects"));
  EXPECT_TRUE(response(72).contains("status"));
  check->release();
  wait_event<UserEvent::LoggedIn>();
  EXPECT_EQ(response(71), (json{{"type", "response"}, {"id", 71}, {"status", 200},
                                {"text", R"({"user":"kim","device":{"id":1}})"}}));
  for (const auto& v : server->seen())
    if (v.path == "/api/me") {
      EXPECT_EQ(v.header("Cookie"), "quor_session=kept");
    }
}

TEST_F(PageBridge, AChangedServerLogsTheOldLoginOut) {
  login(60, true);
  wait_event<UserEvent::LoggedIn>();
  std::atomic<int> stops{0};
  bridge->set_stop_runners([&] { ++stops; });
  TestServer other;
  set_server(other.url());
  send(request(61, "GET", "/api/projects"));
  EXPECT_EQ(response(61)["status"], 200);
  EXPECT_EQ(other.last().path, "/api/projects");
  EXPECT_FALSE(other.last().has("Cookie"));
  wait_event<UserEvent::LoggedOut>();
  EXPECT_EQ(saved_file(), json::object());
  // The old server hears the logout with the old cookie, from a thread of its own.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server->last().path != "/api/logout" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->last().path, "/api/logout");
  EXPECT_EQ(server->last().header("Cookie"), "quor_session=s1");
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(bridge->session_or_error().error(), "먼저 로그인하십시오.");
}

TEST_F(PageBridge, StreamsPostEveryCompleteEventThenAnErrorAtTheEnd) {
  server->handle("/api/runs/9/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "event: progress\ndata: 42\n\n"
        "data:x\r\ndata: y\r\n\r\n"
        ": comment\nid: 7\nretry: 10\nEvent: ignored\n\n"
        "event: a\n\ndata:  two\n\n"
        "data: unfinished\n",
        "text/event-stream");
  });
  send({{"type", "stream"}, {"id", "s9"}, {"path", "/api/runs/9/stream"}});
  auto is = [](const char* type) { return [type](const json& m) { return m["type"] == type && m["id"] == "s9"; }; };
  EXPECT_EQ(wait_post(is("event")).message, (json{{"type", "event"}, {"id", "s9"}, {"event", "progress"}, {"data", "42"}}));
  EXPECT_EQ(wait_post(is("event")).message["data"], "x\ny");
  auto third = wait_post(is("event")).message;
  EXPECT_EQ(third["data"], " two");
  EXPECT_EQ(third["event"], "message");
  wait_post(is("stream-error"));
  EXPECT_EQ(server->last().header("Accept"), "text/event-stream");
  for (const auto& m : posted_now()) EXPECT_NE(m["type"], "event") << m.dump();

  // Refused paths, unknown streams and a failing server all end in an error.
  server->can("/api/runs/8/stream", Canned{401, "{}"});
  for (auto [id, path] : {std::pair{"bad", "/api/runs/9/stream?x=1"}, std::pair{"s8", "/api/runs/8/stream"}}) {
    send({{"type", "stream"}, {"id", id}, {"path", path}});
    wait_post([id](const json& m) { return m["type"] == "stream-error" && m["id"] == id; });
  }
  // Ids out of shape are dropped without a word.
  send({{"type", "stream"}, {"id", std::string(65, 'a')}, {"path", "/api/runs/9/stream"}});
  send({{"type", "stream"}, {"id", ""}, {"path", "/api/runs/9/stream"}});
  // A close before the stream makes the stream a no-op.
  send({{"type", "stream-close"}, {"id", "early"}});
  send({{"type", "stream"}, {"id", "early"}, {"path", "/api/runs/9/stream"}});
  send(request(70, "GET", "/api/me"));
  response(70);
  EXPECT_EQ(bridge->open_streams(), 0u);
  for (const auto& m : posted_now()) EXPECT_NE(m["type"], "stream-error") << m.dump();
}

TEST_F(PageBridge, AReloadCancelsEveryStreamWithoutAnError) {
  std::atomic<bool> stop{false};
  server->handle("/api/runs/10/stream", [&stop](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&stop, sent = false](std::size_t, httplib::DataSink& sink) mutable {
      if (!sent) {
        sent = true;
        std::string first = "data: first\n\n";
        return sink.write(first.data(), first.size());
      }
      std::this_thread::sleep_for(10ms);
      return !stop.load() && sink.is_writable();
    });
  });
  // Opened at once, read as the server gets to them.
  for (int i = 0; i < 16; ++i)
    send({{"type", "stream"}, {"id", "r" + std::to_string(i)}, {"path", "/api/runs/10/stream"}});
  // (the server serves eight at a time: the first of those it took)
  auto first = wait_post([&](const json& m) { return m["type"] == "event"; });
  EXPECT_EQ(first.message["data"], "first");
  EXPECT_EQ(first.generation, 0u);
  // A 17th, or a second stream of an open id, is refused at once; the open ones go on.
  send({{"type", "stream"}, {"id", "r16"}, {"path", "/api/runs/10/stream"}});
  wait_post([](const json& m) { return m["type"] == "stream-error" && m["id"] == "r16"; });
  send({{"type", "stream"}, {"id", "r0"}, {"path", "/api/runs/10/stream"}});
  wait_post([](const json& m) { return m["type"] == "stream-error" && m["id"] == "r0"; });
  EXPECT_EQ(bridge->open_streams(), 16u);

  bridge->cancel_streams();  // what the web view's page-load hook does
  EXPECT_EQ(bridge->generation(), 1u);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (bridge->open_streams() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  stop = true;
  EXPECT_EQ(bridge->open_streams(), 0u);
  for (const auto& m : posted_now()) EXPECT_NE(m["type"], "stream-error") << m.dump();
}

TEST_F(PageBridge, LargeMessagesTwoAtATime) {
  hold("/api/knowledge/import");
  auto large = [](int id, const std::string& tail = "") { return large_request(id, "/api/knowledge/import", tail); };
  send_text(large(21));
  send_text(large(22));
  latch->wait_for_waiters(2);
  send_text(large(23));
  EXPECT_EQ(response(23)["error"], "대용량 데이터를 전송 중입니다. 완료된 후 다시 시도하십시오.");
  send_text(large(24, " "));  // refused, and with no id to be found no reply either
  // A refused stream gets its stream error when its id is found in the raw text: the
  // member after "type", or the last one.
  const std::string long_path = R"("path":")" + std::string(1100000, 'x') + R"(")";
  send_text(R"({"type":"stream","id":"second",)" + long_path + "}");
  wait_post([](const json& m) { return m["type"] == "stream-error" && m["id"] == "second"; });
  send_text(R"({"type":"stream",)" + long_path + R"(,"id":"last"})");
  wait_post([](const json& m) { return m["type"] == "stream-error" && m["id"] == "last"; });
  send_text(R"({"type":"stream",)" + long_path + R"(,"id":"between","x":1})");  // not found: no reply
  latch->release();
  EXPECT_EQ(response(21)["status"], 200);
  EXPECT_EQ(response(22)["status"], 200);
  EXPECT_EQ(server->last().body.size(), 1100000u + 11u);
  // Once they are done the next one is accepted; a large message that is not a
  // request is answered as not accepted, a large stream with a stream error.
  send_text(large(25));
  EXPECT_EQ(response(25)["status"], 200);
  send_text(R"({"type":"other","pad":")" + std::string(1100000, 'x') + R"(","id":26})");
  send_text(R"({"type":"request","pad":")" + std::string(1100000, 'x') + R"(","id":27})");
  EXPECT_EQ(response(27)["status"], 400);
  send_text(R"({"type":"stream","id":"big",)" + long_path + "}");
  wait_post([](const json& m) { return m["type"] == "stream-error" && m["id"] == "big"; });
  // Over 96 MiB: refused on the spot.
  send_text(R"({"type":"request","pad":")" + std::string(kMaxMessage, 'x') + R"(","id":28})");
  EXPECT_THAT(response(28)["error"].get<std::string>(), HasSubstr("약 70MB"));
  send_text(R"({"type":"stream","id":"huge","pad":")" + std::string(kMaxMessage, 'x') + R"("})");
  wait_post([](const json& m) { return m["type"] == "stream-error" && m["id"] == "huge"; });
  for (const auto& m : posted_now()) {
    auto id = m.value("id", json());
    EXPECT_TRUE(id != 24 && id != 26 && id != "between") << m.dump();
  }
}

// The page sends its next large message the moment it has the answer of one, maybe
// before the worker that answered has got past posting it: by then the answered
// transfer is over, and the next one is taken.
TEST_F(PageBridge, ALargeMessageNoLongerCountsOnceItIsAnswered) {
  auto to_hold = std::make_shared<std::atomic<int>>(0);
  posts = std::make_shared<Latch>();
  bridge.reset();
  start([to_hold, gate = posts] {
    if (to_hold->fetch_sub(1) > 0) gate->wait();
  });
  hold("/api/knowledge/import");
  server->can("/api/knowledge", Canned{200, R"({"ok":true})"});
  send_text(large_request(21, "/api/knowledge/import"));
  send_text(large_request(22, "/api/knowledge/import"));
  latch->wait_for_waiters(2);
  // The two workers stop right after their answers are on their way to the page.
  *to_hold = 2;
  latch->release();
  posts->wait_for_waiters(2);
  EXPECT_EQ(response(21)["status"], 200);
  EXPECT_EQ(response(22)["status"], 200);
  send_text(large_request(23, "/api/knowledge"));
  EXPECT_EQ(response(23)["status"], 200);
  posts->release();
}

// A large message's body is sent as the text the value read from it is written as,
// whatever the message holds around it, and a login's as before.
TEST_F(PageBridge, LargeMessagesSendTheirBodyAsItsValueIsWritten) {
  server->can("/api/knowledge", Canned{200, R"({"ok":true})"});
  const std::string pad = R"("pad":[)" + std::string(kLargeMessage, ' ') + R"({"body":1}],)";
  struct Case {
    std::string members;  // of the message, besides its type, method, path, id and padding
    std::string sent;     // the body the server gets
  } cases[] = {
      {R"("body":{"b":[1,2.50],"a":"\u00e9\ud83d","a":"\t"})", R"({"a":"\t","b":[1,2.5]})"},
      {R"("body":{"n":1e400,"m":-0.0})", R"({"m":-0.0,"n":1.7976931348623157e+308})"},
      {R"("body":[{"x":1},"y"],"body":"last")", R"("last")"},
      {R"("body":null)", "null"},
      {R"("body":-12)", "-12"},
      {R"("form":[{"name":"n","value":"v"}],"body":[1])", ""},  // a form wins; checked apart
      {R"("other":{"body":1})", ""},
  };
  for (int i = 0; const auto& c : cases) {
    int id = 700 + i++;
    send_text(R"({"type":"request","method":"POST","path":"/api/knowledge",)" + pad + c.members +
              R"(,"id":)" + std::to_string(id) + "}");
    EXPECT_EQ(response(id)["status"], 200) << c.members;
    auto seen = server->last();
    if (c.members.starts_with(R"("form")")) {
      EXPECT_THAT(seen.header("Content-Type").value_or(""), HasSubstr("multipart/form-data")) << c.members;
      continue;
    }
    EXPECT_EQ(seen.body, c.sent) << c.members;
    EXPECT_EQ(seen.has("Content-Type"), !c.sent.empty()) << c.members;
  }
  // A login: the page's device entry is not passed on, the rest is.
  server->can("/api/login", Canned{401, R"({"error":"no"})"});
  send_text(R"({"type":"request","method":"POST","path":"/api/login",)" + pad +
            R"("body":{"password":"pw","device":"page's"},"id":720})");
  EXPECT_EQ(response(720)["status"], 401);
  EXPECT_EQ(server->last().body, R"({"password":"pw"})");
}

#if defined(__SANITIZE_ADDRESS__)
// Counted on the bridge's worker threads only, each from zero when a count begins.
std::atomic<bool> g_counting{false};
std::atomic<int> g_round{0};
std::atomic<long long> g_peak{0};
thread_local int t_round = -1;
thread_local long long t_live = 0;
thread_local bool t_worker = false;

// ... and, apart, what the thread that asks allocates while it asks.
thread_local bool t_asking = false;
thread_local long long t_asked_bytes = 0;

bool counted_thread() {
  if (!g_counting.load(std::memory_order_relaxed)) return false;
  if (!t_worker) {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name);
    t_worker = std::strncmp(name, "quor-host-", 10) == 0;
    if (!t_worker) return false;
  }
  if (int round = g_round.load(); t_round != round) {
    t_round = round;
    t_live = 0;
  }
  return true;
}
void count_alloc(const volatile void*, std::size_t size) {
  if (t_asking) t_asked_bytes += static_cast<long long>(size);
  if (!counted_thread()) return;
  t_live += static_cast<long long>(size);
  for (auto peak = g_peak.load(); peak < t_live && !g_peak.compare_exchange_weak(peak, t_live);) {
  }
}
void count_free(const volatile void* p) {
  if (counted_thread()) t_live -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

// Installed once: each installation would count every allocation once more.
void count_allocations() {
  [[maybe_unused]] static bool hooked = __sanitizer_install_malloc_and_free_hooks(count_alloc, count_free) != 0;
}

// The most heap bytes one worker held at once, beyond what it held before, while `step` ran.
std::size_t worker_peak_heap(const std::function<void()>& step) {
  count_allocations();
  g_peak = 0;
  ++g_round;
  g_counting = true;
  step();
  g_counting = false;
  return static_cast<std::size_t>(g_peak.load());
}

// The bytes this thread allocated while `step` ran.
std::size_t allocated_here(const std::function<void()>& step) {
  count_allocations();
  t_asked_bytes = 0;
  t_asking = true;
  step();
  t_asking = false;
  return static_cast<std::size_t>(t_asked_bytes);
}

// A large message goes to the queue as the web view handed it over: the main thread,
// which the window waits for, makes no copy of its text, whether the message is taken
// or refused for a full queue.
TEST_F(PageBridge, TheMainThreadQueuesALargeMessageWithoutCopyingIt) {
  hold("/api/runs/1");
  server->can("/api/knowledge", Canned{200, R"({"ok":true})"});
  for (int i = 0; i < 8; ++i) send(request(100 + i, "GET", "/api/runs/1"));
  latch->wait_for_waiters(8);
  for (int i = 0; i < 63; ++i) send(request(200 + i, "GET", "/api/projects"));
  for (int id : {31, 32}) {  // the last place in the queue, then none
    std::string text = large_request(id, "/api/knowledge");
    const std::size_t size = text.size();
    auto made = allocated_here([&] { bridge->on_message(kPage, std::move(text)); });
    EXPECT_LT(made, size / 4) << "message " << id;
  }
  EXPECT_EQ(response(32)["error"], "앱이 처리 중인 작업이 많습니다. 잠시 후 다시 시도하십시오.");
  latch->release();
  EXPECT_EQ(response(31)["status"], 200);
}

// A large request whose body is a million small values is sent without building its
// value, which took some tens of bytes for every byte of such a text.
TEST_F(PageBridge, ALargeBodyOfManySmallValuesIsSentInMemoryNearItsSize) {
  server->can("/api/knowledge", Canned{200, R"({"ok":true})"});
  const std::string head = R"([{"b":1,"a":"\u00e9"},{"n":1e400,"n":2})";
  std::string body = head;
  // Large enough that building the value shows (the bound is a ratio), small enough to
  // be handled well within the wait on a busy machine.
  while (body.size() < (std::size_t{3} << 20)) body += ",{}";
  body += "]";
  const std::string text = R"({"type":"request","method":"POST","path":"/api/knowledge","body":)" + body + R"(,"id":9})";
  auto held = worker_peak_heap([&] {
    send_text(text);
    EXPECT_EQ(response(9)["status"], 200);
  });
  auto written_head = quor_remote::dump_json(*quor_remote::parse_json(head + "]"));
  ASSERT_TRUE(written_head);
  written_head->pop_back();
  EXPECT_EQ(server->last().body, *written_head + body.substr(head.size()));
  // The body as written, and the client's copy of it for sending.
  // Building the value held about 27 times the text; reading it as it streams, about 4.
  EXPECT_LT(static_cast<double>(held), 8.0 * static_cast<double>(text.size()));
  std::cout << "held at once by the worker: " << held << " bytes for " << text.size() << " bytes of text\n";
}
#endif

// The page's messages and the server's answers are read by the one JSON reader:
// nesting beyond its bound and a NUL byte anywhere make a text not JSON. Such a
// message is answered as not accepted when an id can be found in it, and the bridge
// goes on answering.
TEST_F(PageBridge, TextsNestedTooDeepOrHoldingANulByteAreNotJson) {
  server->can("/api/knowledge", Canned{200, R"({"ok":true})"});
  auto deep = [](int id, std::size_t depth, std::size_t pad = 0) {
    std::string padding = pad > 0 ? R"("pad":")" + std::string(pad, 'x') + R"(",)" : "";
    return R"({"type":"request","method":"POST","path":"/api/knowledge",)" + padding + R"("body":)" +
           std::string(depth, '[') + std::string(depth, ']') + R"(,"id":)" + std::to_string(id) + "}";
  };
  send_text(deep(1, 100000));  // about 200 KB: read on the main thread
  EXPECT_EQ(response(1)["error"], "앱이 받지 않는 요청입니다");
  send_text(deep(2, 100000, kLargeMessage));  // over 1 MiB: read by a worker
  EXPECT_EQ(response(2)["error"], "앱이 받지 않는 요청입니다");
  // As deep as the reader goes (the message itself is one level): forwarded as it came.
  send_text(deep(3, quor_remote::kMaxJsonDepth - 1));
  EXPECT_EQ(response(3)["status"], 200);
  EXPECT_EQ(server->last().body, std::string(quor_remote::kMaxJsonDepth - 1, '[') + std::string(quor_remote::kMaxJsonDepth - 1, ']'));

  // Nothing before a NUL byte is taken for the message.
  send_text(std::string(R"({"type":"server","id":45})") + '\0' + "garbage");
  send_text(std::string(R"({"type":"request","method":"GET","path":"/api/me","id":46})") + '\0' + R"(,"id":47})");
  EXPECT_EQ(response(47)["error"], "앱이 받지 않는 요청입니다");
  server->can("/api/knowledge/5", Canned{200, std::string("{\"ok\":true}\0{\"token\":\"SECRET-T\"}", 32)});
  send(request(48, "GET", "/api/knowledge/5"));
  EXPECT_EQ(response(48), (json{{"type", "response"}, {"id", 48}, {"error", "응답을 안전하게 처리하지 못해 화면으로 보내지 않았습니다"}}));
  for (const auto& m : posted_now()) {
    auto id = m.value("id", json());
    EXPECT_TRUE(id != 45 && id != 46) << m.dump();
  }
}

// Numbers beyond the double range are valid JSON: an answer holding them reaches the
// page as the server wrote it, and a request holding them is forwarded. Containers
// with very many values are read in one pass, on the main thread and in the answers.
TEST_F(PageBridge, BigNumbersAndManyValuesAreJsonLikeAnyOther) {
  const std::string big = R"({"n":1e400,"m":[-1E+999, 2]})";
  server->can("/api/knowledge/1", Canned{200, big});
  send(request(1, "GET", "/api/knowledge/1"));
  EXPECT_EQ(response(1), (json{{"type", "response"}, {"id", 1}, {"status", 200}, {"text", big}}));
  send_text(R"({"type":"request","method":"POST","path":"/api/knowledge","body":{"n":1e400},"id":2})");
  EXPECT_EQ(response(2)["status"], 404);
  EXPECT_EQ(server->last().body, R"({"n":1.7976931348623157e+308})");

  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += i ? ",{}" : "{}";
  server->can("/api/knowledge/2", Canned{200, R"({"token":"SECRET-T","items":[)" + objects + "]}"});
  send(request(3, "GET", "/api/knowledge/2"));
  auto answer = json::parse(response(3)["text"].get<std::string>());
  EXPECT_FALSE(answer.contains("token"));
  EXPECT_EQ(answer["items"].size(), 200000u);
  send_text(R"({"type":"request","method":"POST","path":"/api/knowledge","body":[)" + objects + R"(],"id":4})");
  send({{"type", "server"}, {"id", 5}});
  EXPECT_EQ(response(5)["server"], server->url());
  EXPECT_EQ(response(4)["status"], 404);
  EXPECT_EQ(server->last().body.size(), objects.size() + 2);
}

TEST_F(PageBridge, AFullQueueAnswersBusyAndAReloadDropsAllButTheLogout) {
  hold("/api/runs/1");
  for (int i = 0; i < 8; ++i) send(request(100 + i, "GET", "/api/runs/1"));
  latch->wait_for_waiters(8);
  send(request(200, "GET", "/api/projects"));
  send(request(201, "POST", "/api/logout"));
  for (int i = 2; i < 64; ++i) send(request(200 + i, "GET", "/api/projects"));
  send(request(300, "GET", "/api/projects"));
  EXPECT_EQ(response(300), (json{{"type", "response"}, {"id", 300}, {"error", "앱이 처리 중인 작업이 많습니다. 잠시 후 다시 시도하십시오."}}));
  // A large message refused for the full queue is answered too, a stream with its error.
  send_text(large_request(301, "/api/knowledge"));
  EXPECT_EQ(response(301)["error"], "앱이 처리 중인 작업이 많습니다. 잠시 후 다시 시도하십시오.");
  send_text(R"({"type":"stream","id":"full","path":")" + std::string(1100000, 'x') + R"("})");
  wait_post([](const json& m) { return m["type"] == "stream-error" && m["id"] == "full"; });
  bridge->cancel_streams();  // the page reloads while they wait
  latch->release();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(response(100 + i)["status"], 200);
  auto logout = wait_post([](const json& m) { return m["id"] == 201; });
  EXPECT_EQ(logout.generation, 0u);
  wait_event<UserEvent::LoggedOut>();
  send(request(400, "GET", "/api/me"));
  response(400);
  for (const auto& m : posted_now()) EXPECT_FALSE(m["id"].is_number() && m["id"] >= 200 && m["id"] < 264) << m.dump();
  for (const auto& v : server->seen()) EXPECT_NE(v.path, "/api/projects");
}

// A page that floods the bridge while its queue is full gets every refusal answered,
// but the log tells of them in two lines: as they begin, and with their number once
// the queue has emptied.
TEST_F(PageBridge, AFloodOfRefusalsIsLoggedOnceWithItsNumber) {
  hold("/api/runs/1");
  server->can("/api/projects", Canned{200, R"({"projects":[]})"});
  for (int i = 0; i < 8; ++i) send(request(100 + i, "GET", "/api/runs/1"));
  latch->wait_for_waiters(8);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 64; ++i) send(request(200 + i, "GET", "/api/projects"));
  constexpr int kRefused = 500;
  for (int i = 0; i < kRefused; ++i) send(request(1000 + i, "GET", "/api/projects"));
  EXPECT_EQ(response(1000 + kRefused - 1)["error"], "앱이 처리 중인 작업이 많습니다. 잠시 후 다시 시도하십시오.");
  latch->release();
  // The queue has emptied once every queued request is answered.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(response(200 + i)["status"], 200);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(response(100 + i)["status"], 200);
  std::istringstream log(::testing::internal::GetCapturedStderr());
  std::vector<std::string> said;
  for (std::string line; std::getline(log, line);)
    if (line.contains("처리 중인 일이 많아")) said.push_back(line);
  EXPECT_EQ(said, (std::vector<std::string>{"quor-desktop: 처리 중인 일이 많아 메시지를 버렸습니다",
                                            "quor-desktop: 처리 중인 일이 많아 메시지를 모두 " +
                                                std::to_string(kRefused) + "건 버렸습니다"}));
}

TEST_F(PageBridge, FileSyncWorkThatWaitsRunsOnAWorker) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> calls;  // op, thread name
  bridge->set_filesync([&](const json& m) {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    calls.emplace_back(m.value("op", ""), name);
    cv.notify_all();
  });
  char main_name[32] = {};
  ::pthread_getname_np(::pthread_self(), main_name, sizeof main_name);
  for (const char* op : {"delete", "conflict", "now", "pick"}) send({{"type", "filesync"}, {"op", op}, {"ns", 3}});
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return calls.size() == 4; }));
  for (const auto& [op, thread] : calls) {
    if (op == "delete" || op == "conflict")
      EXPECT_THAT(thread, HasSubstr("quor-host-")) << op;
    else
      EXPECT_EQ(thread, main_name) << op;
  }
}

TEST_F(PageBridge, DispatchAnswersAndHandsOnWhatNeedsNoServer) {
  bridge->on_message("https://evil.example/", json{{"type", "server"}, {"id", 1}}.dump());
  bridge->on_message("quor://localhost/other.html", json{{"type", "server"}, {"id", 2}}.dump());
  bridge->on_message("quor://localhost/#/flows", json{{"type", "server"}, {"id", 3}}.dump());
  EXPECT_EQ(response(3), (json{{"type", "response"}, {"id", 3}, {"server", server->url()}}));
  send_text(R"({"type":"request","x":,"id":4})");
  EXPECT_EQ(response(4)["error"], "앱이 받지 않는 요청입니다");
  const auto opened = std::chrono::steady_clock::now();
  send({{"type", "open"}, {"path", "src/a.c"}, {"line", 0}});
  auto open = wait_event<UserEvent::OpenFile>();
  EXPECT_EQ(open.path, "src/a.c");
  EXPECT_EQ(open.line, 1u);
  // Within the second, gated messages are dropped (checked where a busy machine let
  // the test send them within it).
  send({{"type", "download"}, {"path", "/api/knowledge/export"}, {"name", "con.txt"}});
  send({{"type", "settings"}});
  const bool within = std::chrono::steady_clock::now() - opened < 1s;
  const int passed = count_events<UserEvent::Download>() + count_events<UserEvent::Menu>();
  if (within) {
    EXPECT_EQ(passed, 0);
  }
  drop_events<UserEvent::Download, UserEvent::Menu>();
  std::this_thread::sleep_for(1s);
  send({{"type", "download"}, {"path", "/api/knowledge/export"}, {"name", "dir/con.txt"}});
  auto d = wait_event<UserEvent::Download>();
  EXPECT_EQ(d.path, "/api/knowledge/export");
  EXPECT_EQ(d.name, "_con.txt");
  for (const auto& m : posted_now()) EXPECT_NE(m["id"], 1);
  for (const auto& m : posted_now()) EXPECT_NE(m["id"], 2);
}

// The page's own controls: the default mode of new folders (kept in desktop.json), a
// folder row's mode and close actions (only those of the place menu), and the reason a
// refused configuration gives.
TEST_F(PageBridge, ThePagesControlsReadAndChangeWhatTheApplicationKeeps) {
  auto saved_mode = [&] { return json::parse(read("desktop.json")).value("mode", ""); };
  send({{"type", "default-mode"}, {"id", 1}});
  EXPECT_EQ(response(1), (json{{"type", "response"}, {"id", 1}, {"mode", "auto"}}));
  send({{"type", "default-mode"}, {"id", 2}, {"mode", "ask"}});
  EXPECT_EQ(response(2)["mode"], "ask");
  EXPECT_EQ(saved_mode(), "ask");
  EXPECT_EQ(json::parse(read("desktop.json"))["server"], server->url());
  send({{"type", "default-mode"}, {"id", 3}, {"mode", "everything"}});
  EXPECT_EQ(response(3)["error"], "앱이 받지 않는 요청입니다");
  EXPECT_EQ(saved_mode(), "ask");

  // Each action waits out the gate that the one before closed.
  std::vector<std::string> ids;
  for (const char* menu : {"pm:mode:3:read_only", "settings", "logout", "pm:close:3", "quit", "pm:recent:0"}) {
    std::this_thread::sleep_for(1s);
    send({{"type", "place-action"}, {"menu", menu}});
  }
  while (auto e = next_event([](const UserEvent& e) { return std::holds_alternative<UserEvent::Menu>(e.value); })) {
    ids.push_back(std::get<UserEvent::Menu>(e->value).id);
    if (ids.size() == 2) break;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"pm:mode:3:read_only", "pm:close:3"}));
  EXPECT_EQ(count_events<UserEvent::Menu>(), 0);

  write("desktop.json", json{{"server", "http://example.com"}}.dump());
  send({{"type", "server"}, {"id", 4}});
  auto answer = response(4);
  EXPECT_EQ(answer["server"], "http://example.com");
  EXPECT_THAT(answer.value("problem", ""), HasSubstr("http://example.com"));
  send({{"type", "default-mode"}, {"id", 5}, {"mode", "read_only"}});
  EXPECT_THAT(response(5).value("error", ""), HasSubstr("http://example.com"));
}

// A folder row's actions close folders and change modes: like the place menu they pass
// the gate of the window actions, so a script's flood gives at most one a second, and
// none right after another window action.
TEST_F(PageBridge, AFolderRowsActionsShareTheGateOfTheWindowActions) {
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) send({{"type", "place-action"}, {"menu", "pm:close:" + std::to_string(i)}});
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(count_events<UserEvent::Menu>(), 1);
  EXPECT_LE(count_events<UserEvent::Menu>(), 1 + seconds);
  events.clear();

  // Each check of a closed gate counts where a busy machine let the test send within
  // the second.
  std::this_thread::sleep_for(1s);
  auto gated = std::chrono::steady_clock::now();
  send({{"type", "place-menu"}, {"open", true}, {"current", ""}});
  wait_event<UserEvent::PlaceMenu>();
  send({{"type", "place-action"}, {"menu", "pm:mode:3:read_only"}});
  bool within = std::chrono::steady_clock::now() - gated < 1s;
  if (within) {
    EXPECT_EQ(count_events<UserEvent::Menu>(), 0);
  }
  drop_events<UserEvent::Menu>();
  // And a row's action closes the gate for the other window actions.
  std::this_thread::sleep_for(1s);
  gated = std::chrono::steady_clock::now();
  send({{"type", "place-action"}, {"menu", "pm:close:3"}});
  send({{"type", "settings"}});
  send({{"type", "place-menu"}, {"open", true}, {"current", ""}});
  within = std::chrono::steady_clock::now() - gated < 1s;
  EXPECT_EQ(wait_event<UserEvent::Menu>().id, "pm:close:3");
  if (within) {
    EXPECT_EQ(count_events<UserEvent::Menu>() + count_events<UserEvent::PlaceMenu>(), 0);
  }
}

// A default mode cannot be saved over a configuration that was not read: the answer is
// the reader's own reason with the mode still in force, and the file stays as it was.
TEST_F(PageBridge, ADefaultModeOverARefusedConfigurationGetsItsReason) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(dir / "desktop.json"); }},
      {"not json", [&] { write("desktop.json", "{\"server\":"); }},
      {"open to others", [&] { write("desktop.json", json{{"server", server->url()}, {"mode", "ask"}}.dump(), 0666); }},
      {"a link", [&] {
         write("real.json", json{{"server", server->url()}}.dump());
         std::filesystem::remove(dir / "desktop.json");
         std::filesystem::create_symlink(dir / "real.json", dir / "desktop.json");
       }},
      {"no server", [&] { write("desktop.json", json{{"mode", "ask"}, {"mode_v", 2}}.dump()); }},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto loaded = config::load();
    const auto* reason = std::get_if<quor_remote::Error>(&loaded.server);
    if (!reason) continue;  // a build with a server of its own reads a missing file as that
    auto before = read("desktop.json");
    send({{"type", "default-mode"}, {"id", ++id}, {"mode", "read_only"}});
    auto answer = response(id);
    EXPECT_EQ(answer.value("error", ""), reason->message());
    EXPECT_EQ(answer.value("mode", ""), std::string(loaded.mode.name()));
    EXPECT_EQ(read("desktop.json"), before);
    std::filesystem::remove(dir / "desktop.json");
  }
  EXPECT_EQ(read("real.json"), (json{{"server", server->url()}}.dump()));
}

TEST_F(PageBridge, DownloadsAllowedPathsWithTheLogin) {
  EXPECT_EQ(bridge->download("/api/me", root / "x").error(), "앱이 받지 않는 다운로드입니다");
  EXPECT_TRUE(server->seen().empty());
  login(80, true);
  server->can("/api/knowledge/export", Canned{200, "exported", "application/zip"});
  auto got = bridge->download("/api/knowledge/export", root / "k.zip");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 8u);
  EXPECT_EQ(server->last().header("Cookie"), "quor_session=s1");
}

TEST_F(PageBridge, TheApplicationCarriesTheMessageFromTheWebViewBackIntoThePage) {
  headless::HeadlessPlatform platform;
  auto app = main::start(platform, {"quor-desktop"}, std::make_shared<main::Runners>());
  ASSERT_TRUE(app);
  auto* view = platform.last_webview.get();
  ASSERT_TRUE(view->spec.hooks.on_ipc);
  view->spec.hooks.on_ipc(kPage, R"({"type":"server","id":9})");
  const std::string want = R"(window.postMessage({"id":9,"server":")" + server->url() + R"(","type":"response"}, '*'))";
  platform::Control control;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto delivered = [&] { return std::find(view->scripts.begin(), view->scripts.end(), want) != view->scripts.end(); };
  while (!delivered()) {
    auto e = platform.channel->pop_until(deadline);
    if (!e) break;
    main::handle_event(*app, std::move(*e), control);
  }
  EXPECT_TRUE(delivered());
}

// The saved-login file: kept through the same guarded read as the configuration.
class SavedLogins : public test::ConfigDir {};

TEST_F(SavedLogins, EntriesArePerServerAndMalformedOnesAreNotRestored) {
  write("desktop-session.json", "[]");
  EXPECT_FALSE(session::load("https://a").login);
  EXPECT_EQ(session::save("https://a", "quor_session=1", "kim"), std::nullopt);
  EXPECT_EQ(session::save("https://b", "__Host-quor_session=2", ""), std::nullopt);
  EXPECT_EQ(json::parse(read("desktop-session.json")),
            (json{{"https://a", {{"cookie", "quor_session=1"}, {"user", "kim"}}},
                  {"https://b", {{"cookie", "__Host-quor_session=2"}, {"user", ""}}}}));
  session::forget("https://a");
  auto before = read("desktop-session.json");
  EXPECT_EQ(json::parse(before), (json{{"https://b", {{"cookie", "__Host-quor_session=2"}, {"user", ""}}}}));
  session::forget("https://none");
  EXPECT_EQ(read("desktop-session.json"), before);
  EXPECT_EQ(session::load("https://b").login->cookie, "__Host-quor_session=2");

  for (const char* cookie : {"quor_session=", "quor_session=a;b", "__Host-quor_session=", "other=1", "quor_session=a\nb"}) {
    write("desktop-session.json", json{{"https://a", {{"cookie", cookie}}}, {"x", 1}}.dump());
    EXPECT_FALSE(session::load("https://a").login) << cookie;
  }
  EXPECT_EQ(session::save("https://c", "quor_session=3", ""), std::nullopt);
  EXPECT_EQ(json::parse(read("desktop-session.json"))["x"], 1);  // members of other shapes survive
}

TEST_F(SavedLogins, AFileOthersCouldChangeOrALinkIsNotRead) {
  write("desktop-session.json", json{{"https://a", {{"cookie", "quor_session=1"}}}}.dump(), 0666);
  auto loaded = session::load("https://a");
  EXPECT_FALSE(loaded.login);
  ASSERT_TRUE(loaded.failure);
  EXPECT_THAT(*loaded.failure, HasSubstr("다른 사용자도 고칠 수 있어"));
  // Nor is it overwritten by a save.
  EXPECT_TRUE(session::save("https://b", "quor_session=2", ""));

  write("elsewhere.json", json{{"https://a", {{"cookie", "quor_session=1"}}}}.dump());
  std::filesystem::remove(dir / "desktop-session.json");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "desktop-session.json");
  loaded = session::load("https://a");
  EXPECT_FALSE(loaded.login);
  ASSERT_TRUE(loaded.failure);
  EXPECT_THAT(*loaded.failure, HasSubstr("링크"));
}

TEST(BridgeText, RequestIdsFoundInRawText) {
  struct Case {
    std::string text;
    std::optional<json> id;
  } cases[] = {
      {R"({"type":"request","path":"/api/me","id":12})", 12},
      {R"({"type":"request","id":-3})", -3},
      {R"({"type":"request","id":12 })", std::nullopt},
      {R"({"type": "request","id":12})", std::nullopt},
      {R"({"type":"stream","id":12})", std::nullopt},
      {R"({"type":"request","id":"12"})", std::nullopt},
      {R"({"type":"request","id":012})", std::nullopt},
      {R"({"type":"request","id":-})", std::nullopt},
      {R"({"type":"request","id":99999999999999999999})", std::nullopt},
      {R"({"type":"request","id":1.5})", std::nullopt},
      {"{\"type\":\"request\",\"x\":\"\xFF\",\"id\":1}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_request_id(c.text), c.id) << c.text;
}

TEST(BridgeText, SessionCookiesAndAccountMessages) {
  EXPECT_EQ(session_cookie({"other=1", " quor_session=abc ; Path=/", "quor_session=late"}), "quor_session=abc");
  EXPECT_EQ(session_cookie({"quor_session=; Path=/", "__Host-quor_session=x"}), "__Host-quor_session=x");
  EXPECT_EQ(session_cookie({"__Host-quor_session=", "Quor_session=x"}), std::nullopt);
  EXPECT_EQ(account_message(json{{"error", "닫힌 계정"}, {"detail", {{"reason", "account_disabled"}}}}), "닫힌 계정");
  EXPECT_EQ(account_message(json{{"error", "x"}, {"detail", {{"reason", "expired"}}}}), std::nullopt);
  EXPECT_EQ(account_message(json{{"error", std::string(300, 'a')}, {"detail", {{"reason", "account_deleted"}}}})->size(), 200u);
}

}  // namespace
}  // namespace quor_app::host
