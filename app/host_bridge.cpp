#include "host_bridge.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <system_error>

#include "assets.hpp"
#include "host_detail.hpp"
#include "quor_remote/host.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/client.hpp"

namespace quor_app::host {
namespace {

constexpr const char* kTooLarge =
    "보낼 내용이 너무 커 앱에서 보내지 않았습니다(업로드하는 파일은 약 70MB 까지). 큰 파일은 웹 브라우저에서 "
    "업로드하십시오.";
constexpr const char* kLargeBusy = "대용량 데이터를 전송 중입니다. 완료된 후 다시 시도하십시오.";
constexpr const char* kNotAccepted = "앱이 받지 않는 요청입니다";
constexpr const char* kQueueBusy = "앱이 처리 중인 작업이 많습니다. 잠시 후 다시 시도하십시오.";
constexpr const char* kFailed = "앱이 이 요청을 처리하다 오류가 났습니다";

// What the handling of a large message reads besides its body: small values, and the
// form, whose files are strings of about their text's size.
bool read_member(std::string_view key) {
  return key == "type" || key == "id" || key == "method" || key == "path" || key == "binary" || key == "form";
}

std::optional<json> integer_id(const json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  return *it;
}

// The id of a "stream" message found by a scan of its raw text: the text begins with
// {"type":"stream" and ends with "}", and "id" is the member right after "type" or the
// last one, a text of 1 to 64 bytes without escapes (no spaces around the members).
std::optional<std::string> sniff_stream_id(std::string_view text) {
  constexpr std::string_view head = R"({"type":"stream")";
  constexpr std::string_view member = R"(,"id":")";
  if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
  std::string_view id;
  if (auto rest = text.substr(head.size()); rest.starts_with(member)) {
    rest.remove_prefix(member.size());
    auto end = rest.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    id = rest.substr(0, end);
  } else {
    auto body = text.substr(0, text.size() - 1);
    if (!body.ends_with('"')) return std::nullopt;
    body.remove_suffix(1);
    auto open = body.rfind('"');
    if (open == std::string_view::npos || !body.substr(0, open + 1).ends_with(member)) return std::nullopt;
    id = body.substr(open + 1);
  }
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (unsigned char c : id)
    if (c < 0x20 || c == '\\') return std::nullopt;
  if (!quor_remote::unicode::valid_utf8(text)) return std::nullopt;
  return std::string(id);
}

// Whom a message is answered to when it is refused or its handling fails: a request by
// its id, a stream by its id; for a large message, as far as its raw text lets them be
// found.
struct ReplyTo {
  std::optional<json> request;
  std::optional<std::string> stream;
};

ReplyTo sniff_reply_to(std::string_view text) {
  if (auto id = sniff_request_id(text)) return {std::move(id), std::nullopt};
  return {std::nullopt, sniff_stream_id(text)};
}

void answer(Bridge& bridge, std::uint64_t g, const ReplyTo& to, const std::string& why) {
  if (to.request)
    bridge.reply_error(g, *to.request, why);
  else if (to.stream)
    bridge.stream_error(g, *to.stream);
}

// The large-transfer slot the worker on this thread holds for the message it handles.
// It is given back just before that message's answer is posted: a page that sends its
// next large message the moment it has the answer finds the slot free.
thread_local std::atomic<std::uint64_t>* t_large_slot = nullptr;

void give_back_large_slot() {
  if (auto* count = std::exchange(t_large_slot, nullptr)) count->fetch_sub(1);
}

}  // namespace

bool spawn(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<json> sniff_request_id(std::string_view text) {
  if (!text.starts_with(R"({"type":"request")") || !text.ends_with('}')) return std::nullopt;
  auto body = text.substr(0, text.size() - 1);
  auto at = body.rfind(R"("id":)");
  if (at == std::string_view::npos) return std::nullopt;
  auto piece = body.substr(at + 5);
  if (piece.empty() || piece.size() > 20) return std::nullopt;
  auto digits = piece.starts_with('-') ? piece.substr(1) : piece;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Checked last: the whole text must be UTF-8, and only a text that looks like a
  // request is worth the scan.
  if (!quor_remote::unicode::valid_utf8(text)) return std::nullopt;
  auto id = quor_remote::parse_json(piece);
  if (!id || !id->is_number_integer()) return std::nullopt;
  return *id;
}

Bridge::Bridge(Proxy proxy) : proxy_(std::move(proxy)), queue_(std::make_unique<JobQueue>(kQueueCapacity)) {
  auto stamp = config::stamp();
  config_ = {config::load(), stamp};
}

std::shared_ptr<Bridge> Bridge::create(Proxy proxy, std::size_t workers) {
  std::shared_ptr<Bridge> bridge(new Bridge(std::move(proxy)));
  bridge->start_threads(workers);
  return bridge;
}

std::shared_ptr<Bridge> make_bridge(Proxy proxy) {
  config::set_address_rules({quor_runner::client::norm_server, quor_runner::client::check_transport,
                             quor_runner::client::built_in_server});
  return Bridge::create(std::move(proxy));
}

void Bridge::start_threads(std::size_t workers) {
  auto self = shared_from_this();
  std::thread([self] {
    bool restored = self->restore_login();
    self->settle_login();
    if (restored) {
      self->send(UserEvent::ReloadPage{});
      self->send(UserEvent::LoggedIn{});
    }
    self->send(UserEvent::ShowNotice{});
  }).detach();  // a failure to start it ends start-up, as it should
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this, i] {
        auto name = "quor-host-" + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        worker_loop();
      });
    } catch (const std::system_error&) {
      // The bridge runs with fewer workers.
    }
  }
}

Bridge::~Bridge() {
  queue_->close();
  {
    std::lock_guard lock(refused_mutex_);
    if (refused_ > refused_said_) say_refused("모두 ");
  }
  for (auto& t : workers_) {
    // The last handle may be dropped by a worker itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

// ---- Replies ----

void Bridge::post(std::uint64_t generation, const json& message) {
  give_back_large_slot();
  auto text = quor_remote::dump_json(message);
  if (!text) return log_line("화면에 보낼 메시지를 쓰지 못해 버렸습니다: " + text.error().message());
  send(UserEvent::PostToPage{std::move(*text), generation});
}

void Bridge::respond(std::uint64_t generation, const json& id, const json& fields) {
  json out = {{"type", "response"}, {"id", id}};
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) out[k] = v;
  post(generation, out);
}

void Bridge::reply_error(std::uint64_t generation, const json& id, const std::string& text) {
  post(generation, {{"type", "response"}, {"id", id}, {"error", text}});
}

void Bridge::reject(std::uint64_t generation, const json& id) {
  respond(generation, id, {{"status", 400}, {"text", json{{"error", kNotAccepted}}.dump()}});
}

void Bridge::stream_error(std::uint64_t generation, const std::string& id) {
  post(generation, {{"type", "stream-error"}, {"id", id}});
}

// ---- State ----

config::Config Bridge::config_snapshot() {
  std::lock_guard lock(state_mutex_);
  config::reload_if_changed(config_);
  return config_.first;
}

std::optional<std::string> Bridge::take_notice() {
  std::lock_guard lock(state_mutex_);
  return std::exchange(notice_, std::nullopt);
}

void Bridge::set_notice(std::string text, bool append) {
  std::lock_guard lock(state_mutex_);
  notice_ = append && notice_ ? *notice_ + " " + text : std::move(text);
}

std::optional<Login> Bridge::current_login() {
  std::lock_guard lock(state_mutex_);
  return login_;
}

void Bridge::set_stop_runners(std::function<void()> callback) {
  std::lock_guard lock(hooks_mutex_);
  if (!stop_runners_) stop_runners_ = std::move(callback);
}

void Bridge::set_filesync(std::function<void(const json&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  if (!filesync_) filesync_ = std::move(handler);
}

void Bridge::set_git_login(std::function<void(std::uint64_t, const json&, const json&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  if (!git_login_) git_login_ = std::move(handler);
}

bool Bridge::ui_gate() {
  std::lock_guard lock(gate_mutex_);
  auto now = std::chrono::steady_clock::now();
  if (gate_ && now - *gate_ < 1s) return false;
  gate_ = now;
  return true;
}

// ---- Dispatch ----

bool Bridge::enqueue(std::unique_ptr<Job>&& job, const std::optional<json>& id) {
  std::uint64_t g = std::visit([](const auto& j) { return j.generation; }, job->value);
  if (queue_->try_push(job)) return true;
  note_refused();
  if (id) reply_error(g, *id, kQueueBusy);
  return false;
}

void Bridge::say_refused(std::string_view how) {
  // (under refused_mutex_)
  refused_said_ = refused_;
  refused_said_at_ = std::chrono::steady_clock::now();
  log_line("처리 중인 일이 많아 메시지를 " + std::string(how) + std::to_string(refused_) + "건 버렸습니다");
}

void Bridge::note_refused() {
  std::lock_guard lock(refused_mutex_);
  ++refused_;
  auto now = std::chrono::steady_clock::now();
  bool due = !refused_said_at_ || now - *refused_said_at_ >= kRefusedLogEvery;
  if (!flooded_) {
    flooded_ = true;
    // One that begins right after another ended is told of when it ends.
    if (!due) return;
    refused_said_ = refused_;
    refused_said_at_ = now;
    log_line("처리 중인 일이 많아 메시지를 버렸습니다");
    return;
  }
  if (due) say_refused("지금까지 ");
}

void Bridge::note_drained() {
  std::lock_guard lock(refused_mutex_);
  if (!flooded_) return;
  if (refused_ > refused_said_) say_refused("모두 ");
  flooded_ = false;
  refused_ = refused_said_ = 0;
}

void Bridge::on_message(const std::string& origin, PageText message_text) {
  const std::string_view text = message_text.view();
  if (!assets::is_page_url(origin)) {
    log_line("화면 문서가 아닌 곳의 메시지를 버렸습니다");
    return;
  }
  const std::uint64_t g = generation();
  if (text.size() > kMaxMessage) {
    log_line("너무 큰 메시지를 버렸습니다");
    answer(*this, g, sniff_reply_to(text), kTooLarge);
    return;
  }
  if (text.size() > kLargeMessage) {
    // Whom to answer is read from the text here only for a refusal: an accepted message
    // is read by its worker, off this thread, and once.
    if (large_.fetch_add(1) >= 2) {
      large_.fetch_sub(1);
      answer(*this, g, sniff_reply_to(text), kLargeBusy);
      return;
    }
    // Queued as it came: the main thread makes no copy of it. (A job the queue refuses
    // stays here, and with it the text to answer from.)
    auto job = std::make_unique<Job>(Job{Job::Large{std::move(message_text), g}});
    if (!enqueue(std::move(job), std::nullopt)) {
      large_.fetch_sub(1);
      answer(*this, g, sniff_reply_to(text), kQueueBusy);
    }
    return;
  }
  auto read = quor_remote::parse_json(text);
  if (!read) {
    if (auto id = sniff_request_id(text)) reply_error(g, *id, kNotAccepted);
    return;
  }
  json message = std::move(*read);
  auto type = text_member(message, "type");
  if (!type) return;
  const auto& t = *type;
  // A folder row's actions close folders and change modes as the place menu does, so
  // they share its gate: a script cannot repeat them faster than a person clicks.
  bool place = t == "place-menu" || t == "place-action";
  bool gated = t == "open" || t == "download" || t == "open-web" || t == "settings" || place;
  if (gated && !ui_gate()) {
    if (!place) log_line("열기·내려받기를 너무 자주 받아 버렸습니다");
    return;
  }
  if (t == "request") {
    dispatch_request(g, std::move(message));
  } else if (t == "stream") {
    start_stream(g, message);
  } else if (t == "stream-close") {
    if (auto id = text_member(message, "id")) close_stream(*id);
  } else if (t == "server") {
    auto id = integer_id(message);
    if (!id) return;
    auto cfg = config_snapshot();
    json answer = {{"server", cfg.address() ? *cfg.address() : cfg.server_text}};
    // Why there is no usable server (the settings' own sentence), for the page to show.
    if (const auto* refused = std::get_if<quor_remote::Error>(&cfg.server)) answer["problem"] = refused->message();
    respond(g, *id, std::move(answer));
  } else if (t == "default-mode") {
    // The mode a newly opened folder gets: read, or changed in desktop.json.
    auto id = integer_id(message);
    if (!id) return;
    auto cfg = config_snapshot();
    if (auto wanted = text_member(message, "mode")) {
      // A refusal carries the mode still in force, for the page to show again.
      auto refuse = [&](const std::string& why) {
        respond(g, *id, {{"error", why}, {"mode", std::string(cfg.mode.name())}});
      };
      auto mode = quor_remote::Mode::parse(*wanted);
      if (!mode) return refuse(kNotAccepted);
      // A file that was not read (or names no usable server) cannot be written back
      // from what was read of it; its own reason says what to mend.
      if (const auto* refused = std::get_if<quor_remote::Error>(&cfg.server)) return refuse(refused->message());
      if (auto saved = config::save(cfg.server_text, cfg.insecure_http, *mode, cfg.editor, cfg.reopen); !saved)
        return refuse(saved.error().message());
      cfg = config_snapshot();
    }
    respond(g, *id, {{"mode", std::string(cfg.mode.name())}});
  } else if (t == "place-action") {
    // A folder row's own actions, the same commands as the place menu's items.
    auto command = text_member(message, "menu").value_or("");
    if (command.starts_with("pm:mode:") || command.starts_with("pm:close:")) send(UserEvent::Menu{command});
  } else if (t == "open") {
    auto path = text_member(message, "path").value_or("");
    std::uint32_t line = 1;
    if (auto it = message.find("line"); it != message.end() && it->is_number_integer()) {
      auto v = it->get<std::int64_t>();
      if (v >= 1 && v <= 10000000) line = static_cast<std::uint32_t>(v);
    }
    if (path.empty() || path.size() > 4096) return;
    send(UserEvent::OpenFile{path, line});
  } else if (t == "download") {
    auto path = text_member(message, "path").value_or("");
    if (!quor_remote::host::download_path(path)) return;
    send(UserEvent::Download{path, quor_remote::host::save_name(text_member(message, "name").value_or("file"))});
  } else if (t == "open-web") {
    auto path = text_member(message, "path").value_or("");
    auto cfg = config_snapshot();
    if (!cfg.address()) return;
    if (auto url = quor_remote::host::web_page(*cfg.address(), path)) send(UserEvent::OpenWeb{*url});
  } else if (t == "settings") {
    send(UserEvent::Menu{"settings"});
  } else if (t == "place-menu") {
    send(UserEvent::PlaceMenu{std::make_shared<const json>(std::move(message))});
  } else if (t == "filesync") {
    on_filesync(g, message);
  } else if (t == "git-login") {
    auto id = integer_id(message);
    if (!id) return;
    std::function<void(std::uint64_t, const json&, const json&)> handler;
    {
      std::lock_guard lock(hooks_mutex_);
      handler = git_login_;
    }
    if (handler) handler(g, *id, message);
  }
}

void Bridge::dispatch_request(std::uint64_t g, json message) {
  auto id = integer_id(message);
  if (!id) return;
  auto path = text_member(message, "path").value_or("");
  std::optional<std::optional<Login>> logout;
  if (path_part(path) == "/api/logout") {
    std::lock_guard lock(state_mutex_);
    logout = std::exchange(login_, std::nullopt);
  }
  auto job = std::make_unique<Job>(Job{Job::Request{std::move(message), *id, g, std::move(logout)}});
  enqueue(std::move(job), id);
}

void Bridge::on_filesync(std::uint64_t g, const json& message) {
  auto op = text_member(message, "op");
  if (op == "delete" || op == "conflict") {
    // File work and waits of up to seconds: never on the main thread.
    enqueue(std::make_unique<Job>(Job{Job::Sync{message, g}}), std::nullopt);
    return;
  }
  std::function<void(const json&)> handler;
  {
    std::lock_guard lock(hooks_mutex_);
    handler = filesync_;
  }
  if (handler) handler(message);
}

// ---- Workers ----

void Bridge::worker_loop() {
  bool emptied = false;
  while (auto job = queue_->pop(emptied)) {
    if (emptied) note_drained();
    ReplyTo to;
    std::uint64_t g = 0;
    if (auto* large = std::get_if<Job::Large>(&job->value)) {
      to = sniff_reply_to(large->text.view());
      g = large->generation;
    } else if (auto* req = std::get_if<Job::Request>(&job->value)) {
      to.request = req->id;
      g = req->generation;
    }
    try {
      handle_job(*job, to.request);
    } catch (...) {
      log_line("메시지 처리 중 오류(panic)를 잡았습니다");
      answer(*this, g, to, kFailed);
    }
  }
}

void Bridge::handle_job(Job& job, const std::optional<json>& id) {
  if (auto* req = std::get_if<Job::Request>(&job.value)) {
    // Asked before the saved login is back, the question would go without its cookie
    // and the page would offer the sign-in form to someone who is signed in.
    if (path_part(text_member(req->message, "path").value_or("")) == "/api/me") wait_login_settled();
    if (req->generation != generation() && !req->logout) return;
    forward_request(req->generation, std::move(req->message), req->logout);
    return;
  }
  if (auto* sync = std::get_if<Job::Sync>(&job.value)) {
    if (sync->generation != generation()) return;
    std::function<void(const json&)> handler;
    {
      std::lock_guard lock(hooks_mutex_);
      handler = filesync_;
    }
    if (handler) handler(sync->message);
    return;
  }
  auto& large = std::get<Job::Large>(job.value);
  // Held until the answer is posted, or until the message is done with when it gets none.
  struct Slot {
    explicit Slot(std::atomic<std::uint64_t>& count) { t_large_slot = &count; }
    ~Slot() { give_back_large_slot(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  } slot{large_};
  if (large.generation != generation()) return;
  // The body, which may hold millions of small values, is written out as the text it is
  // sent as, never built: a value takes some tens of bytes for each byte of such a text.
  std::optional<std::string> body;
  auto message = quor_remote::read_json_members(large.text.view(), read_member, "body", body)
                     .value_or(json(json::value_t::discarded));
  // The text is not needed once read: two uploads near the limit stay within memory.
  large.text = PageText();
  auto type = text_member(message, "type");
  if (type == "request") {
    if (auto req_id = integer_id(message)) {
      forward_request(large.generation, std::move(message), std::nullopt, std::move(body));
      return;
    }
  } else if (type == "stream") {
    if (auto sid = text_member(message, "id")) {
      stream_error(large.generation, *sid);
      return;
    }
  }
  if (id) reply_error(large.generation, *id, kNotAccepted);
}

}  // namespace quor_app::host
