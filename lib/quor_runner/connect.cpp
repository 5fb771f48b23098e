#include "quor_runner/connect.hpp"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "quor_mask/mask.hpp"
#include "quor_remote/allow.hpp"
#include "quor_remote/runner_info.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/update.hpp"
#include "quor_runner/browser.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/os.hpp"
#include "quor_runner/probe.hpp"
#include "quor_runner/upload.hpp"
#include "quor_sys/background.hpp"

namespace quor_runner::connect {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quor_remote::fail;
using quor_remote::Reply;

namespace {

constexpr auto kFirstPause = 2s;
// How long a runner's goodbyes (its removal, then its logout) may hold its owner up.
constexpr std::chrono::milliseconds kGoodbye = 2s;
constexpr auto kLongestPause = 15s;

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

SessionGone gone_from(const client::Api& api, const json& body) {
  SessionGone gone{api.server(), std::nullopt};
  if (!body.is_object()) return gone;
  auto detail = body.find("detail");
  auto error = body.find("error");
  if (detail == body.end() || !detail->is_object() || error == body.end() || !error->is_string()) return gone;
  auto reason = detail->find("reason");
  if (reason == detail->end() || !reason->is_string()) return gone;
  const auto& r = reason->get_ref<const std::string&>();
  if (r == "account_deleted" || r == "account_pending" || r == "account_disabled") {
    gone.closed = first_chars(quor_remote::visible(error->get_ref<const std::string&>()), 200);
  }
  return gone;
}

client::Headers runner_headers(const std::string& key) { return {{"X-Quor-Runner-Key", key}}; }

// Calls whose activity would only clutter the log.
bool quiet(const quor_remote::Op& op) {
  using Op = quor_remote::Op;
  return std::visit(
      [](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Op::SetMode> || std::is_same_v<K, Op::RaiseMode> ||
                      std::is_same_v<K, Op::Notice>) {
          return true;
        } else if constexpr (std::is_same_v<K, Op::ReadBytes>) {
          return k.offset != 0;
        } else if constexpr (std::is_same_v<K, Op::Snapshot>) {
          using S = quor_remote::SnapAct;
          return std::visit(
              [](const auto& a) -> bool {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, S::Restore>) return false;
                else if constexpr (std::is_same_v<A, S::Undo>) return !(a.apply && !a.plan.items.empty());
                else return true;
              },
              k.act.kind);
        } else {
          return false;
        }
      },
      op.kind);
}

std::string replace_all(std::string text, const std::string& what) {
  if (what.empty()) return text;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

std::string exec_line(const quor_remote::ExecOut& out) {
  if (out.refused) return "    거부: " + *out.refused;
  if (out.bg && out.bg->job && out.bg->job->running) return quor_remote::fill("    백그라운드 bg-{} 실행 중", out.bg->job->id);
  if (out.timed_out) return "    시간 초과로 멈춤";
  if (out.exit) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(out.elapsed_ms) / 1000.0);
    return quor_remote::fill("    끝(exit {}, {}초)", *out.exit, std::string_view(seconds));
  }
  return "    신호로 끝남";
}

}  // namespace

std::string SessionGone::text() const {
  if (closed) return *closed;
  return quor_remote::fill("로그인 세션이 끝났습니다. `quor login {}` 로 다시 로그인한 뒤 연결하십시오.", server);
}

Error SessionGone::error() const {
  return Error(text()).of_kind(std::string(closed ? kAccountClosed : kSessionGone));
}

bool session_gone(const Error& error) { return error.kind() == kSessionGone || error.kind() == kAccountClosed; }

std::optional<std::string> account_closed(const Error& error) {
  if (error.kind() == kAccountClosed) return error.message();
  return std::nullopt;
}

Result<std::string> check_folder(std::string_view path) {
  std::error_code ec;
  fs::path canon = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(Error(ec.message()).with(quor_remote::fill("폴더를 찾을 수 없습니다: {}", path)));
  if (!fs::is_directory(canon, ec)) return fail(quor_remote::fill("폴더가 아닙니다: {}", os::show_path(canon)));
  if (!canon.has_relative_path()) {
    return fail("파일 시스템의 루트는 선택할 수 없습니다. 작업할 프로젝트 폴더를 선택하십시오.");
  }
  if (auto home = os::home(); home && std::ranges::equal(canon, *home)) {
    return fail("홈 폴더 자체는 선택할 수 없습니다(비밀 파일이 많습니다). 작업할 프로젝트 폴더를 선택하십시오.");
  }
  return canon.string();
}

Attached::Attached(std::vector<std::string> allow_, std::shared_ptr<client::Api> api_,
                   std::shared_ptr<jobs::Worker> worker_, quor_remote::RunnerInfo info, Hooks hooks)
    : allow(std::move(allow_)),
      api(std::move(api_)),
      worker(std::move(worker_)),
      info_(std::move(info)),
      on_reattach_(std::move(hooks.on_reattach)),
      on_mode_(std::move(hooks.on_mode)),
      sleep_(std::move(hooks.sleep)),
      log_(std::move(hooks.log)) {}

void Attached::log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void Attached::pause(std::chrono::milliseconds how_long) const {
  if (sleep_) sleep_(how_long);
  else std::this_thread::sleep_for(how_long);
}

std::string Attached::id() const {
  std::lock_guard lock(id_mu_);
  return id_;
}

std::string Attached::key() const {
  std::lock_guard lock(key_mu_);
  return key_;
}

Result<json> Attached::register_runner() {
  json body = json::object();
  body["info"] = info_;
  body["mode"] = std::string(worker->mode().name());
  body["allow"] = allow;
  auto resp = api->send_json("/api/runners", body);
  if (!resp) return std::unexpected(client::connect_error(*api, std::move(resp.error())));
  if (resp->status == 401) return std::unexpected(gone_from(*api, resp->body()).error());
  auto answer = std::move(*resp).ok();
  if (!answer) return answer;
  auto rid = answer->find("runner_id");
  if (!answer->is_object() || rid == answer->end() || !rid->is_string()) return fail("서버가 러너 id 를 주지 않았습니다");
  auto rkey = answer->find("key");
  if (rkey == answer->end() || !rkey->is_string()) return fail("서버가 열쇠를 주지 않았습니다");
  {
    std::lock_guard lock(id_mu_);
    id_ = rid->get<std::string>();
  }
  {
    std::lock_guard lock(key_mu_);
    key_ = rkey->get<std::string>();
  }
  if (auto sv = answer->find("server_version"); sv != answer->end() && sv->is_string()) {
    const auto& version = sv->get_ref<const std::string&>();
    if (quor_remote::update::newer(quor_remote::kRunnerVersion, version)) {
      log(quor_remote::fill("알림: 서버 버전({})과 이 실행 파일의 버전({})이 다릅니다. 터미널에서 quor update 로 새 버전을 "
                      "확인합니다.",
                      quor_remote::visible(version), quor_remote::kRunnerVersion));
    }
  }
  return answer;
}

Result<void> Attached::serve() {
  std::chrono::milliseconds wait = kFirstPause;
  bool failing = false;
  while (!stop->load()) {
    auto path = quor_remote::fill("/api/runners/{}/jobs?wait=25", id());
    auto resp = api->send_get(path, runner_headers(key()));
    if (!resp) {
      if (stop->load()) return {};
      if (!failing) {
        log("서버에 닿지 않습니다. 다시 시도합니다: " + client::connect_error(*api, std::move(resp.error())).text());
      }
      pause(wait);
      wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestPause);
      failing = true;
      continue;
    }
    if (failing) log("서버에 다시 닿았습니다.");
    auto status = resp->status;
    if (status >= 200 && status < 300) {
      if (auto handled = handle_jobs(resp->body()); !handled) return handled;
    } else if (status == 401) {
      if (stop->load()) return {};
      return std::unexpected(gone_from(*api, resp->body()).error());
    } else if (status == 404 || status == 410) {
      if (stop->load()) return {};
      log("서버가 이 러너를 모릅니다(서버가 다시 떴거나 오래 끊겼습니다). 다시 연결합니다.");
      pause(1s);
      auto again = register_runner();
      if (again) {
        log("다시 연결했습니다.");
        if (on_reattach_) on_reattach_(id());
      } else if (session_gone(again.error())) {
        return std::unexpected(std::move(again.error()));
      } else {
        log("다시 연결하지 못했습니다: " + again.error().text());
        pause(5s);
      }
    } else {
      pause(2s);
    }
    wait = kFirstPause;
    failing = false;
  }
  return {};
}

Result<void> Attached::handle_jobs(const json& body) {
  std::vector<quor_remote::Job> ready;
  if (body.is_object()) {
    if (auto list = body.find("jobs"); list != body.end() && list->is_array()) {
      for (const auto& element : *list) {
        std::optional<std::uint64_t> id;
        if (element.is_object()) {
          if (auto it = element.find("id"); it != element.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
        }
        auto job = quor_remote::read_job(element);
        if (job) {
          ready.push_back(std::move(*job));
        } else if (id) {
          post_result(*id, Reply::Err{quor_remote::ErrCode::Other,
                                      quor_remote::fill("이 러너가 읽지 못한 할 일입니다({}). 러너를 업데이트하십시오",
                                                  job.error().text())});
        }
      }
    }
    if (auto m = body.find("mode"); m != body.end() && m->is_string()) {
      auto mode = quor_remote::Mode::parse(m->get_ref<const std::string&>());
      if (mode && *mode < worker->mode()) {
        worker->set_mode(*mode);
        if (on_mode_) on_mode_();
      }
    }
  }
  for (auto& job : ready) {
    try {
      quor_sys::background::start([self = shared_from_this(), job = std::move(job)] { self->run_job(job); });
    } catch (const std::system_error& e) {
      return fail(quor_remote::fill("할 일을 실행할 스레드를 만들지 못했습니다: {}", e.what()));
    }
  }
  return {};
}

void Attached::post_result(std::uint64_t job_id, const Reply& reply) {
  const auto rid = id();
  const auto rkey = key();
  json result;
  quor_remote::to_json(result, quor_remote::JobResult{job_id, reply});
  json body = {{"results", json::array({result})}};
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto resp = api->send_json(quor_remote::fill("/api/runners/{}/results", rid), body, runner_headers(rkey));
    if (resp && resp->status < 500) return;
    last = resp ? quor_remote::fill("HTTP {}", resp->status) : resp.error().text();
    // A client that was shut down (the runner is closing) answers nothing more, and the
    // pauses would only hold up the quit that waits for this thread.
    if (api->is_shut_down()) break;
    pause(1s);
  }
  log(quor_remote::fill("할 일 {}의 결과를 서버에 보내지 못해 버렸습니다: {}", job_id, quor_remote::visible(last)));
}

void Attached::run_job(const quor_remote::Job& job) {
  if (!quiet(job.op)) {
    auto line = replace_all(job.op.line(), worker->root().shown + "/");
    // Commands and addresses often carry tokens; the log is no place for them.
    log("  - " + quor_mask::mask(line).text);
  }
  Reply reply;
  if (std::holds_alternative<quor_remote::Op::BrowserInstall>(job.op.kind)) {
    reply = browser::install(*api);
  } else if (const auto* up = std::get_if<quor_remote::Op::Upload>(&job.op.kind)) {
    reply = upload::push(*api, worker->root(), info_.host, up->namespace_id, up->plan_hash);
  } else if (std::holds_alternative<quor_remote::Op::UploadPlan>(job.op.kind)) {
    reply = upload::plan(worker->root());
  } else {
    const quor_remote::Mode before = worker->mode();
    reply = worker->handle(job.op);
    // Told before the reply goes: whoever shows the mode is not behind the server.
    if (on_mode_ && worker->mode() != before) on_mode_();
  }
  if (const auto* out = std::get_if<quor_remote::ExecOut>(&reply.kind)) log(quor_mask::mask(exec_line(*out)).text);
  post_result(job.id, reply);
}

void Attached::detach() { detach_within(kGoodbye); }

std::chrono::milliseconds Attached::detach_within(std::chrono::milliseconds bound) {
  std::lock_guard lock(detached_mu_);
  if (detached_) return bound;
  browser::close();
  worker->kill_all();
  std::error_code ec;
  fs::remove_all(worker->scratch(), ec);
  auto rid = id();
  auto rkey = key();
  auto start = std::chrono::steady_clock::now();
  if (!rid.empty()) {
    if (auto quick = api->with_timeout(bound))
      (void)quick->del(quor_remote::fill("/api/runners/{}", rid), runner_headers(rkey));
  }
  detached_ = true;
  return bound - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

void Attached::leave() {
  auto left = detach_within(kGoodbye);
  if (left > 0ms) api->logout_quick(left);
}

Result<std::shared_ptr<Attached>> attach_with(client::Api api, const Options& options, Hooks hooks) {
  auto folder = check_folder(options.folder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto root = files::Root::make(*folder);
  if (!root) return std::unexpected(std::move(root.error()));
  auto info = probe::probe(*root, options.host_name);
  if (hooks.client) info.client = *hooks.client;
  std::vector<quor_remote::Rule> rules;
  for (const auto& text : options.allow) {
    auto rule = quor_remote::prefix_rule(text, info.shell);
    if (!rule) return fail(quor_remote::fill("허용 규칙 `{}` 을 쓸 수 없습니다: {}", text, rule.error()));
    rules.push_back(std::move(*rule));
  }
  auto worker = std::make_shared<jobs::Worker>(std::move(*root), info, options.mode, std::move(rules));
  if (hooks.log) worker->set_log(hooks.log);
  auto attached = std::make_shared<Attached>(options.allow, std::make_shared<client::Api>(std::move(api)), worker,
                                             std::move(info), std::move(hooks));
  if (auto reg = attached->register_runner(); !reg) return std::unexpected(std::move(reg.error()));
  return attached;
}

}  // namespace quor_runner::connect
