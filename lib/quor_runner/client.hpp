#pragma once
// The one HTTP client through which everything talks to the server: the address rules,
// the requests with their headers, answers read into plain records, downloads into a
// temporary file beside the destination, and a shutdown that ends calls blocked on
// another thread at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_runner::client {

using quor_remote::Error;
using quor_remote::Result;

// Extra request headers, sent after the client's own in the order given.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The kind mark of an answer to a question card that the server already closed.
inline constexpr std::string_view kAskClosed = "ask_closed";

// The answer of get, post, delete, send_get and send_json.
class Resp {
 public:
  Resp();
  Resp(std::uint16_t status, nlohmann::json body, std::vector<std::string> set_cookies = {});
  Resp(const Resp& other);
  Resp(Resp&& other) noexcept;
  Resp& operator=(const Resp& other);
  Resp& operator=(Resp&& other) noexcept;
  ~Resp();

  // Set-Cookie values in the order received; values with characters outside visible
  // ASCII and tab are left out.
  std::vector<std::string> set_cookies;
  std::uint16_t status = 0;
  // The body parsed as JSON; null when empty, unreadable, over 64 MiB or not JSON.
  const nlohmann::json& body() const { return *body_; }
  nlohmann::json& body() { return *body_; }

  // The body of a 2xx answer; otherwise the failure the answer stands for: an
  // ask_closed kind for a closed card (409), the login sentence for 401, the server's
  // "error" text, or the status sentence.
  Result<nlohmann::json> ok() &&;

 private:
  std::unique_ptr<nlohmann::json> body_;
};

// The body given to Api::raw; no data means no body.
struct RawBody {
  std::string content_type{};
  std::optional<std::string> data{};
};

struct RawResp {
  std::string content_type{};  // empty when missing or not visible ASCII and tabs
  std::vector<std::string> set_cookies{};
  std::string body{};
  std::uint16_t status = 0;
};

class Agent;

// The body of an answer read as it arrives; the transfer stays open until it is read
// to its end or the reader goes away.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  std::uint16_t status() const;
  // The next bytes into `buf` (at least one), 0 at the end of the body, or the failure
  // of the transfer (time-out, connection lost, shutdown).
  Result<std::size_t> read(std::span<char> buf);

 private:
  friend class Api;
  struct Transfer;
  explicit Stream(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// A client bound to one server address, an optional login cookie and a time-out per
// request. Copies share the connection pool; any thread may use it.
class Api {
 public:
  static Result<Api> make(std::string_view server, std::optional<std::string> cookie,
                          std::chrono::milliseconds timeout);
  // The same server and cookie with a fresh pool and the new time-out.
  Result<Api> with_timeout(std::chrono::milliseconds timeout) const;

  const std::string& server() const { return server_; }
  const std::optional<std::string>& cookie() const { return cookie_; }

  // server + path, checked: refused ("보낼 수 없는 주소입니다") unless it parses as an
  // HTTP address whose path is the caller's path up to "?", under "/api/".
  Result<std::string> endpoint(std::string_view path) const;

  // Answers with any status; transport failures become connect_error.
  Result<Resp> get(std::string_view path, const Headers& headers = {}) const;
  Result<Resp> post(std::string_view path, const nlohmann::json& body, const Headers& headers = {}) const;
  Result<Resp> del(std::string_view path, const Headers& headers = {}) const;
  // The same GET and POST, but a transport failure comes back as itself, so that the
  // caller can tell it from an answer.
  Result<Resp> send_get(std::string_view path, const Headers& headers = {}) const;
  Result<Resp> send_json(std::string_view path, const nlohmann::json& body, const Headers& headers = {}) const;

  // One request of the page: method GET, PUT, POST, PATCH or DELETE; the body read whole
  // up to `cap` bytes; the status is not judged.
  Result<RawResp> raw(std::string_view method, std::string_view path, const RawBody& body, std::string_view accept,
                      std::size_t cap) const;
  // A GET whose body is read as it arrives, without the overall time-out (30 seconds
  // to connect).
  Result<Stream> open_stream(std::string_view path, std::string_view accept) const;
  // A GET of status 200 streamed into a temporary file beside `dest`, renamed over it
  // at the end; more than `max` bytes fail and leave `dest` untouched.
  Result<void> download_to(std::string_view path, const std::filesystem::path& dest, std::uint64_t max) const;

  // Sends the logout with a client of this time-out and forgets the outcome.
  void logout_quick(std::chrono::milliseconds within = std::chrono::seconds(2)) const;
  // Closes the idle connections and ends every request or body read in progress on any
  // thread with a failure; later requests of this pool fail at once.
  void shutdown() const;
  // True once `shutdown` ran on this pool.
  bool is_shut_down() const;

 private:
  Api(std::string server, std::optional<std::string> cookie, std::shared_ptr<Agent> agent);
  struct Request;
  Result<Stream> start(const Request& req) const;
  Result<Resp> json_request(const Request& req) const;

  std::string server_;
  std::optional<std::string> cookie_;
  std::shared_ptr<Agent> agent_;
};

// "서버({})에 연결하지 못했습니다" with the server, around the transport failure.
Error connect_error(const Api& api, Error failure);

// The address trimmed, trailing "/" removed, "https://" put in front when it has no
// "://"; must then start with "http://" or "https://" and have a host part without
// "#", "?" or "@".
Result<std::string> norm_server(std::string_view address);

// A plain-http address whose host is localhost, 127.0.0.1 or ::1.
bool loopback_http(std::string_view address);

// https and loopback http pass; other plain http fails unless allowed, and then a
// warning goes to standard error.
Result<void> check_transport(std::string_view server, bool allow_plain_http);

// The address built into the program (QUOR_DEFAULT_SERVER at build time), normalised;
// none when empty or not valid.
std::optional<std::string> built_in_server();

// scheme "://" authority of a server address.
std::string origin(std::string_view server);

}  // namespace quor_runner::client
