// The current login: handing it to other threads, checking it against the server,
// restoring the saved one at start, logging out, and what follows when the server
// ends a login or the configured server changes.
#include <nlohmann/json.hpp>

#include "host_bridge.hpp"
#include "host_detail.hpp"
#include "host_session.hpp"
#include "quor_remote/text.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/device.hpp"

namespace quor_app::host {
namespace {

constexpr const char* kLoginFirst = "먼저 로그인하십시오.";
constexpr auto kLoginSettleBound = 60s;

}  // namespace

std::optional<std::string> account_message(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto detail = body.find("detail");
  if (detail == body.end() || !detail->is_object()) return std::nullopt;
  auto reason = text_member(*detail, "reason");
  if (reason != "account_deleted" && reason != "account_disabled") return std::nullopt;
  auto error = text_member(body, "error");
  if (!error) return std::nullopt;
  return first_chars(*error, 200);
}

void logout_quick(const std::string& server, const std::string& cookie) {
  if (auto api = Api::make(server, cookie, 2s)) api->logout_quick();
}

void Bridge::drop_in_background(Login login) {
  auto self = shared_from_this();
  spawn(nullptr, [self, login = std::move(login)] {
    std::function<void()> stop;
    {
      std::lock_guard lock(self->hooks_mutex_);
      stop = self->stop_runners_;
    }
    if (stop) stop();
    logout_quick(login.server, login.cookie);
  });
}

std::expected<Current, std::string> Bridge::current_session() {
  std::unique_lock lock(state_mutex_);
  config::reload_if_changed(config_);
  const auto* server = config_.first.address();
  if (server == nullptr) return std::unexpected(std::get<quor_remote::Error>(config_.first.server).message());
  if (login_ && login_->server != *server) {
    // The user changed the server: the old login goes, here and on its server.
    Login old = *std::exchange(login_, std::nullopt);
    lock.unlock();
    session::forget(old.server);
    send(UserEvent::LoggedOut{});
    drop_in_background(std::move(old));
    lock.lock();
    config::reload_if_changed(config_);
    server = config_.first.address();
    if (server == nullptr) return std::unexpected(std::get<quor_remote::Error>(config_.first.server).message());
  }
  Current out{*server, std::nullopt};
  if (login_ && login_->server == *server) out.cookie = login_->cookie;
  return out;
}

std::expected<Session, std::string> Bridge::session_or_error() {
  auto current = current_session();
  if (!current) return std::unexpected(current.error());
  if (!current->cookie) return std::unexpected(kLoginFirst);
  std::lock_guard lock(state_mutex_);
  return Session{current->server, *current->cookie, login_ && login_->server == current->server ? login_->user : ""};
}

std::optional<Session> Bridge::session() {
  auto s = session_or_error();
  if (!s) return std::nullopt;
  return *s;
}

void Bridge::check_session() { (void)current_session(); }

bool Bridge::check_me() {
  auto current = current_session();
  if (!current || !current->cookie) return false;
  auto api = Api::make(current->server, current->cookie, 15s);
  if (!api) return true;
  auto me = api->get("/api/me");
  if (!me || me->status != 401) return true;
  bool dropped = false;
  {
    std::lock_guard lock(state_mutex_);
    if (login_ && login_->server == current->server && login_->cookie == *current->cookie) {
      login_.reset();
      dropped = true;
    }
  }
  if (dropped) end_session(current->server, account_message(me->body()));
  return false;
}

bool Bridge::restore_login() {
  std::string server;
  {
    std::lock_guard lock(state_mutex_);
    config::reload_if_changed(config_);
    if (!config_.first.address()) return false;
    server = *config_.first.address();
  }
  auto loaded = session::load(server);
  auto login = loaded.login;
  bool renew = false;
  std::optional<std::string> account;
  if (login) {
    auto api = Api::make(server, login->cookie, 15s);
    auto me = api ? api->get("/api/me") : quor_remote::Result<quor_runner::client::Resp>(std::unexpected(api.error()));
    if (me) {
      if (quor_runner::device::wants_relogin(*me)) {
        api->logout_quick();
        session::forget(server);
        login.reset();
        renew = true;
      } else if (me->status == 401) {
        session::forget(server);
        login.reset();
        account = account_message(me->body());
      }
    }
  }
  std::lock_guard lock(state_mutex_);
  bool restored = false;
  if (renew) notice_ = "단말 등록을 위해 다시 로그인합니다.";
  if (account) notice_ = quor_remote::visible(*account);
  if (login && !login_) {
    config::reload_if_changed(config_);
    if (const auto* now = config_.first.address(); now && *now == server) {
      login_ = Login{server, login->cookie, login->user, true};
      restored = true;
    }
  }
  if (loaded.failure)
    notice_ = "저장한 로그인을 읽지 못해 이번 실행 동안만 기억합니다(" +
              first_chars(quor_remote::visible(*loaded.failure), 160) + ").";
  return restored;
}

void Bridge::settle_login() {
  {
    std::lock_guard lock(state_mutex_);
    login_settled_ = true;
  }
  settled_.notify_all();
}

void Bridge::wait_login_settled() {
  // The check takes at most about 20 seconds (5 for the file service, 15 for the
  // server); the bound only keeps a worker from waiting for ever.
  std::unique_lock lock(state_mutex_);
  settled_.wait_for(lock, kLoginSettleBound, [this] { return login_settled_; });
}

void Bridge::logout() {
  std::optional<Login> old;
  {
    std::lock_guard lock(state_mutex_);
    old = std::exchange(login_, std::nullopt);
  }
  if (old) {
    session::forget(old->server);
    drop_in_background(*old);
  }
  send(UserEvent::LoggedOut{});
}

void Bridge::end_session(const std::string& server, const std::optional<std::string>& message) {
  json ended = {{"type", "session-ended"}};
  if (message) ended["message"] = *message;
  post(generation(), ended);
  session::forget(server);
  send(UserEvent::LoggedOut{});
}

void Bridge::forget_and_logout(const std::string& server) {
  session::forget(server);
  send(UserEvent::LoggedOut{});
}

}  // namespace quor_app::host
