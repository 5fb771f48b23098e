#include "quor_remote/device.hpp"

namespace quor_remote::device {

std::string login_message(std::string_view server_id, std::string_view login_id, std::string_view nonce) {
  std::string out = "quor-device-login\n";
  out += server_id;
  out += '\n';
  out += login_id;
  out += '\n';
  out += nonce;
  return out;
}

}  // namespace quor_remote::device
