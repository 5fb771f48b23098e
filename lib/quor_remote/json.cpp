#include "quor_remote/json.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace quor_remote {

namespace {
struct TooDeep {};
}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  auto guard = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), guard);
  } catch (const TooDeep&) {
    return fail("JSON이 너무 깊게 중첩되어 있습니다(최대 " + std::to_string(kMaxJsonDepth) + "단계).");
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("JSON을 읽지 못했습니다: ") + e.what());
  }
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::int64_t> json_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace quor_remote
