#pragma once
// The "browser" tool call: one action on the computer's automation browser under the
// folder's permission mode, the call's approval and its allowed hosts.
#include <string>
#include <vector>

#include "quor_remote/mode.hpp"
#include "quor_remote/reply.hpp"
#include "quor_remote/wire_read.hpp"

namespace quor_runner::browser {

// A "browser" reply with the action's outcome, or an "err" reply.
quor_remote::Reply handle(quor_remote::Mode mode, const quor_remote::wire::RawJson& action, bool approved,
                          const std::vector<std::string>& allow);

}  // namespace quor_runner::browser
