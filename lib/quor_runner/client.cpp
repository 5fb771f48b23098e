#include "quor_runner/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_sys/process.hpp"
#include "quor_web/roots.hpp"

#ifndef QUOR_DEFAULT_SERVER
#define QUOR_DEFAULT_SERVER ""
#endif

namespace quor_runner::client {
namespace fs = std::filesystem;
using nlohmann::json;
using quor_remote::fail;

namespace {

constexpr std::size_t kRespLimit = 64u << 20;
constexpr std::size_t kPiece = 64u << 10;
constexpr std::size_t kIdleSlots = 8;
constexpr std::string_view kBadAddress = "보낼 수 없는 주소입니다";

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Visible ASCII and tabs only: anything else in a header value is not passed on.
bool visible_ascii(std::string_view v) {
  return std::ranges::all_of(v, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

bool ascii_iequal(std::string_view a, std::string_view b) { return quor_remote::unicode::ascii_iequals(a, b); }

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// A header the library would send as more than one line, or not at all, is refused
// rather than passed on: a line break in a value would add headers of the caller's
// choosing.
bool sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = env_value(n)) return v;
  }
  return std::nullopt;
}

// One connection cache (the multi handle) with the handle of the transfer that uses it.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

Error transport(std::string text) { return Error(std::move(text)); }

}  // namespace

// The connection pool of one Api and its copies, with the proxy choice made once.
class Agent {
 public:
  explicit Agent(std::chrono::milliseconds timeout, bool https) : timeout(timeout) {
    // Chosen here from both spellings: the library itself reads only the lower-case
    // http_proxy, and would read the rest on every request.
    proxy = https ? first_env({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
                  : first_env({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
    no_proxy = first_env({"NO_PROXY", "no_proxy"});
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    for (Slot* s : idle_) delete s;
  }

  // A slot for a new transfer, or none once shut down.
  Slot* take() {
    std::lock_guard lock(mu_);
    if (shut.load()) return nullptr;
    Slot* s = nullptr;
    if (!idle_.empty()) {
      s = idle_.back();
      idle_.pop_back();
    } else {
      s = new Slot;  // NOLINT(cppcoreguidelines-owning-memory)
      if (s->multi == nullptr || s->easy == nullptr) {
        delete s;  // NOLINT(cppcoreguidelines-owning-memory)
        return nullptr;
      }
    }
    busy_.insert(s);
    return s;
  }

  void give(Slot* s) {
    std::lock_guard lock(mu_);
    busy_.erase(s);
    if (shut.load() || idle_.size() >= kIdleSlots) {
      delete s;  // NOLINT(cppcoreguidelines-owning-memory)
    } else {
      idle_.push_back(s);
    }
  }

  void shutdown() {
    std::lock_guard lock(mu_);
    shut.store(true);
    for (Slot* s : busy_) curl_multi_wakeup(s->multi);
    for (Slot* s : idle_) delete s;  // NOLINT(cppcoreguidelines-owning-memory)
    idle_.clear();
  }

  const std::chrono::milliseconds timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  std::atomic<bool> shut{false};

 private:
  std::mutex mu_;
  std::vector<Slot*> idle_;
  std::set<Slot*> busy_;
};

struct Api::Request {
  std::string method{};  // GET, PUT, POST, PATCH, DELETE
  std::string url{};
  Headers headers{};
  std::optional<std::string> body{};
  bool stream = false;  // no overall time-out; 30 seconds to connect
};

// One transfer driven on the calling thread through its slot's multi handle, so that
// a shutdown can wake it from its wait at once.
struct Stream::Transfer {
  std::shared_ptr<Agent> agent;
  Slot* slot = nullptr;
  curl_slist* header_list = nullptr;
  std::string upload;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  bool added = false;
  bool send_once = false;       // any method but GET: the server may act on every copy
  int sends = 0;                // requests the library began to send for this transfer
  bool resend_refused = false;  // and the one that was stopped from going out again

  int status = 0;
  bool headers_done = false;
  std::vector<std::string> set_cookies;
  std::optional<std::string> content_type;
  std::string buf;
  std::size_t buf_at = 0;
  bool finished = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (slot != nullptr) {
      // An unfinished transfer's connection is closed by the removal.
      if (added) curl_multi_remove_handle(slot->multi, slot->easy);
      curl_easy_reset(slot->easy);
      agent->give(slot);
    }
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after an interim 1xx one): what came before does not count.
      t->status = 0;
      t->set_cookies.clear();
      t->content_type.reset();
      t->headers_done = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        int v = 0;
        for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
        if (v > 0) t->status = v;
      }
      return line.size();
    }
    if (t->headers_done) return line.size();  // trailers
    if (line == "\r\n" || line == "\n") {
      if (t->status >= 200 || t->status == 0) t->headers_done = true;
      return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    auto name = line.substr(0, colon);
    auto value = trim_ows(line.substr(colon + 1));
    if (ascii_iequal(name, "set-cookie")) {
      if (visible_ascii(value)) t->set_cookies.emplace_back(value);
    } else if (ascii_iequal(name, "content-type") && !t->content_type) {
      t->content_type = std::string(value);
    }
    return line.size();
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->headers_done = true;
    t->buf.append(data, size * n);
    return size * n;
  }

  // Called by the library just before a request goes out on a connection, new or
  // reused. When a kept-alive connection dies before any answer, the library sends the
  // request again on a fresh one by itself; but the server may have read the first and
  // acted on it, so only a GET goes out twice. Every other request fails here instead,
  // and whether to try again is its caller's choice. Connections are still reused.
  static int on_prereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    if (++t->sends > 1 && t->send_once) {
      t->resend_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  Error failure() const {
    if (agent->shut.load()) return transport("connection shut down");
    if (resend_refused)
      return transport("서버가 답하지 않고 연결을 닫았습니다(이어 쓰던 연결이라 같은 요청을 다시 보내지 않았습니다)");
    std::string text = curl_easy_strerror(result);
    if (errbuf[0] != '\0') text += std::string(" (") + errbuf.data() + ")";
    return transport(std::move(text));
  }

  // One round: let the library work, then wait for the sockets, its timers or a wake-up.
  Result<void> pump() {
    if (agent->shut.load()) return std::unexpected(transport("connection shut down"));
    int running = 0;
    if (curl_multi_perform(slot->multi, &running) != CURLM_OK) {
      return std::unexpected(transport("transfer failed"));
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
    if (finished) return {};
    if (agent->shut.load()) return std::unexpected(transport("connection shut down"));
    if (curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      return std::unexpected(transport("transfer failed"));
    }
    if (agent->shut.load()) return std::unexpected(transport("connection shut down"));
    return {};
  }

  Result<void> wait_headers() {
    while (!headers_done && !finished) {
      if (auto r = pump(); !r) return r;
    }
    if (finished && result != CURLE_OK && !headers_done) return std::unexpected(failure());
    if (status == 0) {
      long code = 0;
      curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
    }
    return {};
  }

  Result<std::size_t> read(std::span<char> out) {
    while (buf_at == buf.size()) {
      buf.clear();
      buf_at = 0;
      if (finished) {
        if (result != CURLE_OK) return std::unexpected(failure());
        return 0;
      }
      if (auto r = pump(); !r) return std::unexpected(r.error());
    }
    auto n = std::min(out.size(), buf.size() - buf_at);
    std::memcpy(out.data(), buf.data() + buf_at, n);
    buf_at += n;
    return n;
  }
};

Stream::Stream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;
std::uint16_t Stream::status() const { return static_cast<std::uint16_t>(t_->status); }
Result<std::size_t> Stream::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  return t_->read(buf);
}

// ---- Resp ----

Resp::Resp() : body_(std::make_unique<json>()) {}
Resp::Resp(std::uint16_t status, json body, std::vector<std::string> set_cookies)
    : set_cookies(std::move(set_cookies)), status(status), body_(std::make_unique<json>(std::move(body))) {}
Resp::Resp(const Resp& o) : set_cookies(o.set_cookies), status(o.status), body_(std::make_unique<json>(*o.body_)) {}
Resp::Resp(Resp&& o) noexcept
    : set_cookies(std::move(o.set_cookies)), status(o.status), body_(std::exchange(o.body_, std::make_unique<json>())) {}
Resp& Resp::operator=(const Resp& o) {
  if (this != &o) *this = Resp(o);
  return *this;
}
Resp& Resp::operator=(Resp&& o) noexcept {
  set_cookies = std::move(o.set_cookies);
  status = o.status;
  std::swap(body_, o.body_);
  return *this;
}
Resp::~Resp() = default;

Result<json> Resp::ok() && {
  if (status >= 200 && status <= 299) return std::move(*body_);
  std::string message;
  std::optional<std::string> reason;
  if (body_->is_object()) {
    if (auto it = body_->find("error"); it != body_->end() && it->is_string()) message = it->get<std::string>();
    if (auto it = body_->find("detail"); it != body_->end() && it->is_object()) {
      if (auto r = it->find("reason"); r != it->end() && r->is_string()) reason = r->get<std::string>();
    }
  }
  if (status == 409 && reason == kAskClosed) {
    return std::unexpected(Error(message.empty() ? "이미 응답했거나 닫힌 카드입니다" : message).of_kind(std::string(kAskClosed)));
  }
  if (status == 401) return fail("로그인이 필요합니다. `quor login <서버 주소>` 로 다시 로그인하십시오.");
  if (!message.empty()) return fail(std::move(message));
  return fail("서버가 오류로 답했습니다(응답 코드 " + std::to_string(status) + ")");
}

// ---- address rules ----

Result<std::string> norm_server(std::string_view address) {
  auto text = quor_remote::unicode::trim(address);
  while (text.ends_with('/')) text.remove_suffix(1);
  const std::string scheme_err = "서버 주소는 http:// 나 https:// 로 시작해야 합니다: ";
  if (text.empty()) return fail(scheme_err);
  std::string s(text);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  if (!s.starts_with("http://") && !s.starts_with("https://")) return fail(scheme_err + s);
  auto rest = std::string_view(s).substr(s.find("://") + 3);
  if (rest.empty() || rest.find_first_of("#?@") != std::string_view::npos) {
    return fail("서버 주소가 올바르지 않습니다: " + s);
  }
  return s;
}

bool loopback_http(std::string_view address) {
  if (!address.starts_with("http://")) return false;
  auto authority = address.substr(7);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return false;
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                             : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.rfind(':'));
  }
  if (host.empty()) return false;
  auto lower = quor_remote::unicode::ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

Result<void> check_transport(std::string_view server, bool allow_plain_http) {
  if (server.starts_with("https://") || loopback_http(server)) return {};
  if (!allow_plain_http) {
    const std::string s(server);
    return fail(s +
                " 는 암호화되지 않은 http 입니다. 비밀번호·명령·출력이 평문으로 전송됩니다. https 주소를 사용하거나, "
                "위험을 감수하고 사용하려면 `quor login " +
                s + " --insecure-http` 로 로그인하십시오.");
  }
  const std::string line =
      "경고: " + std::string(server) + " 는 암호화되지 않은 http 입니다. 비밀번호·명령·출력이 평문으로 전송됩니다.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {};
}

std::optional<std::string> built_in_server() {
  std::string_view built = QUOR_DEFAULT_SERVER;
  if (built.empty()) return std::nullopt;
  auto norm = norm_server(built);
  if (!norm) return std::nullopt;
  return *norm;
}

std::string origin(std::string_view server) {
  auto sep = server.find("://");
  std::string_view scheme = sep == std::string_view::npos ? "http" : server.substr(0, sep);
  auto rest = sep == std::string_view::npos ? server : server.substr(sep + 3);
  return std::string(scheme) + "://" + std::string(rest.substr(0, rest.find('/')));
}

Error connect_error(const Api& api, Error failure) {
  return std::move(failure).with("서버(" + api.server() + ")에 연결하지 못했습니다");
}

// ---- Api ----

Api::Api(std::string server, std::optional<std::string> cookie, std::shared_ptr<Agent> agent)
    : server_(std::move(server)), cookie_(std::move(cookie)), agent_(std::move(agent)) {}

Result<Api> Api::make(std::string_view server, std::optional<std::string> cookie, std::chrono::milliseconds timeout) {
  auto norm = norm_server(server);
  if (!norm) return std::unexpected(norm.error());
  curl_once();
  bool https = norm->starts_with("https://");
  return Api(std::move(*norm), std::move(cookie), std::make_shared<Agent>(timeout, https));
}

Result<Api> Api::with_timeout(std::chrono::milliseconds timeout) const { return make(server_, cookie_, timeout); }

Result<std::string> Api::endpoint(std::string_view path) const {
  std::string url = server_ + std::string(path);
  if (!path.starts_with("/api/")) return fail(std::string(kBadAddress));
  CURLU* h = curl_url();
  if (h == nullptr) return fail(std::string(kBadAddress));
  bool same = false;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* got = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PATH, &got, 0) == CURLUE_OK) {
      std::string_view s(scheme);
      same = (s == "http" || s == "https") && std::string_view(got) == path.substr(0, path.find('?'));
    }
    curl_free(scheme);
    curl_free(got);
  }
  curl_url_cleanup(h);
  if (!same) return fail(std::string(kBadAddress));
  return url;
}

Result<Stream> Api::start(const Request& req) const {
  curl_once();
  auto t = std::make_unique<Stream::Transfer>();
  t->agent = agent_;
  for (const auto& [name, value] : req.headers) {
    if (!sendable_header(name, value)) return std::unexpected(transport("header cannot be sent: " + name));
    // "Name;" is the library's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    auto* grown = curl_slist_append(t->header_list, line.c_str());
    if (grown == nullptr) return std::unexpected(transport("out of memory"));
    t->header_list = grown;
  }
  bool has_type = std::ranges::any_of(req.headers, [](const auto& h) { return ascii_iequal(h.first, "content-type"); });
  // No 100-continue round trip, and no form content type made up for a bare body.
  std::vector<const char*> extra{"Expect:"};
  if (req.body && !has_type) extra.push_back("Content-Type:");
  for (const char* line : extra) {
    auto* grown = curl_slist_append(t->header_list, line);
    if (grown == nullptr) return std::unexpected(transport("out of memory"));
    t->header_list = grown;
  }

  t->slot = agent_->take();
  if (t->slot == nullptr) return std::unexpected(transport("connection shut down"));
  CURL* e = t->slot->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The program's own public roots, as the web client trusts them; nothing of the
  // system's store (a root planted there is not ours to trust).
  curl_blob roots{const_cast<char*>(quor_web::roots::kPem.data()), quor_web::roots::kPem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY, agent_->proxy ? agent_->proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, agent_->no_proxy ? agent_->no_proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.stream) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  } else {
    auto ms = std::max<std::int64_t>(1, agent_->timeout.count());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Stream::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Stream::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  t->send_once = req.method != "GET";
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Stream::Transfer::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (req.body) {
    t->upload = *req.body;
    if (req.method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->upload.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (req.method != "GET" && req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (curl_multi_add_handle(t->slot->multi, e) != CURLM_OK) return std::unexpected(transport("transfer failed"));
  t->added = true;
  if (auto r = t->wait_headers(); !r) return std::unexpected(r.error());
  return Stream(std::move(t));
}

Result<Resp> Api::json_request(const Request& req) const {
  auto stream = start(req);
  if (!stream) return std::unexpected(stream.error());
  Resp resp;
  resp.status = stream->status();
  resp.set_cookies = stream->t_->set_cookies;
  std::string text;
  std::array<char, kPiece> piece{};
  bool whole = true;
  while (true) {
    auto n = stream->read(piece);
    if (!n) {
      whole = false;
      break;
    }
    if (*n == 0) break;
    if (text.size() + *n > kRespLimit) {
      whole = false;
      break;
    }
    text.append(piece.data(), *n);
  }
  if (whole && !text.empty()) {
    if (auto parsed = quor_remote::parse_json(text)) resp.body() = std::move(*parsed);
  }
  return resp;
}

namespace {

std::vector<std::pair<std::string, std::string>> with_cookie(Headers own, const std::optional<std::string>& cookie,
                                                             const Headers& caller) {
  if (cookie) own.emplace_back("Cookie", *cookie);
  own.insert(own.end(), caller.begin(), caller.end());
  return own;
}

std::string indented(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Result<Resp> Api::send_get(std::string_view path, const Headers& headers) const {
  return json_request(Request{.method = "GET", .url = server_ + std::string(path), .headers = with_cookie({}, cookie_, headers)});
}

Result<Resp> Api::send_json(std::string_view path, const json& body, const Headers& headers) const {
  auto all = with_cookie({{"Origin", origin(server_)}}, cookie_, headers);
  if (std::ranges::none_of(headers, [](const auto& h) { return ascii_iequal(h.first, "content-type"); })) {
    all.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  return json_request(
      Request{.method = "POST", .url = server_ + std::string(path), .headers = std::move(all), .body = indented(body)});
}

Result<Resp> Api::get(std::string_view path, const Headers& headers) const {
  auto r = send_get(path, headers);
  if (!r) return std::unexpected(connect_error(*this, std::move(r.error())));
  return r;
}

Result<Resp> Api::post(std::string_view path, const json& body, const Headers& headers) const {
  auto r = send_json(path, body, headers);
  if (!r) return std::unexpected(connect_error(*this, std::move(r.error())));
  return r;
}

Result<Resp> Api::del(std::string_view path, const Headers& headers) const {
  auto r = json_request(Request{.method = "DELETE",
                                .url = server_ + std::string(path),
                                .headers = with_cookie({{"Origin", origin(server_)}}, cookie_, headers)});
  if (!r) return std::unexpected(connect_error(*this, std::move(r.error())));
  return r;
}

Result<RawResp> Api::raw(std::string_view method, std::string_view path, const RawBody& body, std::string_view accept,
                         std::size_t cap) const {
  auto url = endpoint(path);
  if (!url) return std::unexpected(url.error());
  static constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  if (std::ranges::find(kMethods, method) == std::end(kMethods)) {
    return fail("보낼 수 없는 방식입니다: " + std::string(method));
  }
  Request req{.method = std::string(method), .url = std::move(*url)};
  req.headers = with_cookie({{"Origin", origin(server_)}, {"Accept", std::string(accept)}}, cookie_, {});
  bool with_data = body.data.has_value() && method != "GET";
  if (with_data) {
    req.headers.emplace_back("Content-Type", body.content_type);
    req.body = *body.data;
  } else if (method == "PUT" || method == "POST" || method == "PATCH") {
    req.body = std::string();
  }
  auto stream = start(req);
  if (!stream) return std::unexpected(connect_error(*this, std::move(stream.error())));
  RawResp out;
  out.status = stream->status();
  out.set_cookies = stream->t_->set_cookies;
  if (auto& type = stream->t_->content_type; type && visible_ascii(*type)) out.content_type = *type;
  std::array<char, kPiece> piece{};
  while (true) {
    auto n = stream->read(piece);
    if (!n) return std::unexpected(std::move(n.error()).with("응답이 너무 크거나 중간에 끊겼습니다"));
    if (*n == 0) break;
    if (out.body.size() + *n > cap) return fail("응답이 너무 크거나 중간에 끊겼습니다");
    out.body.append(piece.data(), *n);
  }
  return out;
}

Result<Stream> Api::open_stream(std::string_view path, std::string_view accept) const {
  auto url = endpoint(path);
  if (!url) return std::unexpected(url.error());
  Request req{.method = "GET",
              .url = std::move(*url),
              .headers = with_cookie({{"Origin", origin(server_)}, {"Accept", std::string(accept)}}, cookie_, {}),
              .stream = true};
  auto stream = start(req);
  if (!stream) return std::unexpected(connect_error(*this, std::move(stream.error())));
  return stream;
}

namespace {

// The temporary file of a download: ".<name>.<pid>[-n].part" beside the destination,
// created anew, never through a link at that name.
Result<std::pair<quor_sys::Fd, fs::path>> create_part(const fs::path& dest) {
  auto dir = dest.parent_path();
  auto name = quor_remote::unicode::lossy(dest.filename().native());
  for (int i = 0; i <= 20; ++i) {
    std::string file = ".";
    file.append(name).append(".").append(std::to_string(::getpid()));
    if (i > 0) file.append("-").append(std::to_string(i));
    file.append(".part");
    auto part = dir.empty() ? fs::path(file) : dir / file;
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{quor_sys::Fd(fd), part};
    if (errno != EEXIST || i == 20) {
      return std::unexpected(Error(std::error_code(errno, std::generic_category()).message())
                                 .with("저장할 파일을 만들지 못했습니다"));
    }
  }
  return fail("저장할 파일을 만들지 못했습니다");
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> Api::download_to(std::string_view path, const fs::path& dest, std::uint64_t max) const {
  auto url = endpoint(path);
  if (!url) return std::unexpected(url.error());
  Request req{.method = "GET", .url = std::move(*url), .headers = with_cookie({{"Origin", origin(server_)}}, cookie_, {})};
  auto stream = start(req);
  if (!stream) return std::unexpected(connect_error(*this, std::move(stream.error())));
  if (stream->status() != 200) {
    std::string message = "다운로드하지 못했습니다(응답 코드 ";
    message.append(std::to_string(stream->status())).append(")");
    return fail(std::move(message));
  }
  auto part = create_part(dest);
  if (!part) return std::unexpected(part.error());
  auto& [fd, part_path] = *part;
  auto give_up = [&](Error e) -> Result<void> {
    fd.reset();
    std::error_code ignored;
    fs::remove(part_path, ignored);
    return std::unexpected(std::move(e));
  };
  std::vector<char> piece(kPiece);
  std::uint64_t total = 0;
  while (true) {
    auto n = stream->read(piece);
    if (!n) return give_up(std::move(n.error()));
    if (*n == 0) break;
    total += *n;
    if (total > max) return give_up(Error("파일이 너무 큽니다(" + std::to_string(max / 1048576) + "MB 까지)"));
    if (auto err = write_all(fd.get(), std::string_view(piece.data(), *n))) return give_up(Error(err.message()));
  }
  fd.reset();
  std::error_code ec;
  fs::rename(part_path, dest, ec);
  if (ec) {
    fs::remove(part_path, ec);
    return std::unexpected(Error(ec.message()).with("저장한 파일의 이름을 바꾸지 못했습니다"));
  }
  return {};
}

void Api::logout_quick(std::chrono::milliseconds within) const {
  auto quick = make(server_, cookie_, within);
  if (!quick) return;
  (void)quick->send_json("/api/logout", json::object());
}

void Api::shutdown() const { agent_->shutdown(); }

bool Api::is_shut_down() const { return agent_->shut.load(); }

}  // namespace quor_runner::client
