#include "gitlogin.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "host_bridge.hpp"
#include "host_detail.hpp"
#include "quor_remote/text.hpp"

namespace quor_app::gitlogin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace rg = quor_runner::gitlogin;

std::atomic<std::int64_t> fill_limit_ms{rg::kFillLimit.count()};

constexpr const char* kPickProject = "프로젝트를 먼저 선택하십시오.";
constexpr const char* kHttpsOnly = "https:// 로 시작하는 저장소 주소에만 사용할 수 있습니다.";
constexpr const char* kPending = "확인 중인 요청이 있습니다. 열려 있는 확인 창을 먼저 처리하십시오.";
constexpr const char* kPlainHttp =
    "서버 연결이 암호화되지 않아 이 PC의 로그인을 전송하지 않습니다. 접근 토큰을 직접 입력하십시오.";
constexpr const char* kNotMember = "이 프로젝트의 구성원이 아닙니다.";
constexpr const char* kCannotEdit = "이 프로젝트의 자격 증명은 구성원만 저장할 수 있습니다.";
constexpr const char* kNoConnection = "서버에 연결하지 못해 저장하지 않았습니다.";

std::expected<host::Session, std::string> current(host::Host& h) {
  if (auto* bridge = dynamic_cast<host::Bridge*>(&h)) return bridge->session_or_error();
  if (auto s = h.session()) return *s;
  return std::unexpected("먼저 로그인하십시오.");
}

std::string fill_text(rg::FillError e, const rg::Target& t) {
  switch (e) {
    case rg::FillError::NoGit:
      return "이 PC에서 git을 찾지 못했습니다. 접근 토큰을 직접 입력하십시오.";
    case rg::FillError::Unreadable:
      return "Git 로그인을 읽지 못했습니다. 접근 토큰을 직접 입력하십시오.";
    case rg::FillError::TimedOut:
      return "Git 로그인 확인이 30초 안에 끝나지 않아 중단했습니다. 접근 토큰을 직접 입력하십시오.";
    case rg::FillError::NotStored:
      return "이 PC에 저장된 " + t.authority +
             " 로그인이 없습니다. 접근 토큰을 직접 입력하거나, 이 PC에서 git으로 한 번 로그인한 뒤 다시 시도하십시오.";
    case rg::FillError::OtherHost:
      return "Git 설정이 " + t.authority + "와 다른 호스트의 로그인을 반환해 사용하지 않았습니다.";
  }
  return {};
}

}  // namespace

std::atomic<bool> PENDING{false};

void set_fill_limit(std::chrono::milliseconds limit) { fill_limit_ms = limit.count(); }

LoginRequest::~LoginRequest() {
  if (!answered) PENDING.exchange(false);
}

void respond(const Reply& reply, const json& fields) {
  json out = {{"type", "response"}, {"id", reply.id ? *reply.id : json()}};
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) out[k] = v;
  host::post(reply.proxy, reply.generation, out);
}

std::expected<json, std::string> get_json(const quor_runner::client::Api& api, const std::string& path) {
  auto resp = api.get(path);
  if (!resp) return std::unexpected(resp.error().text());
  auto body = std::move(*resp).ok();
  if (!body) return std::unexpected(body.error().text());
  return std::move(*body);
}

std::string dialog_text(const std::string& authority, const std::string& project_name, const std::string& server,
                        bool is_default, bool replaces) {
  std::string out = "호스트: " + authority + "\n프로젝트: " + project_name + "\n서버: " + server + "\n\n이 PC에 저장된 " +
                    authority +
                    " 로그인의 아이디와 토큰·비밀번호를 위 서버에 암호화해 저장합니다.\n이 프로젝트의 저장소를 가져올 때 "
                    "사용하며, 다른 구성원의 작업에도 사용됩니다.\n저장한 값은 설정 > 프로젝트에서 삭제할 수 있습니다.";
  if (is_default) out += "\n저장소를 새 프로젝트에 등록하면 그 프로젝트에도 저장됩니다.";
  if (replaces) out += "\n이 호스트에 저장되어 있는 값은 이 로그인으로 변경됩니다.";
  return out;
}

void on_message(const std::shared_ptr<host::Host>& h, Proxy proxy, std::uint64_t generation, const json& id,
                const json& message) {
  Reply reply{h, proxy, std::make_shared<const json>(id), generation};
  std::int64_t project = 0;
  auto pid = message.is_object() ? message.find("pid") : message.end();
  if (pid != message.end() && pid->is_number_integer()) {
    if (pid->is_number_unsigned()) {
      auto v = pid->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) project = static_cast<std::int64_t>(v);
    } else {
      project = pid->get<std::int64_t>();
    }
  }
  if (project <= 0) return respond(reply, {{"error", kPickProject}});
  auto target = rg::target(host::text_member(message, "url").value_or(""));
  if (!target) return respond(reply, {{"error", kHttpsOnly}});
  if (PENDING.exchange(true)) return respond(reply, {{"error", kPending}});

  bool started = host::spawn(nullptr, [reply, project, target = *target] {
    auto prepared = offer(*reply.host, project, target);
    if (!prepared) {
      PENDING.exchange(false);
      respond(reply, {{"error", prepared.error()}});
      return;
    }
    auto request = std::make_shared<LoginRequest>();
    request->reply = reply;
    request->dialog = std::move(prepared->dialog);
    request->api = std::move(prepared->api);
    request->target = std::move(prepared->target);
    request->project = project;
    // An event the loop never receives drops the request, which ends the offer.
    reply.proxy.post(UserEvent::ConfirmGitLogin{std::move(request)});
  });
  if (!started) PENDING.exchange(false);
}

std::expected<Offer, std::string> offer(host::Host& h, std::int64_t project, const rg::Target& target) {
  auto session = current(h);
  if (!session) return std::unexpected(session.error());
  if (!session->server.starts_with("https://") && !quor_runner::client::loopback_http(session->server))
    return std::unexpected(kPlainHttp);
  auto api = quor_runner::client::Api::make(session->server, session->cookie, 30s);
  if (!api) return std::unexpected(api.error().text());

  auto projects = get_json(*api, "/api/projects?scope=member");
  if (!projects) return std::unexpected(projects.error());
  const json* found = nullptr;
  if (projects->is_array())
    for (const auto& p : *projects)
      if (p.is_object() && p.contains("id") && p["id"].is_number_integer() && !p["id"].is_number_float()) {
        bool same = p["id"].is_number_unsigned() ? p["id"].get<std::uint64_t>() == static_cast<std::uint64_t>(project)
                                                 : p["id"].get<std::int64_t>() == project;
        if (same) {
          found = &p;
          break;
        }
      }
  if (!found) return std::unexpected(kNotMember);
  bool is_default = found->contains("is_default") && (*found)["is_default"].is_boolean() && (*found)["is_default"].get<bool>();
  std::string name = host::first_chars(quor_remote::visible(host::text_member(*found, "name").value_or("")), 120);

  auto creds = get_json(*api, "/api/projects/" + std::to_string(project) + "/repo-creds");
  if (!creds) return std::unexpected(creds.error());
  if (!creds->is_object() || !creds->contains("can_edit") || (*creds)["can_edit"] != true)
    return std::unexpected(kCannotEdit);
  bool replaces = false;
  if (auto it = creds->find("creds"); it != creds->end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_object() && c.value("kind", json()) == "git" && c.value("host", json()) == target.host) replaces = true;

  std::string server = host::first_chars(quor_remote::visible(session->server), 120);
  return Offer{dialog_text(target.authority, name, server, is_default, replaces), std::move(*api), target, project};
}

void answer(std::shared_ptr<LoginRequest> request, bool decision) {
  if (!request) return;
  if (decision && request->reply.host && request->reply.host->generation() == request->reply.generation) {
    request->answered = true;
    bool started = host::spawn(nullptr, [request] {
      auto stored = fill_and_store(*request->api, request->project, request->target,
                                   std::chrono::milliseconds(fill_limit_ms.load()));
      PENDING.exchange(false);
      if (stored) {
        respond(request->reply, *stored);
      } else {
        respond(request->reply, {{"error", stored.error()}});
      }
    });
    if (!started) {
      PENDING.exchange(false);
      respond(request->reply, {{"cancelled", true}});
    }
    return;
  }
  request->answered = true;
  PENDING.exchange(false);
  respond(request->reply, {{"cancelled", true}});
}

std::expected<json, std::string> fill_and_store(const quor_runner::client::Api& api, std::int64_t project,
                                                const rg::Target& target, std::chrono::milliseconds limit) {
  auto cred = rg::fill(target, limit);
  if (!cred) return std::unexpected(fill_text(cred.error(), target));
  json body = {{"host", target.host}, {"kind", "git"}, {"username", cred->username}, {"secret", cred->password}};
  auto resp = api.send_json("/api/projects/" + std::to_string(project) + "/repo-creds", body);
  if (!resp) return std::unexpected(kNoConnection);
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected("서버에 저장하지 못했습니다. 응답 코드는 " + std::to_string(resp->status) +
                           "입니다. 접근 토큰을 직접 입력하십시오.");
  return json{{"ok", true}, {"host", target.host}, {"expires", cred->expires}};
}

}  // namespace quor_app::gitlogin
