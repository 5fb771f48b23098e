// The sync's requests to the server's knowledge interface of one project, and the
// readers of its answers.
#include <limits.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "quor_remote/json.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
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

namespace {

// At most this many bytes of a text the server gave go into a message.
constexpr std::size_t kShownBytes = 80;

// The text cut to kShownBytes at a character's end, marked where it was cut.
std::string shown(std::string_view text) {
  if (text.size() <= kShownBytes) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    auto step = quor_remote::unicode::next(text, end);
    if (end + step.len > kShownBytes) break;
    end += step.len;
  }
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace

namespace detail {

std::string knowledge_path(std::int64_t ns) { return "/api/namespaces/" + std::to_string(ns) + "/knowledge"; }
std::string knowledge_path(std::int64_t ns, std::int64_t id) { return knowledge_path(ns) + "/" + std::to_string(id); }


}  // namespace detail

Result<client::RawResp> detail::send(const client::Api& api, std::string_view method, std::string_view path,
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
  return resp;
}

Result<std::pair<std::uint16_t, json>> request(const client::Api& api, std::string_view method, std::string_view path,
                                               const json* body) {
  auto resp = detail::send(api, method, path, body);
  if (!resp) return std::unexpected(resp.error());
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

Result<Item> read_item(const json& value, Record record) {
  const auto wrong = [](const std::string& why) { return fail("서버의 답이 지식 항목이 아닙니다: " + why); };
  if (!value.is_object()) return wrong(value.is_null() ? "항목이 없습니다" : "항목이 객체가 아닙니다");
  const json& kind = member(value, "kind");
  if (kind != "instruction" && kind != "skill") return wrong("kind 가 instruction 도 skill 도 아닙니다");
  // Only a whole item carries its texts; every record names where its files go.
  for (const char* key : {"name", "folder", "description", "body"}) {
    if (record == Record::kEntry && (key == std::string_view("description") || key == std::string_view("body")))
      continue;
    if (!member(value, key).is_string()) return wrong(std::string(key) + " 이 글이 아닙니다");
  }
  // An empty name would put the item's file in the place of its folder.
  if (member(value, "name").get_ref<const std::string&>().empty()) return wrong("name 이 비어 있습니다");
  const json& rev = member(value, "rev");
  if (auto n = quor_remote::json_i64(rev); !n || *n < 0 || *n > std::numeric_limits<std::int32_t>::max())
    return wrong(rev.is_null() ? std::string("rev 가 없습니다") : "rev " + shown(rev.dump()) + " 는 판 번호가 아닙니다");
  if (kind == "skill" || record != Record::kEntry) {
    // A skill's further files all come in every record: one left out would read as
    // deleted on the server.
    const json& files = member(value, "files");
    if (!files.is_array()) return wrong("files 가 목록이 아닙니다");
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto nth = "files 의 " + std::to_string(i + 1) + " 번째 파일에 ";
      if (!member(files[i], "path").is_string()) return wrong(nth + "path 가 없습니다");
      if (record != Record::kEntry && !member(files[i], "text").is_string()) return wrong(nth + "text 가 없습니다");
    }
  }
  if (record == Record::kCreated)
    if (auto id = quor_remote::json_i64(member(value, "id")); !id || *id <= 0) return wrong("id 가 없습니다");
  return item_from_json(value);
}

Result<json> detail::item_value(const client::Api& api, std::int64_t ns, std::int64_t id) {
  auto answer = request(api, "GET", knowledge_path(ns, id), nullptr);
  if (!answer) return std::unexpected(answer.error());
  if (auto err = server_error(answer->first, answer->second)) return fail(*err);
  return member(answer->second, "item");
}

Result<Item> get_item(const client::Api& api, std::int64_t ns, std::int64_t id) {
  auto value = detail::item_value(api, ns, id);
  if (!value) return std::unexpected(value.error());
  return read_item(*value, Record::kItem);
}


Result<std::vector<json>> detail::read_listing(std::string_view body, std::string_view type) {
  const auto wrong = [](const std::string& why) {
    return fail("서버의 답이 지식 목록이 아니라 아무것도 바꾸지 않았습니다: " + why);
  };
  if (body.empty()) return wrong("빈 답입니다");
  auto doc = quor_remote::parse_json(body);
  if (!doc)
    return wrong("JSON 이 아닙니다" + (type.empty() ? std::string() : " (" + shown(type) + ")") + ": " +
                 quor_remote::visible(shown(body)));
  if (!doc->is_object()) return wrong("객체가 아닙니다");
  std::vector<json> out;
  for (const char* list : {"instructions", "skills"}) {
    auto it = doc->find(list);
    if (it == doc->end() || !it->is_array()) return wrong(std::string(list) + " 이 목록이 아닙니다");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& e = (*it)[i];
      auto id = e.is_object() && e.contains("id") ? quor_remote::json_i64(e["id"]) : std::nullopt;
      if (!id || *id <= 0)
        return wrong(std::string(list) + " 의 " + std::to_string(i + 1) + " 번째 항목에 쓸 수 있는 id 가 없습니다");
      out.push_back(e);
    }
  }
  return out;
}

std::optional<std::string> detail::unheld(const json& value, const Item& item, const std::filesystem::path& folder) {
  // A revision outside the range of revisions would be read by its low bits, as some
  // other revision: a change could pass for none, or a conflict for settled.
  if (const json& rev = member(value, "rev"); !rev.is_null()) {
    auto n = quor_remote::json_i64(rev);
    if (!n || *n < 0 || *n > std::numeric_limits<std::int32_t>::max())
      return "판 번호 " + shown(rev.dump()) + " 는 쓸 수 없는 판 번호입니다";
  }
  // Empty pieces of a path are dropped where items are placed, so an absolute name
  // would pass for a name inside the folder.
  if (item.name.starts_with('/')) return "이름이 / 로 시작합니다";
  for (const auto& f : item.files)
    if (f.path.starts_with('/')) return "파일 " + shown(f.path) + " 이 / 로 시작합니다";
  std::set<std::string> paths;
  for (const auto& f : item_files(item)) {
    const auto full = folder.native().size() + 1 + f.path.size();
    bool long_part = false;
    for (const auto& piece : quor_remote::split_at(f.path, '/')) long_part = long_part || piece.size() > NAME_MAX;
    if (full >= PATH_MAX || long_part)
      return "경로가 너무 깁니다 (" + std::to_string(f.path.size()) + " 바이트): " + shown(f.path);
    // A further file at the place of the main file, or two further files at one place:
    // one would be written over the other.
    if (!paths.insert(f.path).second) return shown(f.path) + " 에 파일이 둘입니다";
  }
  return std::nullopt;
}

std::string detail::refused(std::int64_t id, const Item& item, std::string_view why) {
  return "서버 항목 " + std::to_string(id) + " (" + shown(item.name) + ") 은 이 폴더에 둘 수 없어 받지 않았습니다: " +
         std::string(why);
}

std::string detail::unread(std::int64_t id, const Item& item, const quor_remote::Error& why) {
  return "서버 항목 " + std::to_string(id) + (item.name.empty() ? std::string() : " (" + shown(item.name) + ")") +
         " 의 답을 읽을 수 없어 아무것도 바꾸지 않았습니다: " + why.message();
}

Result<std::variant<Item, Stale>> put_item(const client::Api& api, std::int64_t ns, std::int64_t id, const json& body) {
  auto answer = request(api, "PUT", knowledge_path(ns, id), &body);
  if (!answer) return std::unexpected(answer.error());
  const auto& [status, value] = *answer;
  if (status == 409) {
    // A revision out of range would be read as another one.
    const json& conflict = member(value, "detail");
    if (auto current = quor_remote::json_i64(member(conflict, "current_rev"));
        current && *current >= 0 && *current <= std::numeric_limits<std::int32_t>::max())
      return Stale{static_cast<std::int32_t>(*current)};
  }
  if (auto err = server_error(status, value)) return fail(*err);
  // Whatever answered in the server's place took nothing: the write is not done.
  return read_item(member(value, "item"), Record::kItem);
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
