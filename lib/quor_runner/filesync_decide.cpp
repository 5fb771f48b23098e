// The user's answers to what a run leaves open: deletions to confirm or decline, and
// conflicts to settle with the local version or the server's.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_detail.hpp"

namespace quor_runner::filesync {
namespace {

using nlohmann::json;

constexpr std::string_view kNoConflict = "충돌 기록이 없습니다";

// The file's text, or the empty text when it cannot be shown.
std::string shown(const fs::path& folder, const std::string& path) {
  if (path.empty() || !safe_rel_path(path)) return {};
  auto text = detail::read_text(folder, path);
  return text ? std::move(*text) : std::string();
}

Result<std::string> read_named(const fs::path& folder, const std::string& path) {
  auto text = detail::read_text(folder, path);
  if (!text) return std::unexpected(std::move(text.error()).with(path + " 을 읽지 못했습니다"));
  return text;
}

}  // namespace

bool detail::item_gone(const client::Api& api, std::int64_t ns, std::int64_t id) {
  auto answer = request(api, "GET", detail::knowledge_path(ns, id), nullptr);
  return answer && answer->first == 404;
}

Result<void> decide_delete(const fs::path& folder, const std::vector<std::string>& paths, bool yes) {
  detail::FolderLock lock(folder);
  State state = load_state(folder);
  for (const auto& p : paths) {
    auto b = state.files.find(p);
    if (b == state.files.end()) continue;
    if (yes) {
      state.deletes.insert(p);
    } else {
      // No revision and no text match these, so the next run fetches the item and
      // brings the server's file back.
      state.deletes.erase(p);
      b->second.sha.clear();
      b->second.rev = -1;
    }
  }
  return save_state(folder, state);
}

Result<json> conflict_texts(const fs::path& folder, std::string_view path) {
  State state = load_state(folder);
  auto c = state.conflicts.find(std::string(path));
  if (c == state.conflicts.end()) return fail(std::string(kNoConflict));
  return json{{"path", c->first},
              {"why", c->second.why},
              {"rev", c->second.rev},
              {"mine", shown(folder, c->first)},
              {"server", shown(folder, c->second.copy)}};
}

Result<void> resolve(const client::Api& api, const fs::path& folder, std::int64_t ns, std::string_view path_in,
                     bool keep_mine) {
  detail::FolderLock lock(folder);
  const std::string path(path_in);
  State state = load_state(folder);
  auto found = state.conflicts.find(path);
  if (found == state.conflicts.end()) return fail(std::string(kNoConflict));
  const rf::Conflict c = found->second;

  if (c.why == rf::kServerDeleted) {
    if (!keep_mine) {
      auto here = detail::present(folder, path);
      if (!here) return std::unexpected(here.error());
      if (*here)
        if (auto r = remove_local(folder, path); !r) return r;
    }
    state.files.erase(path);
    state.conflicts.erase(path);
    return save_state(folder, state);
  }

  if (!keep_mine) {
    auto text = read_named(folder, c.copy);
    if (!text) return std::unexpected(text.error());
    if (auto w = write_file(folder, path, *text); !w) return w;
    state.files[path] = rf::Base{c.id, c.part, c.rev, text_sha(c.part, *text)};
  } else {
    auto text = read_named(folder, path);
    if (!text) return std::unexpected(text.error());
    std::optional<Item> item;
    if (!c.part.empty() && c.part != rf::kSkillMain) {
      auto got = get_item(api, ns, c.id);
      if (!got) return std::unexpected(got.error());
      item = std::move(*got);
    }
    json body = update_body(c.part, *text, item ? &*item : nullptr);
    body["base_rev"] = c.rev;
    auto put = put_item(api, ns, c.id, body);
    if (!put) {
      // The item is gone from the server since the conflict: the local file is kept as
      // a new one, which the next run uploads, as for a deletion on the server.
      if (!detail::item_gone(api, ns, c.id)) return std::unexpected(put.error());
      state.files.erase(path);
    } else if (std::holds_alternative<Stale>(*put)) {
      return fail("그사이 서버에서 또 바뀌었습니다. 다시 동기화한 뒤 고르십시오");
    } else {
      Summary dropped;
      detail::adopt(folder, state, std::get<Item>(*put), c.id, dropped, path);
    }
  }
  if (!c.copy.empty()) detail::drop(folder, c.copy);
  state.conflicts.erase(path);
  return save_state(folder, state);
}

}  // namespace quor_runner::filesync
