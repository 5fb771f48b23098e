#pragma once
// A stand-in for the team server on loopback, for the tests of the server client and
// of what talks through it. It answers the server's API the runner relies on with
// small in-memory state; a test may put a canned answer in front of any path, and
// every request is recorded with its headers and body.
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor_runner::test {

struct Seen {
  std::string method{};
  std::string path{};                                          // with the query
  std::vector<std::pair<std::string, std::string>> headers{};  // in the order received
  std::string body{};

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
  bool has(const std::string& name) const { return header(name).has_value(); }
};

struct Canned {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
};

class TestServer {
 public:
  // A plain-http server, or an https one with the given certificate and key files.
  // `threads` sizes the pool that answers requests (0: the library's default, about one
  // per core); every held long poll and every idle kept-alive connection occupies one.
  explicit TestServer(std::optional<std::pair<std::string, std::string>> tls = std::nullopt, std::size_t threads = 0) {
    if (tls) {
      server_ = std::make_unique<httplib::SSLServer>(tls->first.c_str(), tls->second.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    if (threads > 0) server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Headers and body leave in separate writes: without this, each answer waits on the
    // client's delayed acknowledgement (tens of milliseconds).
    server_->set_tcp_nodelay(true);
    routes();
    catch_all();
    server_->set_socket_options([this](socket_t fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd_ = fd;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The library listens with a queue of five: a burst of new connections (a runner
    // posting many results at once) overflows it and each dropped attempt is retried a
    // second later. Listening again on the bound socket only lengthens the queue.
    if (listen_fd_ >= 0) ::listen(listen_fd_, 512);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    release();
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer for a path (without query) in place of the built-in one.
  void can(const std::string& path, Canned answer) {
    std::lock_guard lock(mu_);
    canned_[path] = std::move(answer);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  // Waits until a request whose path starts with `prefix` is being held.
  void wait_held(const std::string& prefix) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_.contains(prefix); });
  }
  // Blocks a handler of the test's own until the server is released or goes away.
  void wait_released() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  // Ends every held request (long polls, stalled answers).
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Whether a held request has been answered since it was held.
  bool answered(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return answered_.contains(prefix);
  }

  // A job for the runner's next poll.
  void queue_job(nlohmann::json job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  // The "mode" of every later poll answer.
  void poll_mode(std::string mode) {
    std::lock_guard lock(mu_);
    poll_mode_ = std::move(mode);
  }
  // Forgets every runner, as a restarted server does.
  void forget_runners() {
    std::lock_guard lock(mu_);
    runners_.clear();
  }
  std::vector<nlohmann::json> results() const {
    std::lock_guard lock(mu_);
    return results_;
  }
  // Waits until at least `n` results have been posted in all; false when the time ran out.
  bool wait_results(std::size_t n, std::chrono::milliseconds most) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, most, [&] { return results_.size() >= n; });
  }

  // A body that the server streams in pieces: `total` bytes of `fill`; before the
  // last piece `before_end` runs (on the server's thread).
  void can_stream(const std::string& path, std::size_t total, std::function<void()> before_end = {}) {
    std::lock_guard lock(mu_);
    streams_[path] = {total, std::move(before_end)};
  }

  // A handler of the test's own for a path (without query), in front of the built-in ones.
  void handle(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> h) {
    std::lock_guard lock(mu_);
    own_[path] = std::move(h);
  }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const httplib::Match&)>;

  static void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // Holds the request until released or until `until` gives true.
  void hold(const std::string& key, std::chrono::seconds most, const std::function<bool()>& until) {
    std::unique_lock lock(mu_);
    held_.insert({key, true});
    cv_.notify_all();
    cv_.wait_for(lock, most, [&] { return released_ || until(); });
    answered_.insert({key, true});
  }

  // Records the request and gives the canned answer for its path, if any.
  bool record_and_can(const httplib::Request& req, httplib::Response& res) {
    Seen s{req.method, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      if (k != "LOCAL_ADDR" && k != "LOCAL_PORT" && k != "REMOTE_ADDR" && k != "REMOTE_PORT")
        s.headers.emplace_back(k, v);
    }
    std::unique_lock lock(mu_);
    seen_.push_back(std::move(s));
    if (auto it = own_.find(req.path); it != own_.end()) {
      auto h = it->second;
      lock.unlock();
      h(req, res);
      return true;
    }
    if (auto it = canned_.find(req.path); it != canned_.end()) {
      res.status = it->second.status;
      for (const auto& [k, v] : it->second.headers) res.set_header(k, v);
      if (!it->second.body.empty() || !it->second.content_type.empty()) {
        res.set_content(it->second.body, it->second.content_type);
      }
      return true;
    }
    if (auto it = streams_.find(req.path); it != streams_.end()) {
      auto [total, before_end] = it->second;
      res.status = 200;
      res.set_content_provider(total, "application/octet-stream",
                               [total, before_end](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 auto n = std::min<std::size_t>(length, 65536);
                                 if (offset + n >= total && before_end) before_end();
                                 std::string piece(n, 'x');
                                 sink.write(piece.data(), piece.size());
                                 return true;
                               });
      return true;
    }
    return false;
  }

  using Plain = std::function<void(const httplib::Request&, httplib::Response&)>;
  void on(const std::string& method, const std::string& pattern, Plain h) {
    auto wrapped = [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      if (!record_and_can(req, res)) h(req, res);
    };
    if (method == "GET") server_->Get(pattern, wrapped);
    if (method == "POST") server_->Post(pattern, wrapped);
    if (method == "PUT") server_->Put(pattern, wrapped);
    if (method == "PATCH") server_->Patch(pattern, wrapped);
    if (method == "DELETE") server_->Delete(pattern, wrapped);
  }

  void routes() {
    // Runner registration, long poll, results, mode and detach.
    on("POST", "/api/runners", [this](const httplib::Request& req, httplib::Response& res) {
      auto info = nlohmann::json::parse(req.body, nullptr, false);
      // A runner sends {"allow", "info", "mode"}; a bare record is taken as the info.
      if (info.is_object() && info.contains("info")) info = info["info"];
      if (!info.is_object() || !info.contains("host")) return json_reply(res, 400, {{"error", "잘못된 등록입니다"}});
      std::lock_guard lock(mu_);
      auto id = ++next_runner_;
      runners_[id] = info;
      json_reply(res, 200,
                 {{"id", id}, {"runner_id", std::to_string(id)}, {"key", "runner-key-" + std::to_string(id)}});
    });
    on("GET", R"(/api/runners/(\d+)/jobs)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!runner_exists(req)) return json_reply(res, 404, {{"error", "없는 러너입니다"}});
      if (!known_runner(req)) return json_reply(res, 401, {{"error", "unknown runner"}});
      auto wait = req.has_param("wait") ? std::stoi(req.get_param_value("wait")) : 0;
      // A runner removed meanwhile has its poll ended, as the server does: a held
      // request would keep one of the pool's threads to itself until its wait ran out.
      auto id = std::stoull(req.matches[1].str());
      hold("/api/runners/" + req.matches[1].str() + "/jobs", std::chrono::seconds(wait),
           [&] { return !jobs_.empty() || !runners_.contains(id); });
      std::lock_guard lock(mu_);
      auto jobs = nlohmann::json::array();
      for (auto& j : jobs_) jobs.push_back(std::move(j));
      jobs_.clear();
      nlohmann::json answer = {{"jobs", jobs}};
      if (poll_mode_) answer["mode"] = *poll_mode_;
      json_reply(res, 200, answer);
    });
    on("POST", R"(/api/runners/(\d+)/results)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!known_runner(req)) return json_reply(res, 401, {{"error", "unknown runner"}});
      std::lock_guard lock(mu_);
      results_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      cv_.notify_all();
      json_reply(res, 200, nlohmann::json::object());
    });
    on("POST", R"(/api/runners/(\d+)/mode)", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("mode")) return json_reply(res, 400, {{"error", "mode?"}});
      json_reply(res, 200, {{"mode", body["mode"]}});
    });
    on("DELETE", R"(/api/runners/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      runners_.erase(std::stoull(req.matches[1].str()));
      cv_.notify_all();
      res.status = 204;
    });
    on("POST", "/api/me/runner-session", [](const httplib::Request&, httplib::Response& res) {
      json_reply(res, 200, {{"cookie", "quor_session=runner"}});
    });

    // Logins.
    on("POST", "/api/login/challenge", [](const httplib::Request&, httplib::Response& res) {
      json_reply(res, 200,
                 {{"server_id", "0123456789abcdef0123456789abcdef"},
                  {"nonce", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}});
    });
    on("POST", "/api/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "quor_session=s1; Path=/; HttpOnly");
      json_reply(res, 200, {{"user", "kim"}});
    });
    on("POST", "/api/logout",
       [](const httplib::Request&, httplib::Response& res) { json_reply(res, 200, nlohmann::json::object()); });
    on("GET", "/api/me", [](const httplib::Request& req, httplib::Response& res) {
      if (!req.has_header("Cookie")) return json_reply(res, 401, {{"error", "login"}});
      json_reply(res, 200, {{"user", "kim"}, {"device", nullptr}});
    });

    // Instructions and skills of a namespace, in memory.
    on("GET", R"(/api/namespaces/([^/]+)/knowledge)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto items = nlohmann::json::array();
      for (const auto& [id, item] : knowledge_[req.matches[1].str()]) items.push_back(item);
      json_reply(res, 200, {{"items", items}});
    });
    on("POST", R"(/api/namespaces/([^/]+)/knowledge)", [this](const httplib::Request& req, httplib::Response& res) {
      auto item = nlohmann::json::parse(req.body, nullptr, false);
      if (!item.is_object()) return json_reply(res, 400, {{"error", "body?"}});
      std::lock_guard lock(mu_);
      auto id = std::to_string(++next_item_);
      item["id"] = id;
      item["revision"] = 1;
      knowledge_[req.matches[1].str()][id] = item;
      json_reply(res, 200, item);
    });
    on("GET", R"(/api/namespaces/([^/]+)/knowledge/([^/]+))",
       [this](const httplib::Request& req, httplib::Response& res) { knowledge_item(req, res, "GET"); });
    on("PUT", R"(/api/namespaces/([^/]+)/knowledge/([^/]+))",
       [this](const httplib::Request& req, httplib::Response& res) { knowledge_item(req, res, "PUT"); });
    on("DELETE", R"(/api/namespaces/([^/]+)/knowledge/([^/]+))",
       [this](const httplib::Request& req, httplib::Response& res) { knowledge_item(req, res, "DELETE"); });

    // Projects and their repository logins.
    on("GET", "/api/projects", [](const httplib::Request&, httplib::Response& res) {
      json_reply(res, 200, {{"projects", {{{"id", 7}, {"name", "app"}}}}});
    });
    on("GET", R"(/api/projects/(\d+)/repo-creds)", [](const httplib::Request&, httplib::Response& res) {
      json_reply(res, 200, {{"creds", nlohmann::json::array()}});
    });
    on("POST", R"(/api/projects/(\d+)/repo-creds)", [](const httplib::Request&, httplib::Response& res) {
      json_reply(res, 200, {{"ok", true}});
    });

    // Client releases.
    on("GET", "/api/clients/latest", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("runners")) return json_reply(res, 200, {{"busy_turns", 0}});
      json_reply(res, 200,
                 {{"version", "0.9.9"},
                  {"file", "quor-desktop-0.9.9.dmg"},
                  {"size", 5},
                  {"sha256", "a5ce4a1c2b2b6c1d9f7e0e2c9d3f4b5a6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f"},
                  {"changes", nlohmann::json::array()}});
    });
    on("GET", R"(/api/clients/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1].str() == "latest") return;
      res.status = 200;
      res.set_content("image", "application/octet-stream");
    });
  }

  void catch_all() {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      on(method, ".*", [](const httplib::Request&, httplib::Response& res) {
        json_reply(res, 404, {{"error", "없는 주소입니다"}});
      });
    }
  }

  bool runner_exists(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    return runners_.contains(std::stoull(req.matches[1].str()));
  }

  bool known_runner(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    auto id = std::stoull(req.matches[1].str());
    return runners_.contains(id) && req.get_header_value("X-Quor-Runner-Key") == "runner-key-" + std::to_string(id);
  }

  void knowledge_item(const httplib::Request& req, httplib::Response& res, const std::string& method) {
    std::lock_guard lock(mu_);
    auto& items = knowledge_[req.matches[1].str()];
    auto it = items.find(req.matches[2].str());
    if (it == items.end()) return json_reply(res, 404, {{"error", "없는 항목입니다"}});
    if (method == "GET") return json_reply(res, 200, it->second);
    if (method == "DELETE") {
      items.erase(it);
      res.status = 204;
      return;
    }
    auto update = nlohmann::json::parse(req.body, nullptr, false);
    if (!update.is_object()) return json_reply(res, 400, {{"error", "body?"}});
    if (update.value("revision", -1) != it->second["revision"].get<int>()) {
      return json_reply(res, 409, {{"error", "다른 곳에서 바뀌었습니다"}, {"detail", {{"reason", "stale"}}}});
    }
    update["id"] = it->first;
    update["revision"] = it->second["revision"].get<int>() + 1;
    it->second = update;
    json_reply(res, 200, update);
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  socket_t listen_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, bool> held_;
  std::map<std::string, bool> answered_;
  std::vector<Seen> seen_;
  std::map<std::string, Canned> canned_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> own_;
  std::map<std::string, std::pair<std::size_t, std::function<void()>>> streams_;
  std::uint64_t next_runner_ = 0;
  std::map<std::uint64_t, nlohmann::json> runners_;
  std::vector<nlohmann::json> jobs_;
  std::optional<std::string> poll_mode_;
  std::vector<nlohmann::json> results_;
  std::uint64_t next_item_ = 0;
  std::map<std::string, std::map<std::string, nlohmann::json>> knowledge_;
};

}  // namespace quor_runner::test
