#include "quor_remote/browser_line.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "quor_remote/json.hpp"

namespace quor_remote {

namespace {

// A text field goes in only when it is a string; anything else leaves a gap, so a
// malformed action still gets a line.
std::string text_field(const nlohmann::json& action, std::string_view key) {
  auto it = action.find(key);
  if (it == action.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A coordinate goes in as sent, whatever its kind.
std::string raw_field(const nlohmann::json& action, std::string_view key) {
  auto it = action.find(key);
  if (it == action.end()) return {};
  return dump_json(*it).value_or("");
}

}  // namespace

std::string browser_line(const nlohmann::json& action) {
  const std::string plain = "브라우저";
  if (!action.is_object()) return plain;
  auto tag = action.find("action");
  if (tag == action.end() || !tag->is_string()) return plain;
  const auto& kind = tag->get_ref<const std::string&>();
  if (kind == "open") return "브라우저 열기 " + text_field(action, "url");
  if (kind == "snapshot") return "브라우저 화면 보기";
  if (kind == "click") return "브라우저 누르기 " + text_field(action, "ref");
  if (kind == "click_xy") {
    return "브라우저 누르기 화면 위치(" + raw_field(action, "x") + "%, " + raw_field(action, "y") + "%)";
  }
  if (kind == "type") return "브라우저 입력 " + text_field(action, "ref");
  if (kind == "select") return "브라우저 선택 " + text_field(action, "ref") + " = " + text_field(action, "value");
  if (kind == "key") return "브라우저 키 " + text_field(action, "key");
  if (kind == "back") return "브라우저 뒤로";
  if (kind == "screenshot") return "브라우저 화면 캡처";
  if (kind == "text") return "브라우저 글 읽기";
  if (kind == "close") return "브라우저 닫기";
  return plain;
}

}  // namespace quor_remote
