// Forwarding the page's requests to the server, and downloads to a local file.
#include <nlohmann/json.hpp>

#include "host_bridge.hpp"
#include "host_detail.hpp"
#include "host_session.hpp"
#include "quor_browser/b64.hpp"
#include "quor_remote/host.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/text.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/device.hpp"
#include "quor_runner/os.hpp"

namespace quor_app::host {
namespace {

constexpr std::size_t kAnswerCap = 67108864;     // 64 MiB
constexpr std::uint64_t kDownloadCap = 209715200;  // 200 MiB

std::string without_quotes_and_breaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '"' || c == '\r' || c == '\n'; });
  return text;
}

// type/subtype of letters, digits, "+", "-", "." and "_".
bool media_type(std::string_view t) {
  auto slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == slash) continue;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Standard alphabet; line breaks and "=" are skipped wherever they are, leftover bits
// at the end dropped; any other character refuses the whole text.
bool decode_base64(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '\r' || c == '\n' || c == '=') continue;
    else return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool is_image(std::string_view content_type) {
  return quor_remote::unicode::ascii_lower(content_type.substr(0, 6)) == "image/";
}

}  // namespace

std::optional<std::string> session_cookie(const std::vector<std::string>& set_cookies) {
  for (const auto& value : set_cookies) {
    auto pair = std::string(quor_remote::unicode::trim(std::string_view(value).substr(0, value.find(';'))));
    if ((pair.starts_with("quor_session=") && pair.size() > 13) ||
        (pair.starts_with("__Host-quor_session=") && pair.size() > 20))
      return pair;
  }
  return std::nullopt;
}

std::optional<FormBody> form_body(json& form, std::string_view boundary) {
  if (!form.is_array()) return std::nullopt;
  FormBody out;
  const std::string b(boundary);
  for (auto& entry : form) {
    auto name = text_member(entry, "name");
    if (!name) return std::nullopt;
    auto n = without_quotes_and_breaks(*name);
    if (auto value = text_member(entry, "value")) {
      out.data += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + *value + "\r\n";
      continue;
    }
    auto it = entry.find("base64");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    auto file = without_quotes_and_breaks(text_member(entry, "file").value_or("file"));
    auto type = text_member(entry, "type");
    std::string m = type && media_type(*type) ? *type : "application/octet-stream";
    out.data += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + n + "\"; filename=\"" + file +
                "\"\r\nContent-Type: " + m + "\r\n\r\n";
    if (!decode_base64(it->get_ref<const std::string&>(), out.data)) return std::nullopt;
    *it = nullptr;  // the encoded copy is not needed any more
    out.data += "\r\n";
  }
  out.data += "--" + b + "--\r\n";
  out.content_type = "multipart/form-data; boundary=" + b;
  return out;
}

void Bridge::forward_request(std::uint64_t g, json message, const std::optional<std::optional<Login>>& logout,
                             std::optional<std::string> written_body) {
  auto id_it = message.find("id");
  if (id_it == message.end() || !id_it->is_number_integer()) return;
  const json id = *id_it;
  const auto method = text_member(message, "method").value_or("");
  const auto path = text_member(message, "path").value_or("");
  const auto part = std::string(path_part(path));
  bool binary = false;
  if (auto it = message.find("binary"); it != message.end() && !it->is_null()) {
    if (!it->is_boolean()) return reject(g, id);
    binary = it->get<bool>();
  }
  if (quor_remote::host::method_bit(method) == 0 || !quor_remote::host::api_request(method, path)) return reject(g, id);
  if (binary && (method != "GET" || !quor_remote::host::figure_path(path))) return reject(g, id);

  std::optional<json> form;
  std::optional<json> body;
  if (auto it = message.find("form"); it != message.end()) form = std::move(*it);
  if (auto it = message.find("body"); it != message.end()) body = std::move(*it);
  message = json();  // what is left is not needed; a large upload is not held twice
  // A login's body is small, and the device proof needs its value.
  if (written_body && part == "/api/login") {
    auto read = quor_remote::parse_json(*written_body);
    if (!read) return reject(g, id);
    body = std::move(*read);
    written_body.reset();
  }
  bool remember = false;
  if (part == "/api/login" && body && body->is_object())
    if (auto it = body->find("remember"); it != body->end() && it->is_boolean()) remember = it->get<bool>();

  // The device proof of a login.
  std::optional<std::string> note;
  if (method == "POST" && part == "/api/login" && body && body->is_object()) {
    body->erase("device");
    if (auto login_id = text_member(*body, "login_id")) {
      auto unavailable = [&](const std::string& why) {
        respond(g, id, {{"status", 503}, {"text", json{{"error", quor_remote::visible(why)}}.dump()}});
      };
      auto current = current_session();
      if (!current) return unavailable(current.error());
      auto api = Api::make(current->server, std::nullopt, 30s);
      if (!api) return unavailable(api.error().text());
      auto proof = quor_runner::device::proof(*api, *login_id, "데스크톱 앱");
      if (!proof) return unavailable(proof.error().text());
      note = proof->note();
      if (auto j = proof->json()) (*body)["device"] = std::move(*j);
    }
  }

  quor_runner::client::RawBody raw;
  if (form) {
    auto boundary = "----quor" + quor_runner::os::random_name().substr(0, 24);
    auto built = form_body(*form, boundary);
    if (!built) return reject(g, id);
    form.reset();
    raw.content_type = std::move(built->content_type);
    raw.data = std::move(built->data);
  } else if (body) {
    raw.content_type = "application/json";
    auto text = quor_remote::dump_json(*body);
    if (!text) return reject(g, id);
    raw.data = std::move(*text);
  } else if (written_body) {
    raw.content_type = "application/json";
    raw.data = std::move(*written_body);
  }

  auto current = current_session();
  if (!current) return respond(g, id, {{"error", current.error()}});
  std::optional<std::string> cookie;
  if (!logout) {
    cookie = current->cookie;
  } else if (*logout && (*logout)->server == current->server) {
    cookie = (*logout)->cookie;
  }
  if (logout) {
    std::function<void()> stop;
    {
      std::lock_guard lock(hooks_mutex_);
      stop = stop_runners_;
    }
    if (stop) stop();
  }
  auto api = Api::make(current->server, cookie, 120s);
  if (!api) return respond(g, id, {{"error", outer(api.error())}});
  auto answer = api->raw(method, path, raw, binary ? "*/*" : "application/json", kAnswerCap);
  raw.data.reset();
  if (!answer) return respond(g, id, {{"error", outer(answer.error())}});
  const std::string& server = current->server;

  if (part == "/api/logout") {
    if (!logout) {
      std::lock_guard lock(state_mutex_);
      if (login_ && login_->server == server) login_.reset();
    }
    forget_and_logout(server);
  } else if (part == "/api/login" && answer->status == 200) {
    if (auto cookie_now = session_cookie(answer->set_cookies)) {
      auto cfg = config_snapshot();
      if (cfg.address() && *cfg.address() == server) {
        auto parsed = quor_remote::parse_json(answer->body).value_or(json(json::value_t::discarded));
        std::string user = text_member(parsed, "user").value_or("");
        bool saved = false;
        if (remember) {
          auto failure = session::save(server, *cookie_now, user);
          saved = !failure;
          if (failure) {
            set_notice("로그인을 저장하지 못해 이번 실행 동안만 기억합니다(" +
                       first_chars(quor_remote::visible(*failure), 160) + ").");
            send(UserEvent::ShowNotice{});
          }
        } else {
          session::forget(server);
        }
        {
          std::lock_guard lock(state_mutex_);
          login_ = Login{server, *cookie_now, user, saved};
        }
        if (note) {
          set_notice(first_chars(quor_remote::visible(*note), 300), true);
          send(UserEvent::ShowNotice{});
        }
        send(UserEvent::LoggedIn{});
      }
    }
  } else if (answer->status == 401 && part != "/api/login" && cookie) {
    // Only the login whose cookie went with the request has ended: a request sent
    // before the saved login was restored (or under an older login) says nothing
    // about the login held now.
    bool dropped = false;
    {
      std::lock_guard lock(state_mutex_);
      if (login_ && login_->server == server && login_->cookie == *cookie) {
        login_.reset();
        dropped = true;
      }
    }
    if (dropped)
      end_session(server, account_message(quor_remote::parse_json(answer->body).value_or(json(json::value_t::discarded))));
  }

  if (binary) {
    bool image = is_image(answer->content_type);
    return respond(g, id,
                   {{"status", answer->status},
                    {"base64", answer->status == 200 && image ? quor_browser::b64::encode(answer->body) : ""},
                    {"contentType", image ? answer->content_type : ""}});
  }
  auto text = quor_remote::unicode::lossy(answer->body);
  answer->body.clear();
  auto clean = quor_remote::host::scrub(text);
  if (!clean) return respond(g, id, {{"error", "응답을 안전하게 처리하지 못해 화면으로 보내지 않았습니다"}});
  respond(g, id, {{"status", answer->status}, {"text", std::move(*clean)}});
}

std::expected<std::uint64_t, std::string> Bridge::download(const std::string& path, const std::filesystem::path& dest) {
  if (!quor_remote::host::download_path(path)) return std::unexpected("앱이 받지 않는 다운로드입니다");
  auto current = current_session();
  if (!current) return std::unexpected(current.error());
  auto api = Api::make(current->server, current->cookie, 600s);
  if (!api) return std::unexpected(outer(api.error()));
  if (auto r = api->download_to(path, dest, kDownloadCap); !r) return std::unexpected(outer(r.error()));
  std::error_code ec;
  auto size = std::filesystem::file_size(dest, ec);
  return ec ? 0 : size;
}

}  // namespace quor_app::host
