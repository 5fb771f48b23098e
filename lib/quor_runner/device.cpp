#include "quor_runner/device.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "quor_remote/device.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"
#include "quor_sys/process.hpp"

namespace quor_runner::device {
namespace fs = std::filesystem;
using nlohmann::json;
using quor_remote::Error;
using quor_remote::Result;

namespace {

// The key file: a PKCS#8 version 2 document (RFC 5958) of an Ed25519 key with its
// public key, 83 bytes of DER.
constexpr std::array<std::uint8_t, 16> kHead = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> kPublicTag = {0x81, 0x21, 0x00};
constexpr std::size_t kDocSize = kHead.size() + 32 + kPublicTag.size() + 32;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_key(const std::array<std::uint8_t, 32>& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

std::optional<std::array<std::uint8_t, 32>> public_of(const std::array<std::uint8_t, 32>& seed) {
  auto key = private_key(seed);
  if (!key) return std::nullopt;
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::string encode(const Key& key) {
  std::string doc(kHead.begin(), kHead.end());
  doc.append(key.seed.begin(), key.seed.end());
  doc.append(kPublicTag.begin(), kPublicTag.end());
  doc.append(key.public_key.begin(), key.public_key.end());
  return doc;
}

// The document must be exactly the form written above, and its public key must be the
// one its seed gives.
std::optional<Key> decode(std::string_view doc) {
  if (doc.size() != kDocSize) return std::nullopt;
  auto bytes = [&](std::size_t at, std::size_t n) { return doc.substr(at, n); };
  if (bytes(0, kHead.size()) != std::string_view(reinterpret_cast<const char*>(kHead.data()), kHead.size())) {
    return std::nullopt;
  }
  if (bytes(kHead.size() + 32, kPublicTag.size()) !=
      std::string_view(reinterpret_cast<const char*>(kPublicTag.data()), kPublicTag.size())) {
    return std::nullopt;
  }
  Key key;
  std::copy_n(doc.begin() + kHead.size(), 32, key.seed.begin());
  std::copy_n(doc.begin() + kHead.size() + 32 + kPublicTag.size(), 32, key.public_key.begin());
  auto pub = public_of(key.seed);
  if (!pub || *pub != key.public_key) return std::nullopt;
  return key;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string reason_of(int err) {
  switch (err) {
    case ENOENT:
      return "경로 없음";
    case EACCES:
    case EPERM:
      return "권한 없음";
    case EROFS:
      return "읽기 전용 파일 시스템";
    case ENOSPC:
    case EDQUOT:
      return "저장 공간 부족";
    default:
      return "파일 오류";
  }
}

std::unexpected<Error> key_error(const fs::path& path, std::string_view reason) {
  return quor_remote::fail("단말 인증키 파일(" + os::show_path(path) + ")을 사용할 수 없습니다: " + std::string(reason));
}

constexpr std::string_view kDamaged = "파일 내용이 손상됨. 파일을 삭제한 뒤 다시 로그인하면 새 단말로 등록됩니다";

// The key in the file; none when nothing is at the path.
Result<std::optional<Key>> read_key(const fs::path& path) {
  for (int attempt = 1;; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<Key>();
      return key_error(path, reason_of(errno));
    }
    if (!S_ISREG(st.st_mode)) return key_error(path, "일반 파일이 아님");
    if (st.st_uid != ::geteuid()) return key_error(path, "다른 사용자의 파일");
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0) {
      return key_error(path, "권한을 사용자 전용으로 바꾸지 못함");
    }
    // Opened without following a link, so that a link put in its place meanwhile is
    // not read either.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return key_error(path, errno == ELOOP ? "일반 파일이 아님" : reason_of(errno));
    std::string doc;
    std::array<char, 256> buf{};
    int read_error = 0;
    while (doc.size() <= kDocSize) {
      auto n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      doc.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (read_error != 0) return key_error(path, reason_of(read_error));
    if (auto key = decode(doc)) return std::optional<Key>(*key);
    // Another process may be writing it right now.
    if (attempt == 3) return key_error(path, kDamaged);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Writes the whole document into a new file (exclusive, 0600) and flushes it to disk.
int write_new(const fs::path& path, std::string_view doc) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  while (!doc.empty()) {
    auto n = ::write(fd, doc.data(), doc.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    doc.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

void exclude_from_backups(const fs::path& path) {
  quor_sys::Options opts;
  opts.program = "/usr/bin/tmutil";
  opts.args = {"addexclusion", path.string()};
  opts.in = quor_sys::Stream::Null;
  opts.out = quor_sys::Stream::Null;
  opts.err = quor_sys::Stream::Null;
  (void)quor_sys::run(opts);
}

Result<Key> create(const fs::path& path) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return key_error(path, reason_of(ec.value()));
    ::chmod(dir.c_str(), 0700);
  }

  Key key;
  if (::getrandom(key.seed.data(), key.seed.size(), 0) != static_cast<ssize_t>(key.seed.size())) {
    return key_error(path, "OS 난수를 사용할 수 없음");
  }
  auto pub = public_of(key.seed);
  if (!pub) return key_error(path, "OS 난수를 사용할 수 없음");
  key.public_key = *pub;
  const auto doc = encode(key);

  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto temp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(std::max<std::int64_t>(0, nanos.count())));
  if (int err = write_new(temp, doc)) {
    ::unlink(temp.c_str());
    return key_error(path, reason_of(err));
  }
  // A hard link never replaces a key that another process put there first.
  bool created = false;
  if (::link(temp.c_str(), path.c_str()) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    int err = write_new(path, doc);
    if (err == 0) {
      created = true;
    } else if (err != EEXIST) {
      ::unlink(temp.c_str());
      return key_error(path, reason_of(err));
    }
  }
  ::unlink(temp.c_str());
  if (created) exclude_from_backups(path);

  auto stored = read_key(path);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return key_error(path, "경로 없음");
  return **stored;
}

bool hex_digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool plain_login_id(std::string_view id) {
  if (!quor_remote::unicode::valid_utf8(id)) return false;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < id.size();) {
    auto step = quor_remote::unicode::next(id, at);
    if (step.cp <= 0x1F || (step.cp >= 0x7F && step.cp <= 0x9F)) return false;
    ++chars;
    at += step.len;
  }
  return chars >= 1 && chars <= 64;
}

}  // namespace

std::optional<std::string> Key::sign_login(std::string_view server_id, std::string_view login_id,
                                           std::string_view nonce) const {
  if (!plain_login_id(login_id) || !hex_digits(server_id, 32) || !hex_digits(nonce, 64)) return std::nullopt;
  auto message = quor_remote::device::login_message(server_id, login_id, nonce);
  auto key = private_key(seed);
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size()) {
    return std::nullopt;
  }
  return hex(sig.data(), sig.size());
}

std::optional<json> Proof::json() const {
  const auto* s = std::get_if<Signed>(&form);
  if (s == nullptr) return std::nullopt;
  return nlohmann::json{{"label", s->label}, {"nonce", s->nonce}, {"public_key", s->public_key}, {"signature", s->signature}};
}

std::optional<std::string> Proof::note() const {
  const auto* u = std::get_if<Unregistered>(&form);
  if (u == nullptr || !u->reason) return std::nullopt;
  return "단말 등록 없이 로그인했습니다. " + *u->reason;
}

fs::path key_path() {
  if (const char* dir = std::getenv("QUOR_CONFIG_DIR")) return fs::path(dir) / "device.key";  // NOLINT
  const char* home = std::getenv("HOME");                                                    // NOLINT
  if (home == nullptr) home = std::getenv("USERPROFILE");                                    // NOLINT
  return fs::path(home != nullptr ? home : ".") / "Library" / "Application Support" / "quor" / "device.key";
}

Result<Key> load_or_create_at(const fs::path& path) {
  auto existing = read_key(path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  return create(path);
}

std::string device_label(std::string_view host, std::string_view client) {
  std::string_view kind = "IDE";
  if (client == "vscode") kind = "VS Code";
  if (client == "eclipse") kind = "Eclipse";
  if (client == "intellij") kind = "IntelliJ";
  if (client == "터미널" || client == "데스크톱 앱") kind = client;
  const std::string suffix = " \u00b7 " + std::string(kind);
  const auto suffix_chars = quor_remote::unicode::decode(suffix).size();
  auto chars = quor_remote::unicode::decode(host);
  if (chars.size() + suffix_chars > 64) chars.resize(64 - suffix_chars);
  return quor_remote::unicode::encode(chars) + suffix;
}

Result<Proof> proof_at(const client::Api& api, std::string_view login_id, const fs::path& path,
                       std::string_view client) {
  const std::string id(quor_remote::unicode::trim(login_id));
  auto challenger = client::Api::make(api.server(), api.cookie(), std::chrono::seconds(30));
  if (!challenger) return std::unexpected(challenger.error());
  auto resp = challenger->send_json("/api/login/challenge", nlohmann::json::object());
  if (!resp) return std::unexpected(client::connect_error(*challenger, std::move(resp.error())));
  if (resp->status == 401 || resp->status == 404 || resp->status == 405) return Proof{Unregistered{}};
  auto body = std::move(*resp).ok();
  if (!body) return std::unexpected(body.error());
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!body->is_object()) return std::nullopt;
    auto it = body->find(name);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto server_id = text("server_id");
  auto nonce = text("nonce");
  if (!server_id || !nonce) return Proof{Unregistered{}};
  auto key = load_or_create_at(path);
  if (!key) return Proof{Unregistered{key.error().text()}};
  auto signature = key->sign_login(*server_id, id, *nonce);
  if (!signature) return quor_remote::fail("단말 등록에 쓸 값(서버 식별값, 아이디)의 형식이 올바르지 않습니다");
  return Proof{Signed{.public_key = hex(key->public_key.data(), key->public_key.size()),
                      .nonce = *nonce,
                      .signature = *signature,
                      .label = device_label(os::hostname(), client)}};
}

Result<Proof> proof(const client::Api& api, std::string_view login_id, std::string_view client) {
  return proof_at(api, login_id, key_path(), client);
}

bool wants_relogin(const client::Resp& me) {
  if (me.status != 200 || !me.body().is_object()) return false;
  auto it = me.body().find("device");
  if (it == me.body().end() || !it->is_null()) return false;
  return load_or_create_at(key_path()).has_value();
}

}  // namespace quor_runner::device
