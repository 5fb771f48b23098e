#include "filesync.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/client.hpp"

namespace quor_app::filesync {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char *kFile = "desktop-sync.json";
constexpr std::size_t kMaxPaths = 500;

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

json texts(const std::vector<std::string> &list) { return json(list); }

bool changed(const json &result) {
  if (!result.contains("report"))
    return false;
  const json &r = result["report"];
  for (const char *k :
       {"pulled", "pushed", "created", "moved", "removed", "deleted"})
    if (r.contains(k) && !r[k].empty())
      return true;
  return false;
}

} // namespace

std::vector<Mapping> read_mappings(const fs::path &dir) {
  std::vector<Mapping> out;
  std::ifstream in(dir / kFile, std::ios::binary);
  if (!in)
    return out;
  std::stringstream buf;
  buf << in.rdbuf();
  json doc = quor_remote::parse_json(buf.str()).value_or(json());
  if (!doc.is_array())
    return out;
  for (const auto &e : doc) {
    if (!e.is_object())
      continue;
    auto s = e.find("server");
    auto n = e.find("ns");
    auto f = e.find("folder");
    if (s == e.end() || !s->is_string() || f == e.end() || !f->is_string() ||
        n == e.end())
      continue;
    if (!n->is_number_integer())
      continue;
    if (n->is_number_unsigned() &&
        n->get<std::uint64_t>() > static_cast<std::uint64_t>(
                                      std::numeric_limits<std::int64_t>::max()))
      continue;
    auto r = e.find("readonly");
    out.push_back({s->get<std::string>(), f->get<std::string>(),
                   n->get<std::int64_t>(),
                   r != e.end() && r->is_boolean() && r->get<bool>()});
  }
  return out;
}

quor_remote::Result<void> write_mappings(const fs::path &dir,
                                         const std::vector<Mapping> &list) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return quor_remote::sys_error(ec);
  json doc = json::array();
  for (const auto &m : list)
    doc.push_back({{"folder", m.folder},
                   {"ns", m.ns},
                   {"readonly", m.readonly},
                   {"server", m.server}});
  fs::path tmp = dir / (std::string(kFile) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      return quor_remote::fail(
          tmp.string() + "을(를) 쓰지 못했습니다");
    out << doc.dump(2);
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return quor_remote::fail(
          tmp.string() + "을(를) 쓰지 못했습니다");
    }
  }
  fs::rename(tmp, dir / kFile, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return quor_remote::sys_error(ec);
  }
  return {};
}

json summary_json(const quor_runner::filesync::Summary &s) {
  json conflicts = json::array();
  for (const auto &c : s.conflicts)
    conflicts.push_back(
        {{"copy", c.copy}, {"path", c.path}, {"rev", c.rev}, {"why", c.why}});
  json skipped = json::array();
  for (const auto &k : s.skipped)
    skipped.push_back({{"path", k.path}, {"why", k.why}});
  return {{"pulled", texts(s.pulled)},   {"pushed", texts(s.pushed)},
          {"created", texts(s.created)}, {"moved", texts(s.moved)},
          {"removed", texts(s.removed)}, {"deleted", texts(s.deleted)},
          {"conflicts", conflicts},      {"deletes", texts(s.deletes)},
          {"skipped", skipped},          {"errors", texts(s.errors)}};
}

std::shared_ptr<Sync> Sync::create(Env env) {
  return std::shared_ptr<Sync>(new Sync(std::move(env)));
}

Sync::Sync(Env env)
    : env_(std::move(env)), mappings_(read_mappings(env_.config_dir)) {}

Sync::~Sync() = default;

void Sync::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(threads_mutex_);
    ++threads_;
  }
  std::thread([self = shared_from_this(), work = std::move(work)] {
    work();
    std::lock_guard lock(self->threads_mutex_);
    --self->threads_;
    self->threads_done_.notify_all();
  }).detach();
}

void Sync::wait_idle() {
  std::unique_lock lock(threads_mutex_);
  threads_done_.wait(lock, [&] { return threads_ == 0; });
}

std::optional<std::string> Sync::current_server() {
  auto s = env_.session();
  if (!s)
    return std::nullopt;
  auto norm = quor_runner::client::norm_server(s->server);
  if (!norm)
    return std::nullopt;
  return *norm;
}

std::optional<Mapping> Sync::find_mapping(const std::string &server,
                                          std::int64_t ns) {
  std::lock_guard lock(mutex_);
  for (const auto &m : mappings_)
    if (m.server == server && m.ns == ns)
      return m;
  return std::nullopt;
}

std::expected<quor_runner::client::Api, std::string> Sync::api() {
  auto s = env_.session();
  if (!s)
    return std::unexpected(s.error());
  auto api = quor_runner::client::Api::make(s->server, s->cookie,
                                            std::chrono::seconds(60));
  if (!api)
    return std::unexpected(api.error().text());
  return std::move(*api);
}

std::optional<std::string> Sync::save_locked() {
  auto written = write_mappings(env_.config_dir, mappings_);
  if (written)
    return std::nullopt;
  // The list in memory stays changed; the user learns that it will not survive
  // a restart.
  std::string text = std::string("동기화 폴더 목록을 저장하지 못했습니다: ") + written.error().text();
  std::cerr << "quor-desktop: " << text << '\n';
  return text;
}

void Sync::post_state(std::int64_t ns, const json &extra) {
  auto mapping = find_mapping(current_server().value_or(""), ns);
  bool busy = false;
  json last = nullptr;
  {
    std::lock_guard lock(mutex_);
    busy = running_.contains(ns);
    if (auto it = last_.find(ns); it != last_.end())
      last = it->second;
  }
  json msg = {{"type", "filesync-state"},
              {"ns", ns},
              {"folder", mapping ? json(mapping->folder) : json(nullptr)},
              {"readonly", mapping && mapping->readonly},
              {"busy", busy},
              {"last", last}};
  for (const auto &[k, v] : extra.items())
    msg[k] = v;
  env_.post(msg);
}

void Sync::start_run(std::int64_t ns) {
  auto server = current_server();
  if (!server)
    return;
  auto mapping = find_mapping(*server, ns);
  if (!mapping)
    return;
  {
    std::lock_guard lock(mutex_);
    if (!running_.insert(ns).second)
      return;
  }
  post_state(ns, json::object());
  spawn([this, ns, folder = mapping->folder, ro = mapping->readonly] {
    run_thread(ns, folder, ro);
  });
}

std::shared_ptr<std::mutex> Sync::folder_lock(std::int64_t ns) {
  std::lock_guard lock(mutex_);
  auto &m = folder_locks_[ns];
  if (!m)
    m = std::make_shared<std::mutex>();
  return m;
}

void Sync::run_thread(std::int64_t ns, std::string folder, bool readonly) {
  json result;
  auto client = api();
  if (!client) {
    result = {{"at", now_secs()}, {"error", client.error()}};
  } else {
    // A resolution of the same project writes the same state file: one at a
    // time.
    auto guard = folder_lock(ns);
    std::lock_guard work(*guard);
    auto summary =
        quor_runner::filesync::sync(*client, fs::path(folder), ns, readonly);
    if (summary)
      result = {{"at", now_secs()}, {"report", summary_json(*summary)}};
    else
      result = {{"at", now_secs()}, {"error", summary.error().text()}};
  }
  bool did = changed(result);
  {
    std::lock_guard lock(mutex_);
    running_.erase(ns);
    last_[ns] = std::move(result);
  }
  post_state(ns, {{"changed", did}});
}

void Sync::resolve_thread(std::int64_t ns, std::string folder, std::string path,
                          bool keep_mine) {
  auto client = api();
  if (!client) {
    post_state(ns, {{"error", client.error()}});
    return;
  }
  quor_remote::Result<void> done;
  {
    auto guard = folder_lock(ns);
    std::lock_guard work(*guard);
    done = quor_runner::filesync::resolve(*client, fs::path(folder), ns, path,
                                          keep_mine);
  }
  if (!done) {
    post_state(ns, {{"error", done.error().text()}});
    return;
  }
  start_run(ns);
}

void Sync::cycle() {
  auto server = current_server();
  if (!server)
    return;
  std::vector<std::int64_t> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto &m : mappings_)
      if (m.server == *server)
        due.push_back(m.ns);
  }
  for (auto ns : due)
    start_run(ns);
}

void Sync::start_scheduler(std::function<bool(std::chrono::seconds)> sleep) {
  std::thread([self = shared_from_this(), sleep = std::move(sleep)] {
    while (sleep(std::chrono::seconds(45)))
      self->cycle();
  }).detach();
}

void Sync::on_message(const json &message) {
  auto n = message.find("ns");
  if (n == message.end() || !n->is_number_integer())
    return;
  if (n->is_number_unsigned() &&
      n->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return;
  std::int64_t ns = n->get<std::int64_t>();
  if (ns <= 0)
    return;
  auto boolean = [&](const char *key) {
    auto it = message.find(key);
    return it != message.end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char *key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>()
                                                  : std::string();
  };
  bool readonly = boolean("readonly");
  std::string server = current_server().value_or("");
  std::optional<std::string> save_error;
  {
    std::lock_guard lock(mutex_);
    for (auto &m : mappings_) {
      if (m.server != server || m.ns != ns)
        continue;
      if (m.readonly != readonly) {
        m.readonly = readonly;
        save_error = save_locked();
      }
      break;
    }
  }
  std::string op = text("op");
  std::string path = text("path");
  std::vector<std::string> paths;
  if (auto p = message.find("paths"); p != message.end() && p->is_array()) {
    for (std::size_t i = 0; i < p->size() && i < kMaxPaths; ++i)
      if ((*p)[i].is_string())
        paths.push_back((*p)[i].get<std::string>());
  }
  auto mapping = find_mapping(server, ns);
  auto state = [&](json extra) {
    if (save_error && !extra.contains("error"))
      extra["error"] = *save_error;
    post_state(ns, extra);
  };

  if (op == "pick") {
    env_.send(
        UserEvent::PickSyncFolder{static_cast<std::uint64_t>(ns), readonly});
    if (save_error)
      state(json::object());
    return;
  }
  if (op == "status" || !mapping ||
      (op != "now" && op != "stop" && op != "reveal" && op != "delete" &&
       op != "resolve" && op != "conflict")) {
    state(json::object());
    return;
  }
  if (save_error)
    state(json::object());
  fs::path folder(mapping->folder);
  if (op == "now") {
    start_run(ns);
  } else if (op == "stop") {
    std::optional<std::string> err;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(mappings_, [&](const Mapping &m) {
        return m.server == server && m.ns == ns;
      });
      last_.erase(ns);
      err = save_locked();
    }
    post_state(ns, err ? json{{"error", *err}} : json::object());
  } else if (op == "reveal") {
    env_.reveal(folder / "개발 지침");
  } else if (op == "delete") {
    auto done =
        quor_runner::filesync::decide_delete(folder, paths, boolean("yes"));
    if (done)
      start_run(ns);
    else
      post_state(ns, {{"error", done.error().text()}});
  } else if (op == "resolve") {
    bool mine = text("keep") == "mine";
    spawn([this, ns, f = mapping->folder, path, mine] {
      resolve_thread(ns, f, path, mine);
    });
  } else if (op == "conflict") {
    auto texts = quor_runner::filesync::conflict_texts(folder, path);
    if (texts)
      post_state(ns, {{"conflict", *texts}});
    else
      post_state(ns, {{"error", texts.error().text()}});
  }
}

void Sync::folder_picked(std::int64_t ns, const fs::path &chosen,
                         bool readonly) {
  auto server = current_server();
  if (!server)
    return;
  std::string folder = quor_remote::unicode::lossy(chosen.string());
  std::optional<std::string> err;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto &m : mappings_)
      taken = taken || (m.folder == folder && m.ns != ns);
    if (!taken) {
      std::erase_if(mappings_, [&](const Mapping &m) {
        return m.server == *server && m.ns == ns;
      });
      mappings_.push_back({*server, folder, ns, readonly});
      err = save_locked();
    }
  }
  if (taken) {
    post_state(ns, {{"error", "그 폴더는 다른 프로젝트와 동기화 중입니다. 다른 "
                              "폴더를 고르십시오."}});
    return;
  }
  if (err)
    post_state(ns, {{"error", *err}});
  start_run(ns);
}

} // namespace quor_app::filesync
