#pragma once
// The text a device key signs at login.
#include <string>
#include <string_view>

namespace quor_remote::device {

// "quor-device-login", the server id, the login id and the nonce, joined by line
// feeds, with no line feed at the end.
std::string login_message(std::string_view server_id, std::string_view login_id, std::string_view nonce);

}  // namespace quor_remote::device
