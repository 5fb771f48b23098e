// The sync's requests to the server's knowledge interface of one project, and the
// readers of its answers.
#include <limits>
#include <nlohmann/json.hpp>

#include "quor_remote/json.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_detail.hpp"

namespace quor_runner::filesync {
namespace {

using nlohmann::json;
using quor_remote::fail;
namespace rf = quor_remote::filesync;

std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& member(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

using detail::knowledge_path;

}  // namespace

namespace detail {

std::string knowledge_path(std::int64_t ns) { return "/api/namespaces/" + std::to_string(ns) + "/knowledge"; }
std::string knowledge_path(std::int64_t ns, std::int64_t id) { return knowledge_path(ns) + "/" + std::to_string(id); }


}  // namespace detail

Result<std::pair<std::uint16_t, json>> request(const client::Api& api, std::string_view method, std::string_view path,
                                               const json* body) {
  client::RawBody raw;
  if (body) {
    auto text = quor_remote::dump_json(*body);
    if (!text) return std::unexpected(std::move(text.error()));
    raw = client::RawBody{"application/json", std::move(*text)};
  }
  auto resp = api.raw(method, path, raw, "application/json", kMaxAnswerBytes);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 401) return fail("로그인이 끝났습니다. 다시 로그인하십시오");
  auto parsed = quor_remote::parse_json(resp->body);
  return std::pair<std::uint16_t, json>{resp->status, parsed ? std::move(*parsed) : json()};
}

std::optional<std::string> server_error(std::uint16_t status, const json& answer) {
  if (status >= 200 && status <= 299) return std::nullopt;
  auto text = text_of(answer, "error");
  if (!text.empty()) return text;
  return "서버가 오류로 답했습니다(응답 코드 " + std::to_string(status) + ")";
}

std::optional<ItemFile> file_from_json(const json& value) {
  const json& path = member(value, "path");
  if (!path.is_string()) return std::nullopt;
  return ItemFile{path.get<std::string>(), text_of(value, "text")};
}

Item item_from_json(const json& value) {
  Item item{text_of(value, "kind"), text_of(value, "name"), text_of(value, "folder"), text_of(value, "description"),
            text_of(value, "body"), {}, 0};
  if (const json& files = member(value, "files"); files.is_array())
    for (const auto& f : files)
      if (auto file = file_from_json(f)) item.files.push_back(std::move(*file));
  if (auto rev = quor_remote::json_i64(member(value, "rev")))
    item.rev = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*rev)));
  return item;
}

Result<Item> get_item(const client::Api& api, std::int64_t ns, std::int64_t id) {
  auto answer = request(api, "GET", knowledge_path(ns, id), nullptr);
  if (!answer) return std::unexpected(answer.error());
  if (auto err = server_error(answer->first, answer->second)) return fail(*err);
  return item_from_json(member(answer->second, "item"));
}

Result<std::variant<Item, Stale>> put_item(const client::Api& api, std::int64_t ns, std::int64_t id, const json& body) {
  auto answer = request(api, "PUT", knowledge_path(ns, id), &body);
  if (!answer) return std::unexpected(answer.error());
  const auto& [status, value] = *answer;
  if (status == 409) {
    const json& detail = member(value, "detail");
    if (auto current = quor_remote::json_i64(member(detail, "current_rev")))
      return Stale{static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*current)))};
  }
  if (auto err = server_error(status, value)) return fail(*err);
  return item_from_json(member(value, "item"));
}

json update_body(std::string_view part, std::string_view text, const Item* item) {
  json body = json::object();
  if (part.empty()) {
    body["body"] = std::string(text);
  } else if (part == rf::kSkillMain) {
    auto skill = rf::parse_skill(text);
    body["body"] = skill.body;
    if (skill.name) body["name"] = *skill.name;
    if (skill.description) body["description"] = *skill.description;
  } else {
    json files = json::array();
    if (item)
      for (const auto& f : item->files)
        if (f.path != part) files.push_back(json{{"path", f.path}, {"text", f.text}});
    files.push_back(json{{"path", std::string(part)}, {"text", std::string(text)}});
    body["files"] = std::move(files);
  }
  return body;
}

}  // namespace quor_runner::filesync
