#include "quor_browser/keeper.hpp"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "quor_browser/launch.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser::keeper {

using json = nlohmann::json;
using quor_remote::Result;

namespace {

// What the guard's thread reads from messages. Nothing here is a static object: the
// thread may still run while the process ends and destroys those, until the registry
// below joins it.
const json* at(const json& value, std::initializer_list<std::string_view> path) {
  const json* p = &value;
  for (std::string_view key : path) {
    if (!p->is_object()) return nullptr;
    auto it = p->find(key);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

std::string text_at(const json& value, std::initializer_list<std::string_view> path) {
  const json* p = at(value, path);
  return p && p->is_string() ? p->get<std::string>() : std::string();
}

// Every document request, stopped before it is sent; redirects come again as requests.
// Also the requests of the kind that the browser gives a page's links of rel
// "prefetch", whatever they name as what they fetch: it sends those whatever its
// profile says about preloading.
json document_patterns() {
  json patterns = json::array();
  for (const char* type : {"Document", "Fetch"})
    patterns.push_back({{"requestStage", "Request"}, {"resourceType", type}, {"urlPattern", "*"}});
  return {{"patterns", std::move(patterns)}};
}

// Whether the request is made ahead of a later one: the browser says so in its
// Sec-Purpose header ("prefetch", "prefetch;prerender").
bool ahead(const json& params) {
  const json* headers = at(params, {"request", "headers"});
  if (!headers || !headers->is_object()) return false;
  for (const auto& [name, value] : headers->items())
    if (quor_remote::unicode::ascii_lower(name) == "sec-purpose" && value.is_string() &&
        quor_remote::unicode::ascii_lower(value.get<std::string>()).starts_with("prefetch"))
      return true;
  return false;
}

// Every new tab, pop-up and frame process, at any depth, comes paused before it runs
// anything, and runs once its documents are held.
json paused_attach() { return {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}}; }

// How long the thread waits for a message before it looks whether it should end.
constexpr cdp::Duration kTick{200};

// The JSON text after `key` in `text` (at its first or last place there), when a whole
// JSON string stands there.
std::optional<std::string> string_after(std::string_view text, std::string_view key, bool last) {
  std::size_t at = last ? text.rfind(key) : text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  if (!rest.starts_with('"')) return std::nullopt;
  std::size_t end = 1;
  while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
  if (end >= rest.size()) return std::nullopt;
  auto value = quor_remote::parse_json(rest.substr(0, end + 1));
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

class Keeper {
 public:
  // `group` is the browser's process group, when known.
  Keeper(std::filesystem::path profile, std::string endpoint, std::optional<pid_t> group, cdp::Conn conn)
      : profile_(std::move(profile)), endpoint_(std::move(endpoint)), group_(group), conn_(std::move(conn)) {
    conn_.listen([this](cdp::Conn& c, const json& message) { on_message(c, message); });
    conn_.listen_clipped([this](cdp::Conn& c, const cdp::Clipped& message) { on_clipped(c, message); });
  }
  ~Keeper() { stop(); }
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void start() {
    thread_ = std::thread([this] { loop(); });
    // Named from here, so that the name is in place when the caller goes on.
    ::pthread_setname_np(thread_.native_handle(), "quor-doc-guard");
  }

  // Ends the connection (the browser then lets go of whatever waited for us) and the
  // thread, and the browser with them unless it was let go. The connection's socket
  // stays open until the keeper is destroyed, so the interruption never meets a closed
  // or reused descriptor.
  void stop() {
    stop_ = true;
    conn_.interrupt();
    if (thread_.joinable()) thread_.join();
    end_browser();
  }

  // The browser is closing: the guard's end no longer ends it.
  void let_go() { ending_browser_ = false; }

  void set_rule(Rule rule) {
    std::lock_guard lock(mu_);
    rule_ = rule ? std::make_shared<const Rule>(std::move(rule)) : nullptr;
  }

  bool alive() const {
    std::lock_guard lock(mu_);
    return !ended_;
  }

  const std::string& endpoint() const { return endpoint_; }

  bool holds(const std::string& target, host::Deadline deadline) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] {
      return ended_ || (ready_ && (held_.contains(target) || unguarded_.contains(target)));
    });
    return !ended_ && ready_ && held_.contains(target);
  }

  std::optional<std::string> take_refused(const std::string& target) {
    std::lock_guard lock(mu_);
    auto it = refused_.find(target);
    if (it == refused_.end()) return std::nullopt;
    std::string url = std::move(it->second);
    refused_.erase(it);
    return url;
  }

 private:
  // A tab or frame the guard attached to, while its set-up is under way and after.
  struct Attached {
    std::string target;
    bool page = false;
    bool waiting = false;
    int left = 0;  // set-up calls of on_attached that the browser answers, not yet answered
    bool set_up = true;
  };
  // A set-up call on its way, and whether the browser answers it itself rather than
  // the tab's or frame's own process.
  struct Posted {
    std::string session;
    bool browser = false;
  };

  void loop() {
    if (auto root = conn_.post(std::nullopt, "Target.setAutoAttach", paused_attach())) root_ = *root;
    else broken_ = true;
    while (!stop_ && !broken_) {
      auto got = conn_.pump(kTick);
      if (!got) break;
    }
    // Nothing holds the browser's documents any more: a browser that runs on would load
    // whatever its pages ask for, so it ends here, before anyone learns that the guard
    // did. (One that went away took the guard along; nothing is left to end.)
    if (!stop_) end_browser();
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  void end_browser() {
    if (!ending_browser_ || browser_ended_.exchange(true)) return;
    launch::end_unguarded(profile_, endpoint_, group_);
  }

  // A message too big to hold: a document request with a body of tens of megabytes,
  // which the browser hands over whole. What it is, its request and its session lie in
  // its first and last bytes, where the browser puts them; such a request is judged by
  // its address like any other, or refused when its address cannot be read there.
  // Anything else that big is nothing the guard needs.
  void on_clipped(cdp::Conn& conn, const cdp::Clipped& message) {
    if (!message.head.starts_with(R"({"method":"Fetch.requestPaused","params":{)")) return;
    auto id = string_after(message.head, R"("requestId":)", false);
    auto session = string_after(message.tail, R"("sessionId":)", true);
    // Without these it cannot be answered, and stays paused: it is never sent.
    if (!id || !session) return;
    auto url = string_after(message.head, R"("request":{"url":)", false);
    if (!url) {
      (void)conn.post(*session, "Fetch.failRequest", {{"errorReason", "BlockedByClient"}, {"requestId", *id}});
      return;
    }
    json params = {{"requestId", *id}, {"request", {{"url", *url}}}};
    if (auto frame = string_after(message.tail, R"("frameId":)", true)) params["frameId"] = *frame;
    if (auto type = string_after(message.tail, R"("resourceType":)", true)) params["resourceType"] = *type;
    on_paused(conn, *session, params);
  }

  void on_message(cdp::Conn& conn, const json& message) {
    if (const json* id = at(message, {"id"}); id && id->is_number_unsigned()) {
      on_answer(conn, id->get<std::uint64_t>(), message.contains("error"));
      return;
    }
    const json* params = at(message, {"params"});
    if (!params) return;
    std::string method = text_at(message, {"method"});
    if (method == "Fetch.requestPaused") {
      on_paused(conn, text_at(message, {"sessionId"}), *params);
    } else if (method == "Target.attachedToTarget") {
      on_attached(conn, *params);
    } else if (method == "Target.detachedFromTarget") {
      auto it = sessions_.find(text_at(*params, {"sessionId"}));
      if (it == sessions_.end()) return;
      if (it->second.page) {
        std::lock_guard lock(mu_);
        held_.erase(it->second.target);
        unguarded_.erase(it->second.target);
        refused_.erase(it->second.target);
      }
      sessions_.erase(it);
    }
  }

  void on_paused(cdp::Conn& conn, const std::string& session, const json& params) {
    const json* id = at(params, {"requestId"});
    if (!id) return;
    // The browser preloads nothing, under any rule; other requests than documents are
    // not the guard's to judge.
    if (ahead(params)) {
      (void)conn.post(session, "Fetch.failRequest", {{"errorReason", "BlockedByClient"}, {"requestId", *id}});
      return;
    }
    if (const json* type = at(params, {"resourceType"}); type && *type != json("Document")) {
      (void)conn.post(session, "Fetch.continueRequest", {{"requestId", *id}});
      return;
    }
    std::string url = text_at(params, {"request", "url"});
    std::shared_ptr<const Rule> rule;
    {
      std::lock_guard lock(mu_);
      rule = rule_;
    }
    if (!rule || (*rule)(url)) {
      (void)conn.post(session, "Fetch.continueRequest", {{"requestId", *id}});
      return;
    }
    // Noted before the request fails: the action that navigated learns of the failure
    // only after that.
    if (auto it = sessions_.find(session);
        it != sessions_.end() && it->second.page && text_at(params, {"frameId"}) == it->second.target) {
      std::lock_guard lock(mu_);
      refused_[it->second.target] = url;
    }
    (void)conn.post(session, "Fetch.failRequest", {{"errorReason", "BlockedByClient"}, {"requestId", *id}});
  }

  void on_attached(cdp::Conn& conn, const json& params) {
    std::string child = text_at(params, {"sessionId"});
    if (child.empty()) return;
    const json* waiting = at(params, {"waitingForDebugger"});
    Attached a{.target = text_at(params, {"targetInfo", "targetId"}),
               .page = text_at(params, {"targetInfo", "type"}) == "page",
               .waiting = waiting && *waiting == json(true)};
    if (!a.page && text_at(params, {"targetInfo", "type"}) != "iframe") {
      // Workers and the like load no documents.
      if (a.waiting) (void)conn.post(child, "Runtime.runIfWaitingForDebugger", json::object());
      return;
    }
    // A service worker would answer the requests of the pages it serves before they
    // reach the network, where the guard holds them: pages go past their workers. (The
    // browser does so only for a session that follows the network; this one keeps and
    // is sent none of the bodies.) Both network calls take effect in the browser as it
    // reads them but are answered by the tab's own process, which a tab opened without
    // an opener gets only once its first document is under way: the tab cannot wait
    // for those answers. It runs on the answers of the browser's own calls sent after
    // them, as the browser takes a session's calls in order.
    struct Call {
      std::string_view method;
      json params;
      bool browser;
    };
    const Call calls[] = {
        {"Network.enable", {{"maxPostDataSize", 0}, {"maxResourceBufferSize", 0}, {"maxTotalBufferSize", 0}}, false},
        {"Network.setBypassServiceWorker", {{"bypass", true}}, false},
        {"Fetch.enable", document_patterns(), true},
        {"Target.setAutoAttach", paused_attach(), true}};
    for (const Call& call : calls) {
      auto posted = conn.post(child, call.method, call.params);
      if (!posted) {
        broken_ = true;
        return;
      }
      posted_[*posted] = Posted{.session = child, .browser = call.browser};
      a.left += call.browser ? 1 : 0;
    }
    sessions_[child] = std::move(a);
  }

  void on_answer(cdp::Conn& conn, std::uint64_t id, bool failed) {
    if (root_ && id == *root_) {
      // Without it no new tab or pop-up would be held.
      if (failed) broken_ = true;
      std::lock_guard lock(mu_);
      ready_ = !failed;
      changed_.notify_all();
      return;
    }
    auto p = posted_.find(id);
    if (p == posted_.end()) return;
    const bool browser = p->second.browser;
    auto it = sessions_.find(p->second.session);
    posted_.erase(p);
    if (it == sessions_.end()) return;
    Attached& a = it->second;
    a.set_up = a.set_up && !failed;
    if (!browser) {
      // Failed once the tab runs: the next action on it replaces it.
      if (failed && a.left == 0 && a.page) {
        std::lock_guard lock(mu_);
        if (held_.erase(a.target) > 0) unguarded_.insert(a.target);
        changed_.notify_all();
      }
      return;
    }
    if (--a.left > 0) return;
    if (a.page) {
      std::lock_guard lock(mu_);
      (a.set_up ? held_ : unguarded_).insert(a.target);
      changed_.notify_all();
    }
    // One whose documents could not be held stays paused, where it loads nothing.
    if (a.set_up && a.waiting) (void)conn.post(it->first, "Runtime.runIfWaitingForDebugger", json::object());
  }

  const std::filesystem::path profile_;
  const std::string endpoint_;
  const std::optional<pid_t> group_;
  cdp::Conn conn_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ending_browser_{true};
  std::atomic<bool> browser_ended_{false};

  // The thread's own.
  std::optional<std::uint64_t> root_;
  bool broken_ = false;
  std::map<std::string, Attached> sessions_;
  std::map<std::uint64_t, Posted> posted_;

  // Shared with the actions.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<const Rule> rule_;
  bool ready_ = false;
  bool ended_ = false;
  std::set<std::string> held_;       // tabs whose documents are held
  std::set<std::string> unguarded_;  // tabs whose set-up failed
  std::map<std::string, std::string> refused_;
};

namespace {

// The guards of this process, one per profile. Never destroyed, so that a browser
// closed while the process ends (from a static object's destructor) still finds it.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Keeper>> keepers;
};

Registry& registry();

// At exit the guards still running are ended and joined, before static objects of
// the program are destroyed under them.
void end_all() {
  std::map<std::string, std::shared_ptr<Keeper>> all;
  {
    std::lock_guard lock(registry().mu);
    all.swap(registry().keepers);
  }
  for (auto& [profile, keeper] : all) keeper->stop();
}

Registry& registry() {
  static Registry& r = [] -> Registry& {
    auto* made = new Registry;
    std::atexit(end_all);
    return *made;
  }();
  return r;
}

std::string key(const std::filesystem::path& profile) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(profile, ec);
  return (ec ? profile : full).lexically_normal().string();
}

}  // namespace

Result<std::shared_ptr<Keeper>> hold(const std::filesystem::path& profile, std::string_view endpoint, Rule rule,
                                     cdp::Duration limit) {
  Registry& reg = registry();
  const std::string k = key(profile);
  std::shared_ptr<Keeper> gone;
  {
    std::lock_guard lock(reg.mu);
    if (auto it = reg.keepers.find(k); it != reg.keepers.end()) {
      if (it->second->alive() && it->second->endpoint() == endpoint) {
        it->second->set_rule(std::move(rule));
        return it->second;
      }
      gone = std::move(it->second);
      reg.keepers.erase(it);
    }
  }
  if (gone) gone->stop();
  if (!rule) return nullptr;
  // The browser the guard holds, to be ended with the guard.
  std::optional<pid_t> group;
  if (auto named = launch::read_port_file(profile); named && *named == endpoint) group = launch::browser_group(profile);
  auto socket = cdp::connect(endpoint, limit);
  if (!socket) return std::unexpected(std::move(socket.error()));
  auto keeper =
      std::make_shared<Keeper>(profile, std::string(endpoint), group, cdp::Conn(std::move(*socket), limit));
  keeper->set_rule(std::move(rule));
  keeper->start();
  {
    std::lock_guard lock(reg.mu);
    gone = std::exchange(reg.keepers[k], keeper);
  }
  if (gone) gone->stop();
  return keeper;
}

bool holds(Keeper& keeper, const std::string& target_id, host::Deadline deadline) {
  return keeper.holds(target_id, deadline);
}

std::optional<std::string> take_refused(Keeper& keeper, const std::string& target_id) {
  return keeper.take_refused(target_id);
}

void let_go(const std::filesystem::path& profile) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.keepers.find(key(profile)); it != reg.keepers.end()) it->second->let_go();
}

void release(const std::filesystem::path& profile) {
  Registry& reg = registry();
  std::shared_ptr<Keeper> gone;
  {
    std::lock_guard lock(reg.mu);
    if (auto it = reg.keepers.find(key(profile)); it != reg.keepers.end()) {
      gone = std::move(it->second);
      reg.keepers.erase(it);
    }
  }
  if (gone) {
    gone->let_go();
    gone->stop();
  }
}

}  // namespace quor_browser::keeper
