#pragma once
// The "fetch" tool call: one web page under the call's host rules and the proxy of the
// environment, with secrets masked in the page content.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/reply.hpp"

namespace quor_runner::fetch {

// A "fetched" reply, or an "err" reply with the code "other".
quor_remote::Reply handle(std::string_view url, std::string_view format, std::uint64_t timeout_s,
                          std::vector<std::string> hosts, std::vector<std::string> extra);

}  // namespace quor_runner::fetch
