// The device key file and the login proof, against the loopback server.
#include "quor_runner/device.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "quor_remote/device.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::device {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Canned;
using test::TestServer;

using quor_sys::testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex_of(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string h;
  for (auto b : bytes) {
    h += kDigits[b >> 4];
    h += kDigits[b & 15];
  }
  return h;
}

// Checks the signature with OpenSSL's own verifier.
bool verifies(const std::string& public_hex, const std::string& message, const std::string& signature_hex) {
  auto pub = unhex(public_hex);
  auto sig = unhex(signature_hex);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

client::Api api_for(const TestServer& server) {
  return *client::Api::make(server.url(), std::nullopt, std::chrono::seconds(30));
}

const std::string kServerId = "0123456789abcdef0123456789abcdef";
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(DeviceKey, FirstProofMakesThePrivateFileLaterProofsReuseIt) {
  TempDir dir;
  TestServer server;
  auto path = dir.path / "new" / "device.key";
  auto first = proof_at(api_for(server), "  kim  ", path, "데스크톱 앱");
  ASSERT_TRUE(first) << first.error().text();
  const auto* s = std::get_if<Signed>(&first->form);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(s->nonce, kNonce);
  EXPECT_EQ(s->public_key.size(), 64u);
  EXPECT_TRUE(verifies(s->public_key, quor_remote::device::login_message(kServerId, "kim", kNonce), s->signature));
  EXPECT_EQ(server.last().path, "/api/login/challenge");
  EXPECT_EQ(server.last().body, "{}");

  // The file is the 83-byte PKCS#8 v2 document: version 1, the Ed25519 algorithm, the
  // seed as an octet string, then the public key as the [1] bit string.
  auto doc = file_bytes(path);
  ASSERT_EQ(doc.size(), 83u);
  EXPECT_EQ(doc.substr(0, 16), std::string("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16));
  EXPECT_EQ(doc.substr(48, 3), std::string("\x81\x21\x00", 3));
  EXPECT_EQ(std::vector<std::uint8_t>(doc.begin() + 51, doc.end()), unhex(s->public_key));
  EVP_PKEY* from_seed = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                     reinterpret_cast<const unsigned char*>(doc.data() + 16), 32);
  ASSERT_NE(from_seed, nullptr);
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(from_seed, pub.data(), &len), 1);
  EVP_PKEY_free(from_seed);
  EXPECT_EQ(std::vector<std::uint8_t>(pub.begin(), pub.end()), unhex(s->public_key));

  auto again = proof_at(api_for(server), "kim", path, "vscode");
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Signed>(again->form).public_key, s->public_key);
  EXPECT_EQ(again->json(), (json{{"label", std::get<Signed>(again->form).label},
                                 {"nonce", kNonce},
                                 {"public_key", s->public_key},
                                 {"signature", std::get<Signed>(again->form).signature}}));
  EXPECT_EQ(again->note(), std::nullopt);
}

TEST(DeviceKey, FilesThatAreRefusedOrRepaired) {
  TempDir dir;
  auto good = dir.path / "device.key";
  auto made = load_or_create_at(good);
  ASSERT_TRUE(made);

  ::chmod(good.c_str(), 0644);
  auto loose = load_or_create_at(good);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->public_key, made->public_key);
  EXPECT_EQ(mode_of(good), 0600u);

  auto link = dir.path / "link.key";
  fs::create_symlink(good, link);
  auto damaged = dir.path / "damaged.key";
  std::ofstream(damaged, std::ios::binary) << std::string(83, '\x5a');
  ::chmod(damaged.c_str(), 0600);
  auto dir_key = dir.path / "dir.key";
  fs::create_directory(dir_key);
  auto wrong_public = file_bytes(good);
  wrong_public.back() ^= 1;
  auto mismatch = dir.path / "mismatch.key";
  std::ofstream(mismatch, std::ios::binary) << wrong_public;
  auto below_file = good / "device.key";

  const std::pair<fs::path, std::string> cases[] = {
      {link, "일반 파일이 아님"},
      {dir_key, "일반 파일이 아님"},
      {damaged, "파일 내용이 손상됨. 파일을 삭제한 뒤 다시 로그인하면 새 단말로 등록됩니다"},
      {mismatch, "파일 내용이 손상됨. 파일을 삭제한 뒤 다시 로그인하면 새 단말로 등록됩니다"},
      {below_file, "파일 오류"},
  };
  for (const auto& [path, reason] : cases) {
    auto got = load_or_create_at(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), "단말 인증키 파일(" + path.string() + ")을 사용할 수 없습니다: " + reason);
  }
  // Nothing refused was replaced.
  EXPECT_EQ(file_bytes(damaged), std::string(83, '\x5a'));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(DeviceKey, UnusableKeyLetsTheLoginGoAheadWithANote) {
  TempDir dir;
  TestServer server;
  auto blocked = dir.path / "plain-file";
  std::ofstream(blocked) << "x";
  auto path = blocked / "device.key";
  auto got = proof_at(api_for(server), "kim", path, "터미널");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->json(), std::nullopt);
  EXPECT_EQ(got->note(),
            "단말 등록 없이 로그인했습니다. 단말 인증키 파일(" + path.string() + ")을 사용할 수 없습니다: 파일 오류");

  if (::geteuid() != 0) {
    auto locked = dir.path / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0500);
    auto denied = proof_at(api_for(server), "kim", locked / "device.key", "터미널");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->note(), "단말 등록 없이 로그인했습니다. 단말 인증키 파일(" + (locked / "device.key").string() +
                                  ")을 사용할 수 없습니다: 권한 없음");
  }
}

TEST(DeviceProof, ServerWithoutDeviceLoginAndIncompleteChallenges) {
  TempDir dir;
  TestServer server;
  auto path = dir.path / "device.key";
  for (int status : {401, 404, 405}) {
    server.can("/api/login/challenge", {status, R"({"error":"no"})"});
    auto got = proof_at(api_for(server), "kim", path, "vscode");
    ASSERT_TRUE(got) << status;
    EXPECT_TRUE(std::holds_alternative<Unregistered>(got->form));
    EXPECT_EQ(got->note(), std::nullopt);
  }
  server.can("/api/login/challenge", {200, R"({"server_id":"0123456789abcdef0123456789abcdef","nonce":7})"});
  auto partial = proof_at(api_for(server), "kim", path, "vscode");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->note(), std::nullopt);
  EXPECT_FALSE(fs::exists(path)) << "no key is made for a server that cannot take it";

  server.can("/api/login/challenge", {500, R"({"error":"잠시 후 다시"})"});
  auto failed = proof_at(api_for(server), "kim", path, "vscode");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "잠시 후 다시");

  server.can("/api/login/challenge",
             {200, R"({"server_id":"0123456789abcdef0123456789abcde","nonce":")" + kNonce + "\"}"});
  auto malformed = proof_at(api_for(server), "kim", path, "vscode");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "단말 등록에 쓸 값(서버 식별값, 아이디)의 형식이 올바르지 않습니다");

  int port = 0;
  {
    TestServer gone;
    port = gone.port();
  }
  auto unreachable =
      client::Api::make("http://127.0.0.1:" + std::to_string(port), std::nullopt, std::chrono::seconds(5));
  auto lost = proof_at(*unreachable, "kim", path, "vscode");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().context().back(), "서버(http://127.0.0.1:" + std::to_string(port) + ")에 연결하지 못했습니다");
}

TEST(DeviceProof, SignLoginChecksItsInputs) {
  TempDir dir;
  auto key = load_or_create_at(dir.path / "device.key");
  ASSERT_TRUE(key);
  const std::string nonce_g = std::string(63, 'a') + "g";
  struct Case {
    std::string server_id, login_id, nonce;
    bool ok;
  };
  const Case cases[] = {
      {kServerId, "kim", kNonce, true},       {"0123456789ABCDEF0123456789ABCDEF", std::string(64, 'k'), kNonce, true},
      {kServerId, "김철수", kNonce, true},    {kServerId, std::string(65, 'k'), kNonce, false},
      {kServerId, "kim\nlee", kNonce, false}, {kServerId, "kim\u0085", kNonce, false},
      {kServerId, "", kNonce, false},         {kServerId.substr(1), "kim", kNonce, false},
      {kServerId, "kim", nonce_g, false},     {kServerId, "kim", kNonce + "0", false},
  };
  for (const auto& c : cases) {
    auto sig = key->sign_login(c.server_id, c.login_id, c.nonce);
    ASSERT_EQ(sig.has_value(), c.ok) << c.login_id << " " << c.server_id << " " << c.nonce;
    if (sig) {
      EXPECT_EQ(sig->size(), 128u);
      EXPECT_TRUE(verifies(hex_of(key->public_key),
                           quor_remote::device::login_message(c.server_id, c.login_id, c.nonce), *sig));
    }
  }
  TestServer server;
  auto blank = proof_at(api_for(server), "   ", dir.path / "device.key", "vscode");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "단말 등록에 쓸 값(서버 식별값, 아이디)의 형식이 올바르지 않습니다");
}

TEST(DeviceProof, Labels) {
  const std::pair<std::string, std::string> cases[] = {
      {"데스크톱 앱", "my-mac · 데스크톱 앱"},
      {"터미널", "my-mac · 터미널"},
      {"vscode", "my-mac · VS Code"},
      {"eclipse", "my-mac · Eclipse"},
      {"intellij", "my-mac · IntelliJ"},
      {"emacs", "my-mac · IDE"},
      {"VSCode", "my-mac · IDE"},
  };
  for (const auto& [client, want] : cases) EXPECT_EQ(device_label("my-mac", client), want) << client;
  auto cut = device_label(std::string(100, 'h'), "데스크톱 앱");
  EXPECT_EQ(cut, std::string(55, 'h') + " · 데스크톱 앱");
  std::string hangul;
  for (int i = 0; i < 70; ++i) hangul += "가";
  auto label = quor_remote::unicode::decode(device_label(hangul, "vscode"));
  EXPECT_EQ(label.size(), 64u);
  EXPECT_EQ(quor_remote::unicode::encode(label.substr(54)), " · VS Code");
}

TEST(DeviceProof, WantsReloginOnlyForAnUnboundLogin) {
  TempDir dir;
  const char* old = std::getenv("QUOR_CONFIG_DIR");  // NOLINT(concurrency-mt-unsafe)
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("QUOR_CONFIG_DIR", (dir.path / "cfg").c_str(), 1);
  EXPECT_EQ(key_path(), dir.path / "cfg" / "device.key");
  EXPECT_TRUE(wants_relogin(client::Resp(200, json{{"user", "kim"}, {"device", nullptr}})));
  EXPECT_TRUE(fs::exists(dir.path / "cfg" / "device.key"));
  EXPECT_FALSE(wants_relogin(client::Resp(200, json{{"user", "kim"}})));
  EXPECT_FALSE(wants_relogin(client::Resp(200, json{{"device", {{"id", 1}}}})));
  EXPECT_FALSE(wants_relogin(client::Resp(401, json{{"device", nullptr}})));
  EXPECT_FALSE(wants_relogin(client::Resp(201, json{{"device", nullptr}})));
  if (saved) {
    ::setenv("QUOR_CONFIG_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("QUOR_CONFIG_DIR");
  }
}

}  // namespace
}  // namespace quor_runner::device
