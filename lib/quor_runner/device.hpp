#pragma once
// The device key that proves at every login that this computer is the same device as
// before: an Ed25519 key made here on first use and kept in a private file, and the
// proof built from the server's challenge.
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quor_remote/error.hpp"
#include "quor_runner/client.hpp"

namespace quor_runner::device {

// An Ed25519 key pair: the private seed and its public key.
struct Key {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};

  // The signature of the login message as 128 lowercase hexadecimal digits; none when
  // the login id is not 1 to 64 characters without controls, or the server id is not
  // 32 hexadecimal digits, or the nonce not 64.
  std::optional<std::string> sign_login(std::string_view server_id, std::string_view login_id,
                                        std::string_view nonce) const;
};

struct Signed {
  std::string public_key;  // 64 lowercase hexadecimal digits
  std::string nonce;
  std::string signature;  // 128 lowercase hexadecimal digits
  std::string label;
};

// The login goes ahead without a proof; the reason says why the key was unusable.
struct Unregistered {
  std::optional<std::string> reason;
};

struct Proof {
  std::variant<Signed, Unregistered> form;

  // {"label", "nonce", "public_key", "signature"} of a signed proof.
  std::optional<nlohmann::json> json() const;
  // "단말 등록 없이 로그인했습니다. {reason}" when the key was unusable.
  std::optional<std::string> note() const;
};

// QUOR_CONFIG_DIR/device.key when that is set, else
// HOME/Library/Application Support/quor/device.key.
std::filesystem::path key_path();

// The key in the file, made and stored first when there is none. A file that is a
// link, another user's or damaged is refused, never replaced.
quor_remote::Result<Key> load_or_create_at(const std::filesystem::path& path);

// The host name followed by " · " and the client's kind, at most 64 characters.
std::string device_label(std::string_view host, std::string_view client);

// Asks the server for a challenge and signs it with the key at `path`.
quor_remote::Result<Proof> proof_at(const client::Api& api, std::string_view login_id,
                                    const std::filesystem::path& path, std::string_view client);
quor_remote::Result<Proof> proof(const client::Api& api, std::string_view login_id, std::string_view client);

// Whether the answer to GET /api/me shows a login not bound to a device while this
// computer has (or can make) its key.
bool wants_relogin(const client::Resp& me);

}  // namespace quor_runner::device
