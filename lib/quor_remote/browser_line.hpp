#pragma once
// The activity line of a browser action, built from its raw JSON value, so that a
// job can be described even when its action will not read.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quor_remote {

// E.g. "브라우저 열기 https://a.example"; "브라우저" when "action" names no known
// kind. Not cleaned for display: the tool-call line that embeds it is.
std::string browser_line(const nlohmann::json& action);

}  // namespace quor_remote
