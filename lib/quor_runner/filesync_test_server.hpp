#pragma once
// A stand-in for the server's knowledge interface on loopback, for the sync tests:
// instructions and skills of projects in memory, a revision per item that every
// accepted write raises, 409 with the current revision for a write based on an older
// one, and every revision any item ever had kept for inspection. Tests change items
// directly, as another user on the server would, and may hook in before a write is
// judged to change the item in between, or hold an accepted write unanswered while
// they change the folder it came from, or make the next request of a method fail,
// before it is carried out or after, or answer the listing with a body that is no
// listing, or answer any kind of request with whatever a test makes of the record the
// server would give. A new skill whose name another skill has is refused, as the
// server does.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quor_runner::filesync::testing {

class KnowledgeServer {
 public:
  using json = nlohmann::json;

  KnowledgeServer() {
    using R = const httplib::Request&;
    using W = httplib::Response&;
    const std::string list = R"(/api/namespaces/(\d+)/knowledge)";
    const std::string one = R"(/api/namespaces/(\d+)/knowledge/(\d+))";
    server_.Get(list, [this](R req, W res) { guarded(req, res, [&] { list_items(req, res); }); });
    server_.Post(list, [this](R req, W res) { guarded(req, res, [&] { create(req, res); }); });
    server_.Get(one, [this](R req, W res) { guarded(req, res, [&] { get(req, res); }); });
    server_.Put(one, [this](R req, W res) { guarded(req, res, [&] { put(req, res); }); });
    server_.Delete(one, [this](R req, W res) { guarded(req, res, [&] { del(req, res); }); });
    // Answers go out at once rather than wait for the client's acknowledgement of the
    // headers; runs make many small requests.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  KnowledgeServer(const KnowledgeServer&) = delete;
  KnowledgeServer& operator=(const KnowledgeServer&) = delete;
  ~KnowledgeServer() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // ---- The other side's changes ----

  std::int64_t add_instruction(std::int64_t ns, const std::string& folder, const std::string& name,
                               const std::string& body) {
    return add(ns, json{{"kind", "instruction"}, {"name", name}, {"folder", folder}, {"description", ""},
                        {"body", body}, {"files", json::array()}});
  }
  std::int64_t add_skill(std::int64_t ns, const std::string& folder, const std::string& name,
                         const std::string& description, const std::string& body, const json& files = json::array()) {
    return add(ns, json{{"kind", "skill"}, {"name", name}, {"folder", folder}, {"description", description},
                        {"body", body}, {"files", files}});
  }
  // Sets fields of an item and raises its revision.
  void change(std::int64_t ns, std::int64_t id, const json& fields) {
    std::lock_guard lock(mu_);
    auto& item = items_[ns].at(id);
    for (const auto& [k, v] : fields.items()) item[k] = v;
    raise(item);
  }
  // Puts the item as given, revision and all, as a server that keeps no rules would.
  void replace(std::int64_t ns, std::int64_t id, const json& item) {
    std::lock_guard lock(mu_);
    items_[ns][id] = item;
    history_.push_back(item.dump());
  }
  void remove(std::int64_t ns, std::int64_t id) {
    std::lock_guard lock(mu_);
    items_[ns].erase(id);
  }
  std::optional<json> item(std::int64_t ns, std::int64_t id) const {
    std::lock_guard lock(mu_);
    auto& m = items_.at(ns);
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::int64_t, json> items(std::int64_t ns) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(ns);
    return it == items_.end() ? std::map<std::int64_t, json>{} : it->second;
  }
  // Every revision of every item there ever was, as JSON text.
  std::vector<std::string> history() const {
    std::lock_guard lock(mu_);
    return history_;
  }

  // ---- Hooks ----

  // Runs (without the server's lock) before a PUT of the item is judged.
  void before_put(std::function<void(std::int64_t id)> hook) {
    std::lock_guard lock(mu_);
    before_put_ = std::move(hook);
  }
  // Runs (without the server's lock) once a PUT, POST or DELETE has been accepted and
  // before it is answered, with the method and the item's id: the writer waits until it
  // returns.
  void while_writing(std::function<void(const std::string& method, std::int64_t id)> hook) {
    std::lock_guard lock(mu_);
    while_writing_ = std::move(hook);
  }
  // Runs (without the server's lock) before the listing is answered.
  void before_list(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    before_list_ = std::move(hook);
  }
  // Runs (without the server's lock) once the listing's answer is made, before it goes
  // out: what it changes is not in the listing.
  void after_list(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    after_list_ = std::move(hook);
  }
  // While set, the listing is answered 200 with this body and content type instead, as
  // a proxy or a captive portal on the way may answer.
  struct Raw {
    std::string body, type;
    int status = 200;
  };
  void list_answer(std::optional<Raw> raw) {
    std::lock_guard lock(mu_);
    list_raw_ = std::move(raw);
  }
  // While set, every request of `kind` ("LIST" for the listing, else the method) is
  // answered as `forge` makes it from the answer the server would give: the listing,
  // {"item": …} for an item (null when there is none) or for a creation (its item as
  // it would be made). The request is carried out first only with `carried_out`; the
  // record is then the answer to it.
  using Forge = std::function<Raw(const json& answer)>;
  void answer_instead(const std::string& kind, Forge forge, bool carried_out = false) {
    std::lock_guard lock(mu_);
    if (forge) {
      forged_[kind] = Forged{std::move(forge), carried_out};
    } else {
      forged_.erase(kind);
    }
  }

  // How a request fails: an error answer or a connection dropped in the middle of the
  // answer, both before anything is done; or the request carried out and its answer
  // cut off, as when the run that sent it ends before the answer is read.
  enum class Fault { kError500, kDropped, kAnswerLost };
  // The next request of `method` fails so.
  void fail_next(const std::string& method, Fault fault) {
    std::lock_guard lock(mu_);
    faults_[method] = fault;
  }
  // Forgets the faults no request met; whether there was one.
  bool forget_faults() {
    std::lock_guard lock(mu_);
    const bool unmet = !faults_.empty();
    faults_.clear();
    return unmet;
  }
  void answer_401(bool on) {
    std::lock_guard lock(mu_);
    logged_out_ = on;
  }
  // "METHOD path" of every request.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<json> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void forget_seen() {
    std::lock_guard lock(mu_);
    seen_.clear();
    bodies_.clear();
  }

 private:
  static void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  static std::int64_t num(const std::string& s) { return std::stoll(s); }

  // The headers promise a body that never comes: the connection ends first.
  static void cut_off(httplib::Response& res) {
    res.status = 200;
    res.body.clear();
    res.set_content_provider(64, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  }

  // The answer the server gives, or would give, to the request as things stand.
  json record(const httplib::Request& req) {
    const auto ns = num(req.matches[1]);
    if (req.matches.size() > 2) {
      auto& m = items_[ns];
      auto it = m.find(num(req.matches[2]));
      return it == m.end() ? json() : json{{"item", it->second}};
    }
    if (req.method == "GET") return listing(ns);
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return json();
    body.erase("base_rev");
    body["files"] = json::array();
    body["id"] = next_id_ + 1;
    body["rev"] = 1;
    return json{{"item", body}};
  }

  template <class F>
  void guarded(const httplib::Request& req, httplib::Response& res, F&& f) {
    bool lost = false;
    {
      std::lock_guard lock(mu_);
      const std::string kind = req.method == "GET" && req.matches.size() == 2 ? "LIST" : req.method;
      if (auto forged = forged_.find(kind); forged != forged_.end() && !logged_out_) {
        seen_.push_back(req.method + " " + req.path);
        bodies_.push_back(json::parse(req.body, nullptr, false));
        const auto [forge, carried_out] = forged->second;
        mu_.unlock();
        if (carried_out) f();
        mu_.lock();
        const auto raw = forge(record(req));
        res.body.clear();
        res.status = raw.status;
        res.set_content(raw.body, raw.type);
        return;
      }
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req.method + " " + req.path);
      bodies_.push_back(json::parse(req.body, nullptr, false));
      if (logged_out_) return reply(res, 401, {{"error", "login"}});
      if (auto fault = faults_.find(req.method); fault != faults_.end()) {
        const auto how = fault->second;
        faults_.erase(fault);
        if (how == Fault::kError500) return reply(res, 500, {{"error", "서버 안의 오류입니다"}});
        if (how == Fault::kDropped) return cut_off(res);
        lost = true;
      }
    }
    f();
    if (lost) cut_off(res);
  }

  void raise(json& item) {
    item["rev"] = item["rev"].get<std::int64_t>() + 1;
    history_.push_back(item.dump());
  }

  std::int64_t add(std::int64_t ns, json item) {
    std::lock_guard lock(mu_);
    auto id = ++next_id_;
    item["id"] = id;
    item["rev"] = 0;
    raise(item);
    items_[ns][id] = item;
    return id;
  }

  void list_items(const httplib::Request& req, httplib::Response& res) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = before_list_;
    }
    if (hook) hook();
    {
      std::lock_guard lock(mu_);
      if (list_raw_) {
        res.status = 200;
        res.set_content(list_raw_->body, list_raw_->type);
        return;
      }
      reply(res, 200, listing(num(req.matches[1])));
      hook = after_list_;
    }
    if (hook) hook();
  }

  json listing(std::int64_t ns) {
    json out{{"instructions", json::array()}, {"skills", json::array()}};
    for (const auto& [id, item] : items_[ns]) out[item["kind"] == "skill" ? "skills" : "instructions"].push_back(item);
    return out;
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto& m = items_[num(req.matches[1])];
    auto it = m.find(num(req.matches[2]));
    if (it == m.end()) return reply(res, 404, {{"error", "없는 항목입니다"}});
    reply(res, 200, {{"item", it->second}});
  }

  void create(const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("kind")) return reply(res, 400, {{"error", "잘못된 항목입니다"}});
    json item{{"kind", body["kind"]},       {"name", body.value("name", "")},
              {"folder", body.value("folder", "")}, {"description", body.value("description", "")},
              {"body", body.value("body", "")},     {"files", json::array()}};
    const auto ns = num(req.matches[1]);
    {
      std::lock_guard lock(mu_);
      for (const auto& [other, known] : items_[ns])
        if (item["kind"] == "skill" && known["kind"] == "skill" && known["name"] == item["name"])
          return reply(res, 409, {{"error", "같은 이름의 지식이 이미 있습니다"}});
    }
    auto id = add(ns, item);
    json answer;
    {
      std::lock_guard lock(mu_);
      answer = {{"item", items_[ns][id]}};
    }
    held("POST", id);
    reply(res, 200, answer);
  }

  void held(const std::string& method, std::int64_t id) {
    std::function<void(const std::string&, std::int64_t)> hook;
    {
      std::lock_guard lock(mu_);
      hook = while_writing_;
    }
    if (hook) hook(method, id);
  }

  void put(const httplib::Request& req, httplib::Response& res) {
    auto id = num(req.matches[2]);
    std::function<void(std::int64_t)> hook;
    {
      std::lock_guard lock(mu_);
      hook = before_put_;
    }
    if (hook) hook(id);
    auto body = json::parse(req.body, nullptr, false);
    json answer;
    {
      std::lock_guard lock(mu_);
      auto& m = items_[num(req.matches[1])];
      auto it = m.find(id);
      if (it == m.end()) return reply(res, 404, {{"error", "없는 항목입니다"}});
      if (!body.is_object() || !body.contains("base_rev")) return reply(res, 400, {{"error", "base_rev?"}});
      if (body["base_rev"] != it->second["rev"])
        return reply(res, 409, {{"error", "그사이 바뀌었습니다"}, {"detail", {{"current_rev", it->second["rev"]}}}});
      for (const char* key : {"name", "folder", "description", "body", "files"})
        if (body.contains(key)) it->second[key] = body[key];
      raise(it->second);
      answer = {{"item", it->second}};
    }
    held("PUT", id);
    reply(res, 200, answer);
  }

  void del(const httplib::Request& req, httplib::Response& res) {
    const auto id = num(req.matches[2]);
    {
      std::lock_guard lock(mu_);
      auto& m = items_[num(req.matches[1])];
      if (m.erase(id) == 0) return reply(res, 404, {{"error", "없는 항목입니다"}});
    }
    held("DELETE", id);
    res.status = 204;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::int64_t, std::map<std::int64_t, json>> items_;
  std::vector<std::string> history_;
  std::int64_t next_id_ = 0;
  std::function<void(std::int64_t)> before_put_;
  std::function<void()> before_list_, after_list_;
  std::optional<Raw> list_raw_;
  struct Forged {
    Forge forge;
    bool carried_out = false;
  };
  std::map<std::string, Forged> forged_;
  std::function<void(const std::string&, std::int64_t)> while_writing_;
  std::map<std::string, Fault> faults_;
  bool logged_out_ = false;
  std::vector<std::string> seen_;
  std::vector<json> bodies_;
};

}  // namespace quor_runner::filesync::testing
