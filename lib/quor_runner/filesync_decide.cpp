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

// Keeping a further file of a skill the server no longer has: the skill is made again
// from its main file here, which has to be there for that, and which the next run then
// uploads as new rather than take for the deleted skill's.
Result<void> remake_skill_of(const fs::path& folder, State& state, const std::string& path, const rf::Conflict& c) {
  if (c.part.empty() || c.part == rf::kSkillMain || !path.ends_with("/" + c.part)) return {};
  const std::string main = path.substr(0, path.size() - c.part.size()) + std::string(rf::kSkillMain);
  auto here = detail::present(folder, main);
  if (!here) return std::unexpected(here.error());
  if (!*here) return fail(main + " 이 없어 스킬을 다시 만들 수 없습니다. " + main + " 을 만든 뒤 다시 고르십시오");
  if (auto m = state.files.find(main); m != state.files.end() && m->second.id == c.id) state.files.erase(m);
  return {};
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
  std::string copy_sha = c.copy_sha;

  // What a choice sets aside is named by the report of the run that follows it.
  Summary told;
  if (c.why == rf::kServerDeleted) {
    if (keep_mine) {
      if (auto remade = remake_skill_of(folder, state, path, c); !remade) return remade;
    } else {
      auto here = detail::present(folder, path);
      if (!here) return std::unexpected(here.error());
      auto b = state.files.find(path);
      if (*here)
        if (auto r = detail::set_aside(folder, path, c.part, b == state.files.end() ? "" : b->second.sha, told); !r)
          return r;
    }
    state.files.erase(path);
    state.conflicts.erase(path);
    return save_state(folder, state);
  }

  if (!keep_mine) {
    auto text = read_named(folder, c.copy);
    std::int32_t rev = c.rev;
    if (!text && !c.copy.empty() && !detail::present(folder, c.copy).value_or(true)) {
      // The copy is gone (moved away with its folder, or deleted): the server's version
      // is fetched again.
      auto item = get_item(api, ns, c.id);
      if (!item) return std::unexpected(item.error());
      std::optional<std::string> fetched;
      for (auto& f : item_files(*item))
        if (f.part == c.part) fetched = std::move(f.text);
      if (!fetched) return fail("서버에 그 파일이 없습니다");
      text = std::move(*fetched);
      rev = item->rev;
    }
    if (!text) return std::unexpected(text.error());
    // The text it replaces goes where removed files go, as a removal's does, and the
    // next run names it: the choice was made on what the user saw, and a save since
    // must not vanish with it. One made while the server's text takes its place stays,
    // and so does the conflict.
    std::string kept;
    auto written = detail::write_judged(
        folder, path, *text,
        [&](const std::string* now, bool) {
          if (!now) return detail::Take::kWrite;
          return *now == *text ? detail::Take::kLeave : detail::Take::kSetAside;
        },
        kept);
    if (!written) return std::unexpected(written.error());
    if (*written == detail::Held::kChanged) return fail(path + " 이 그사이 다시 저장되었습니다. 다시 고르십시오");
    state.files[path] = rf::Base{c.id, c.part, rev, text_sha(c.part, *text)};
    // The copy goes while it holds what was taken from it.
    copy_sha = sha(*text);
  } else {
    // Read first, as the file may go at any moment; only a failed read asks why.
    auto text = read_named(folder, path);
    if (!text && !detail::present(folder, path).value_or(true))
      return fail(path + " 이 폴더에 없습니다. 옮겼거나 지웠다면 제자리로 되돌린 뒤 다시 고르거나, 서버 것을 고르십시오");
    if (!text) return std::unexpected(text.error());
    // The item may be gone from the server since the conflict: then the local file is
    // kept as a new one, which the next run uploads, as for a deletion on the server.
    bool gone = false;
    std::optional<Item> item;
    if (!c.part.empty() && c.part != rf::kSkillMain) {
      auto got = get_item(api, ns, c.id);
      if (got) {
        item = std::move(*got);
      } else if (!(gone = detail::item_gone(api, ns, c.id))) {
        return std::unexpected(got.error());
      }
    }
    if (!gone) {
      json body = update_body(c.part, *text, item ? &*item : nullptr);
      body["base_rev"] = c.rev;
      auto put = put_item(api, ns, c.id, body);
      if (!put) {
        if (!(gone = detail::item_gone(api, ns, c.id))) return std::unexpected(put.error());
      } else if (std::holds_alternative<Stale>(*put)) {
        return fail("그사이 서버에서 또 바뀌었습니다. 다시 동기화한 뒤 고르십시오");
      } else {
        const detail::Sent sent{path, *text};
        detail::adopt(folder, state, std::get<Item>(*put), c.id, nullptr, &sent);
      }
    }
    if (gone) {
      if (auto remade = remake_skill_of(folder, state, path, c); !remade) return remade;
      state.files.erase(path);
    }
  }
  // A copy that cannot be taken away stays where it is.
  if (!c.copy.empty()) (void)detail::retire_copy(folder, c.copy, copy_sha, told);
  state.conflicts.erase(path);
  return save_state(folder, state);
}

}  // namespace quor_runner::filesync
