#include "quor_web/http.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_web/roots.hpp"

namespace quor_web::http {

namespace uc = quor_remote::unicode;
using quor_remote::fail;
using quor_remote::Result;

struct TlsConfig::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

namespace {

constexpr std::size_t kBuffer = 8192;
constexpr std::size_t kPiece = 16384;
constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kMaxFields = 301;
// Interim answers before the final one. An honest server sends one or a few; a server
// that sends them without end would otherwise keep the exchange busy until its deadline.
constexpr std::size_t kMaxInterim = 100;
constexpr std::string_view kHeadTooLarge = "응답 머리가 너무 크다";
constexpr std::string_view kBadChunk = "chunked 본문 모양이 이상하다";
constexpr std::string_view kNotHttp = "HTTP 응답이 아니다";

// The text of the TLS library's queued errors, oldest first, and the certificate
// check's verdict when there is one; the queue is emptied.
std::string tls_error_text(const SSL* ssl = nullptr) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string piece = reason ? reason : "error " + std::to_string(e);
    if (!text.empty()) text += ": ";
    text += piece;
  }
  if (ssl) {
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      if (!text.empty()) text += ": ";
      text += X509_verify_cert_error_string(verdict);
    }
  }
  return text.empty() ? std::string("TLS failure") : text;
}

bool add_pem(X509_STORE* store, std::string_view pem, std::size_t& added) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  bool ok = true;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already in the store is not an error.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  // The loop ends at the end of the text, which leaves a "no start line" error behind.
  unsigned long e = ERR_peek_last_error();
  if (e && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) ok = false;
  ERR_clear_error();
  BIO_free(bio);
  return ok;
}

Result<std::shared_ptr<const TlsConfig>> build_config(std::string_view extra_pem) {
  auto impl = std::make_unique<TlsConfig::Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return fail(tls_error_text());
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  // Only the built-in roots: the system store is never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(impl->ctx);
  std::size_t added = 0;
  if (!add_pem(store, roots::kPem, added)) return fail("the built-in root certificates could not be read");
  if (!extra_pem.empty()) {
    std::size_t extra = 0;
    if (!add_pem(store, extra_pem, extra) || extra == 0) return fail("the extra root certificates could not be read");
  }
  return std::make_shared<const TlsConfig>(std::move(impl));
}

// ---- TLS over any Stream, through a BIO of our own ----

struct BioState {
  Stream* inner = nullptr;
  std::optional<IoError> error{};  // the inner stream's last failure
};

int bio_write(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (auto r = st->inner->write(data, len); !r) {
    st->error = r.error();
    return 0;
  }
  *written = len;
  return 1;
}

int bio_read(BIO* bio, char* data, size_t len, size_t* got) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto r = st->inner->read(data, len);
  if (!r) {
    st->error = r.error();
    return 0;
  }
  *got = *r;
  return *r > 0 ? 1 : 0;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) {
    auto* st = static_cast<BioState*>(BIO_get_data(bio));
    if (auto r = st->inner->flush(); !r) {
      st->error = r.error();
      return 0;
    }
    return 1;
  }
  return 0;
}

BIO_METHOD* bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quor stream");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, SSL* ssl, std::shared_ptr<const TlsConfig> config)
      : config_(std::move(config)), inner_(std::move(inner)), state_(std::make_unique<BioState>()), ssl_(ssl) {
    state_->inner = inner_.get();
  }
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Binds the connection to the stream; false when the BIO cannot be made.
  bool attach() {
    BIO* bio = BIO_new(bio_method());
    if (!bio) return false;
    BIO_set_data(bio, state_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    return true;
  }

  std::expected<std::size_t, IoError> read(char* buf, std::size_t n) override {
    std::size_t got = 0;
    state_->error.reset();
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (state_->error) {
      ERR_clear_error();
      return std::unexpected(*state_->error);
    }
    unsigned long e = ERR_peek_error();
    if ((err == SSL_ERROR_SYSCALL && e == 0) ||
        (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      return std::unexpected(IoError{IoError::UnexpectedEof, "peer closed connection without sending TLS close_notify"});
    }
    return std::unexpected(IoError{IoError::Other, tls_error_text(ssl_)});
  }

  std::expected<void, IoError> write(const char* buf, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      std::size_t put = 0;
      state_->error.reset();
      if (SSL_write_ex(ssl_, buf + done, n - done, &put) != 1) {
        if (state_->error) {
          // A TLS verdict can stand behind a failed handshake write as well.
          std::string tls = tls_error_text(ssl_);
          IoError e = *state_->error;
          if (tls.find("ertificate") != std::string::npos) e.text = tls;
          return std::unexpected(e);
        }
        return std::unexpected(IoError{IoError::Other, tls_error_text(ssl_)});
      }
      done += put;
    }
    return {};
  }

  std::expected<void, IoError> flush() override { return inner_->flush(); }

 private:
  std::shared_ptr<const TlsConfig> config_;  // keeps the context alive
  std::unique_ptr<Stream> inner_;
  std::unique_ptr<BioState> state_;
  SSL* ssl_;
};

// ---- reading the answer ----

class Reader {
 public:
  explicit Reader(Stream& stream) : stream_(stream) {}

  // One line up to and including "\n" (or the end of the stream) into `line`. False
  // when the line grows past `max` bytes before its end; the rest is not read.
  std::expected<bool, IoError> line(std::string& line, std::size_t max) {
    line.clear();
    while (true) {
      if (pos_ == len_) {
        auto n = fill();
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return true;
      }
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
      if (line.size() + take > max) return false;
      line.append(start, take);
      pos_ += take;
      if (nl) return true;
    }
  }

  // Exactly n bytes.
  std::expected<void, IoError> exact(char* out, std::size_t n) {
    while (n > 0) {
      auto got = some(out, n);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(IoError{IoError::UnexpectedEof, "failed to fill whole buffer"});
      out += *got;
      n -= *got;
    }
    return {};
  }

  // Up to n bytes; 0 at the end. Large reads bypass the buffer.
  std::expected<std::size_t, IoError> some(char* out, std::size_t n) {
    if (pos_ == len_ && n >= kBuffer) return read_inner(out, n);
    if (pos_ == len_) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return 0;
    }
    std::size_t take = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::expected<std::size_t, IoError> read_inner(char* out, std::size_t n) { return stream_.read(out, n); }
  std::expected<std::size_t, IoError> fill() {
    auto got = read_inner(buf_.data(), buf_.size());
    if (got) pos_ = 0, len_ = *got;
    return got;
  }

  Stream& stream_;
  std::array<char, kBuffer> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0, start = std::string_view::npos;
  while (at < line.size()) {
    auto step = uc::next(line, at);
    bool space = uc::is_white_space(step.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += step.len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

std::optional<std::uint64_t> parse_number(std::string_view s, unsigned base) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base || v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) uc::append(out, static_cast<unsigned char>(c));
  return out;
}

// One exchange's failure texts.
struct Messages {
  std::string_view host;
  std::uint16_t port;
  const Request& request;

  bool late() const { return Clock::now() >= request.deadline; }
  std::string silent() const { return std::to_string(request.timeout_s) + "초 안에 답이 없었다"; }
  std::string read_failed(const IoError& e) const {
    if (e.kind == IoError::TimedOut || late()) return silent();
    return "응답을 읽지 못했다: " + e.text;
  }
  std::string exchange_failed(const IoError& e) const {
    if (late()) return silent();
    if (e.text.find("certificate") != std::string::npos || e.text.find("Certificate") != std::string::npos)
      return std::string(host) + " 의 인증서를 믿을 수 없다: " + e.text;
    return std::string(host) + ":" + std::to_string(port) + " 와 주고받지 못했다: " + e.text;
  }
  std::string too_large() const { return http::too_large(request.limit); }
};

Result<Response> read_response(Reader& in, const Messages& say) {
  Response resp;
  std::string line;
  std::size_t line_bytes = 0;  // of the line as received
  // Every line is bounded alike; one that runs past the bound breaks the rule of the
  // part it belongs to (status line, head or chunked body). Header bytes are Latin-1
  // by the standard; a line that is not UTF-8 is read so, which keeps the UTF-8 that
  // many servers write into a Location as it is.
  auto read_line = [&](std::string_view too_long) -> Result<void> {
    auto r = in.line(line, kHeadLimit);
    if (!r) return fail(say.read_failed(r.error()));
    if (!*r) return fail(std::string(too_long));
    line_bytes = line.size();
    if (!uc::valid_utf8(line)) line = latin1(line);
    return {};
  };

  for (std::size_t interim = 0;; ++interim) {
    if (interim > kMaxInterim) return fail(std::string(kHeadTooLarge));
    if (auto r = read_line(kNotHttp); !r) return std::unexpected(r.error());
    if (line.empty()) {
      if (say.late()) return fail(say.silent());
      return fail(std::string(say.host) + ":" + std::to_string(say.port) + " 가 답 없이 연결을 끊었다");
    }
    auto w = words(line);
    std::optional<std::uint64_t> code;
    if (w.size() >= 2 && w[0].size() >= 5 && w[0].starts_with("HTTP/")) code = parse_number(w[1], 10);
    if (!code || *code > 65535) return fail(std::string(kNotHttp));
    resp.status = static_cast<std::uint16_t>(*code);
    resp.headers.clear();
    std::size_t total = 0;
    while (true) {
      if (auto r = read_line(kHeadTooLarge); !r) return std::unexpected(r.error());
      if (line.empty() || line == "\n" || line == "\r\n") break;
      total += line_bytes;
      if (total > kHeadLimit || resp.headers.size() >= kMaxFields) return fail(std::string(kHeadTooLarge));
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      resp.headers.emplace_back(std::string(uc::trim(std::string_view(line).substr(0, colon))),
                                std::string(uc::trim(std::string_view(line).substr(colon + 1))));
    }
    if (resp.status < 100 || resp.status > 199) break;
  }

  if (say.request.method == "HEAD" || resp.status == 204 || resp.status == 304) return resp;
  const std::uint64_t limit = say.request.limit;
  std::string& body = resp.body;

  auto te = resp.header("transfer-encoding");
  if (te && uc::ascii_lower(*te).find("chunked") != std::string::npos) {
    while (true) {
      if (auto r = read_line(kBadChunk); !r) return std::unexpected(r.error());
      std::string_view size_text = uc::trim(line);
      size_text = uc::trim(size_text.substr(0, size_text.find(';')));
      auto size = parse_number(size_text, 16);
      if (!size) return fail(std::string(kBadChunk));
      if (*size == 0) return resp;
      // body.size() never exceeds limit, so the room left cannot wrap around.
      if (*size > limit - body.size()) return fail(say.too_large());
      std::size_t at = body.size();
      body.resize(at + *size);
      if (auto r = in.exact(body.data() + at, *size); !r) return fail(say.read_failed(r.error()));
      if (auto r = read_line(kBadChunk); !r) return std::unexpected(r.error());
    }
  }

  if (auto cl = resp.header("content-length")) {
    if (auto length = parse_number(*cl, 10)) {
      if (*length > limit) return fail(say.too_large());
      body.resize(*length);
      if (auto r = in.exact(body.data(), *length); !r) return fail(say.read_failed(r.error()));
      return resp;
    }
  }

  std::array<char, kPiece> piece;
  while (true) {
    auto got = in.some(piece.data(), piece.size());
    if (!got) {
      if (got.error().kind == IoError::UnexpectedEof) return resp;
      return fail(say.read_failed(got.error()));
    }
    if (*got == 0) return resp;
    if (*got > limit - body.size()) return fail(say.too_large());
    body.append(piece.data(), *got);
  }
}

timeval left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left < 1000) left = 1000;
  return timeval{.tv_sec = static_cast<time_t>(left / 1'000'000), .tv_usec = static_cast<suseconds_t>(left % 1'000'000)};
}

IoError socket_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return {IoError::TimedOut, std::strerror(err)};
  return {IoError::Other, std::strerror(err)};
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (uc::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::expected<std::size_t, IoError> TimedTcp::read(char* buf, std::size_t n) {
  while (true) {
    timeval tv = left_until(deadline_);
    if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return std::unexpected(socket_error(errno));
    ssize_t got = ::recv(socket_.fd(), buf, n, 0);
    // The time-out bounds a wait, not a server that keeps sending: past the deadline a
    // read fails whatever it brought.
    if (got >= 0 && Clock::now() >= deadline_) return std::unexpected(IoError{IoError::TimedOut, "deadline passed"});
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(socket_error(errno));
  }
}

std::expected<void, IoError> TimedTcp::write(const char* buf, std::size_t n) {
  while (n > 0) {
    timeval tv = left_until(deadline_);
    if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
      return std::unexpected(socket_error(errno));
    ssize_t put = ::send(socket_.fd(), buf, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(socket_error(errno));
    }
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

std::shared_ptr<const TlsConfig> TlsConfig::shared() {
  // Never destroyed: a fetch on a job thread may still take it while the process exits.
  static const auto& config = *new std::shared_ptr<const TlsConfig>([] {
    auto built = build_config({});
    if (!built) {
      // Without its roots the client cannot verify anyone; nothing sensible remains.
      std::fprintf(stderr, "quor-desktop: %s\n", built.error().message().c_str());
      std::abort();
    }
    return *built;
  }());
  return config;
}

std::string too_large(std::uint64_t limit) {
  return "Response too large (exceeds " + std::to_string(limit) + " byte limit)";
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::with_roots(std::string_view pem) { return build_config(pem); }

Direct Direct::from_env(quor_browser::host::WebRules rules, std::span<const std::string_view> names) {
  auto var = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !uc::valid_utf8(v)) return std::nullopt;
    auto t = uc::trim(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  std::optional<std::string> proxy;
  for (auto name : names) {
    if ((proxy = var(std::string(name).c_str()))) break;
  }
  std::vector<std::string> no_proxy;
  auto list = var("NO_PROXY");
  if (!list) list = var("no_proxy");
  if (list) {
    for (const auto& piece : quor_remote::split_at(*list, ',')) {
      std::string_view p = uc::trim(piece);
      while (p.starts_with('.')) p.remove_prefix(1);
      if (!p.empty()) no_proxy.push_back(uc::ascii_lower(p));
    }
  }
  return Direct(std::move(rules), std::move(no_proxy), std::move(proxy));
}

Result<Connected> Direct::connect(std::string_view scheme, std::string_view host, std::uint16_t port,
                                  Clock::time_point deadline) const {
  using quor_browser::proxy::web_open;
  bool bypass = !proxy || std::ranges::any_of(no_proxy, [&](const std::string& e) {
                  return e == "*" || host == e ||
                         (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.');
                });
  Connected out;
  Result<quor_browser::proxy::Tcp> tcp;
  if (bypass) {
    tcp = web_open(rules, host, port, std::nullopt, deadline, resolve);
  } else if (scheme == "http") {
    auto where = quor_browser::host::split(*proxy);
    if (!where) where = quor_browser::host::host_port(*proxy, 3128);
    if (!where) return fail("프록시 주소 모양이 이상하다");
    if (auto ok = quor_browser::proxy::check_proxied(rules, host, port, deadline, resolve); !ok)
      return std::unexpected(ok.error());
    // The proxy may well listen on this computer or the intranet: it alone is listed.
    quor_browser::host::WebRules only{.hosts = {where->first + ":" + std::to_string(where->second)}};
    tcp = web_open(only, where->first, where->second, std::nullopt, deadline, resolve);
    out.via_proxy = true;
  } else {
    tcp = web_open(rules, host, port, std::string_view(*proxy), deadline, resolve);
  }
  if (!tcp) return std::unexpected(tcp.error());
  out.stream = std::make_unique<TimedTcp>(*std::move(tcp), deadline);
  return out;
}

Result<Response> send(const Connector& connector, const Request& request) {
  const std::string& url = request.url;
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail("URL must use http:// or https://");
  std::string scheme = uc::ascii_lower(std::string_view(url).substr(0, sep));
  auto hp = quor_browser::host::check_url(url);
  if (!hp) return std::unexpected(hp.error());
  // The target is cut from the URL untrimmed, so white space around it would reach the
  // request line as well.
  if (!quor_browser::host::line_safe(url)) return fail("주소 모양이 올바르지 않다");
  const auto& [host, port] = *hp;

  std::string_view after = std::string_view(url).substr(sep + 3);
  std::string_view rest = after.substr(std::min(after.find_first_of("/?"), after.size()));
  rest = rest.substr(0, rest.find('#'));
  std::string target;
  if (rest.empty() || rest.starts_with('?')) target += '/';
  target += rest;

  Messages say{host, port, request};
  auto conn = connector.connect(scheme, host, port, request.deadline);
  // Whatever step the deadline cut short (resolving, connecting, the proxy's answer),
  // the budget is what ran out.
  if (!conn) return fail(say.late() ? say.silent() : conn.error().message());
  if (conn->via_proxy) target = url.substr(0, url.find('#'));

  std::string host_field;
  if (host.find(':') != std::string::npos) {
    host_field += '[';
    host_field += host;
    host_field += ']';
  } else {
    host_field = host;
  }
  if (!((scheme == "http" && port == 80) || (scheme == "https" && port == 443))) {
    host_field += ':';
    host_field += std::to_string(port);
  }

  std::string head = request.method + " " + target + " HTTP/1.1\r\nHost: " + host_field + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  if (request.body) head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  head += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";

  std::unique_ptr<Stream> stream = std::move(conn->stream);
  if (scheme == "https") {
    // check_url let through only a plain name or an address.
    bool is_ip = quor_browser::host::IpAddr::parse(host).has_value();
    auto config = connector.tls();
    SSL* ssl = SSL_new(config->impl().ctx);
    if (!ssl) return fail("TLS 를 시작하지 못했다: " + tls_error_text());
    auto tls = std::make_unique<TlsStream>(std::move(stream), ssl, config);
    bool named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                       : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named || !tls->attach()) return fail("TLS 를 시작하지 못했다: " + tls_error_text());
    stream = std::move(tls);
  }

  auto sent = stream->write(head.data(), head.size());
  if (sent && request.body) sent = stream->write(request.body->data(), request.body->size());
  if (sent) sent = stream->flush();
  if (!sent) return fail(say.exchange_failed(sent.error()));

  Reader in(*stream);
  return read_response(in, say);
}

}  // namespace quor_web::http
