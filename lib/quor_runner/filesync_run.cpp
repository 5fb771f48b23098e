// One two-way sync run: gather the last agreed state, the folder and the server's
// items, plan, carry every step out, record what happened and save the state.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quor_remote/json.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_detail.hpp"

namespace quor_runner::filesync {
namespace {

using nlohmann::json;
using rf::Action;
using rf::Base;
using detail::knowledge_path;

constexpr std::string_view kArrow = " → ";
constexpr std::string_view kChangedMeanwhile = "그사이 서버에서 바뀌어 지우지 않았습니다";

std::string unusable(std::string_view path) { return std::string(path) + " 은 쓸 수 없는 경로입니다"; }


std::int64_t id_of(const json& element) {
  if (!element.is_object()) return 0;
  auto it = element.find("id");
  return it == element.end() ? 0 : quor_remote::json_i64(*it).value_or(0);
}

std::int32_t rev_for(const std::map<std::int64_t, std::int32_t>& revs, std::int64_t id, std::int32_t fallback) {
  auto it = revs.find(id);
  return it == revs.end() ? fallback : it->second;
}

Result<std::pair<std::uint16_t, json>> judged(const client::Api& api, std::string_view method, const std::string& path,
                                              const json* body) {
  auto answer = request(api, method, path, body);
  if (!answer) return answer;
  if (auto err = server_error(answer->first, answer->second)) return fail(*err);
  return answer;
}

const json& item_member(const json& answer) {
  static const json null;
  if (!answer.is_object()) return null;
  auto it = answer.find("item");
  return it == answer.end() ? null : *it;
}

// The text of one part of an item, empty when the item has no such file.
std::string part_text(const Item& item, std::string_view part) {
  for (auto& f : item_files(item))
    if (f.part == part) return f.text;
  return {};
}

void after_accepted(RunContext& c, const Item& item, std::int64_t id, const detail::Sent* sent) {
  c.revs[id] = item.rev;
  detail::adopt(c.folder, c.state, item, id, &c.summary, sent);
}

// Brings the base of the file that the server's list puts at `path` there: one still
// recorded where the item was before the server moved it (the file is not here, so
// nothing moved it along) moves first, so that what is decided about the file reaches
// its record.
void base_to(RunContext& c, const std::string& path) {
  if (c.state.files.contains(path)) return;
  const rf::Remote* r = nullptr;
  for (const auto& remote : c.remotes)
    if (remote.path == path) r = &remote;
  if (!r) return;
  for (auto it = c.state.files.begin(); it != c.state.files.end(); ++it) {
    if (it->second.id != r->id || it->second.part != r->part) continue;
    auto node = c.state.files.extract(it);
    node.key() = path;
    c.state.files.insert(std::move(node));
    return;
  }
}

// The folder of the skill other than the one at `path` whose name the server knows as
// `name`, if the server's list has one.
std::optional<std::string> skill_named(const RunContext& c, std::string_view name, std::string_view path) {
  for (const auto& r : c.remotes) {
    auto dir = r.part == rf::kSkillMain && r.path != path ? rf::skill_dir_of(r.path) : std::nullopt;
    if (dir && dir->substr(dir->rfind('/') + 1) == name) return std::string(*dir);
  }
  return std::nullopt;
}

// The server's version of a file written beside it as a conflict copy. Whatever is at
// the copy's path is set aside and named; a file saved there meanwhile stays, and the
// copy waits for the next run.
Result<void> write_copy(RunContext& c, const std::string& copy, std::string_view part, std::string_view text) {
  auto written = detail::write_keeping(c.folder, copy, part, text, nullptr, c.summary);
  if (!written) return std::unexpected(written.error());
  if (*written == detail::Held::kChanged) return fail(copy + " 을 쓰지 못했습니다");
  return {};
}

// The file `p` of `part`, whose text `mine` went up, now that the server holds it as
// `t`: the file takes the server's copy only while it still holds what was sent; one
// saved again meanwhile keeps its text, which then differs from what is agreed and goes
// up in the next run. Without a report (`summary` null) nothing is set aside.
void took_up(const fs::path& folder, State& state, const std::string& p, std::string_view part, std::string_view mine,
             std::string_view t, const Base& agreed, Summary* summary) {
  state.files[p] = agreed;
  // The folder keeps what went up, and that is what is agreed: the server holds the same
  // in its own form.
  const auto keep_mine = [&] { state.files[p] = Base{agreed.id, std::string(part), agreed.rev, text_sha(part, mine)}; };
  // A text holding lines that the server's copy leaves out goes where removed files go,
  // named in the report; with none to name it there, it stays as it is.
  const auto unkept = part == rf::kSkillMain ? rf::unkept_lines(mine) : std::vector<std::string>{};
  if (!unkept.empty() && !summary) return keep_mine();
  std::string lines;
  for (const auto& l : unkept) lines += (lines.empty() ? "" : ", ") + l;
  const detail::Naming naming = [&](std::string_view kept) {
    return "서버는 SKILL.md 머리말에 name 과 description 만 두므로 " + lines + " 줄이 빠졌습니다. 바뀌기 전 파일은 " +
           std::string(kept) + " 에 있습니다";
  };
  std::string kept;
  auto written = detail::replace_held(folder, p, mine, t, unkept.empty() ? nullptr : &naming, &kept);
  if (!written) {
    if (summary) summary->errors.push_back(std::move(written.error()).with(p + " 을 쓰지 못했습니다").text());
    keep_mine();
  } else if (*written == detail::Held::kReplaced && !kept.empty()) {
    summary->skipped.push_back(SkipLine{p, naming(kept)});
  }
}

// Whether the server's text of a skill's main file is the rendering of the local one:
// the same body, and the name and description the local front matter gives, where it
// gives them.
bool renders(std::string_view server, std::string_view local) {
  const auto theirs = rf::parse_skill(server), mine = rf::parse_skill(local);
  const auto rendered = rf::render_skill(mine.name.value_or(theirs.name.value_or("")),
                                         mine.description.value_or(theirs.description.value_or("")), mine.body);
  return text_sha(rf::kSkillMain, rendered) == text_sha(rf::kSkillMain, server);
}

Result<void> push(RunContext& c, const Action::Push& s) {
  auto text = read_local(c.folder, s.path);
  if (!text) return std::unexpected(text.error());
  std::optional<Item> item;
  if (!s.part.empty() && s.part != rf::kSkillMain) {
    auto got = get_item(c.api, c.ns, s.id);
    if (!got) return std::unexpected(got.error());
    item = std::move(*got);
  }
  json body = update_body(s.part, *text, item ? &*item : nullptr);
  body["base_rev"] = rev_for(c.revs, s.id, s.rev);
  auto put = put_item(c.api, c.ns, s.id, body);
  if (!put) return std::unexpected(put.error());
  if (auto* done = std::get_if<Item>(&*put)) {
    const detail::Sent sent{s.path, *text};
    after_accepted(c, *done, s.id, &sent);
    c.summary.pushed.push_back(s.path);
    return {};
  }
  // The server moved on meanwhile: its version goes beside the local file.
  auto now = get_item(c.api, c.ns, s.id);
  if (!now) return std::unexpected(now.error());
  const auto theirs = part_text(*now, s.part);
  // Most often the server took this very text before (an answer lost on the way, or a
  // colleague made the same change): there is nothing to choose between.
  if (text_sha(s.part, theirs) == text_sha(s.part, *text)) {
    const detail::Sent sent{s.path, *text};
    after_accepted(c, *now, s.id, &sent);
    return {};
  }
  // The copy holds the text of the revision fetched, whichever the 409 named.
  const auto current = now->rev;
  auto copy = rf::conflict_copy(s.path, current);
  if (auto w = write_copy(c, copy, s.part, theirs); !w) return w;
  c.state.conflicts[s.path] = rf::Conflict{s.id, s.part, current, copy, std::string(rf::kBothChanged), sha(theirs)};
  return {};
}

Result<void> create(RunContext& c, const Action::Create& s) {
  auto text = read_local(c.folder, s.path);
  if (!text) return std::unexpected(text.error());
  auto q = rf::place(s.path, c.skill_dirs);
  if (!q) {
    c.summary.skipped.push_back(SkipLine{s.path, std::string(rf::kNotPlaceableNote)});
    return {};
  }
  if (auto* f = std::get_if<rf::Place::SkillFile>(&q->kind)) {
    const std::string main_path = f->dir + "/" + std::string(rf::kSkillMain);
    auto main = c.state.files.find(main_path);
    if (main == c.state.files.end()) {
      c.summary.skipped.push_back(SkipLine{s.path, "스킬을 먼저 올린 뒤 다음 동기화에서 올립니다"});
      return {};
    }
    auto id = main->second.id;
    auto item = get_item(c.api, c.ns, id);
    if (!item) {
      if (!detail::item_gone(c.api, c.ns, id)) return std::unexpected(item.error());
      // The skill was deleted on the server while files of it here hold work of their
      // own: the new file waits for the person's choice about that work.
      std::string why = "스킬이 서버에서 지워져 올리지 않았습니다";
      for (const auto& [p, k] : c.state.conflicts)
        if (k.id == id) {
          why += ". " + p + " 의 충돌에서 내 것을 고르면 스킬을 다시 만든 뒤 올립니다";
          break;
        }
      c.summary.skipped.push_back(SkipLine{s.path, why});
      return {};
    }
    json body = update_body(f->part, *text, &*item);
    body["base_rev"] = item->rev;
    auto put = put_item(c.api, c.ns, id, body);
    if (!put) return std::unexpected(put.error());
    if (std::holds_alternative<Stale>(*put)) {
      c.summary.skipped.push_back(SkipLine{s.path, "스킬이 그사이 바뀌어 다음 동기화에서 올립니다"});
      return {};
    }
    const auto& done = std::get<Item>(*put);
    c.state.files[s.path] = Base{id, f->part, done.rev, ""};
    const detail::Sent sent{s.path, *text};
    after_accepted(c, done, id, &sent);
    c.summary.created.push_back(s.path);
    return {};
  }

  json body;
  std::string part, name;
  std::optional<SkipLine> renamed;
  const auto* inst = std::get_if<rf::Place::Instruction>(&q->kind);
  if (inst) {
    body = json{{"kind", "instruction"}, {"name", inst->name}, {"body", *text}, {"folder", inst->folder}};
  } else {
    const auto& sk = std::get<rf::Place::Skill>(q->kind);
    auto parsed = rf::parse_skill(*text);
    name = parsed.name.value_or(sk.name);
    // A main file still naming a skill the server has elsewhere (most often a skill
    // folder renamed here, or copied) would be refused for that name, every run: the
    // skill takes the name of the folder it lies in, where it then stays, and its main
    // file is written so.
    if (auto other = name != sk.name ? skill_named(c, name, s.path) : std::nullopt) {
      renamed = SkipLine{s.path, "SKILL.md 의 name " + name + " 은 " + *other + " 의 스킬 이름이라 폴더 이름 " +
                                     sk.name + " 으로 만들었습니다"};
      name = sk.name;
    }
    std::string description = parsed.description.value_or(name + " 작업에 쓰는 지식");
    body = json{{"kind", "skill"}, {"name", name}, {"description", description}, {"body", parsed.body},
                {"folder", sk.folder}};
    part = rf::kSkillMain;
  }
  auto answer = judged(c.api, "POST", knowledge_path(c.ns), &body);
  if (!answer) {
    // Most often a skill folder renamed here whose main file still names the skill it
    // was: the server has a skill of that name.
    if (auto other = inst ? std::nullopt : skill_named(c, name, s.path))
      return std::unexpected(std::move(answer.error())
                                 .with(s.path + " 의 name 이 " + name + " 이라 " + *other +
                                       " 의 스킬과 이름이 같습니다. 폴더 이름을 바꾼 것이면 SKILL.md 의 name 을 새 "
                                       "이름으로 고치거나 폴더 이름을 되돌리십시오"));
    return std::unexpected(answer.error());
  }
  const json& raw = item_member(answer->second);
  // Whatever answered in the server's place made nothing: the next run creates it.
  auto made = read_item(raw, Record::kCreated);
  if (!made) return std::unexpected(made.error());
  Item item = std::move(*made);
  std::int64_t id = id_of(raw);
  c.revs[id] = item.rev;
  c.state.files[s.path] = Base{id, part, item.rev, ""};
  const detail::Sent sent{s.path, *text};
  detail::adopt(c.folder, c.state, item, id, &c.summary, &sent);
  if (inst && rf::inst_path(item.folder, item.name) != s.path) c.state.files.erase(s.path);
  c.summary.created.push_back(s.path);
  if (renamed) c.summary.skipped.push_back(std::move(*renamed));
  return {};
}

Result<void> move_on_server(RunContext& c, const Action::MoveOnServer& s) {
  auto q = rf::place(s.to, c.skill_dirs);
  const auto* inst = q ? std::get_if<rf::Place::Instruction>(&q->kind) : nullptr;
  if (!inst) return {};
  base_to(c, s.from);
  json body{{"name", inst->name}, {"folder", inst->folder}, {"base_rev", s.rev}};
  auto put = put_item(c.api, c.ns, s.id, body);
  if (!put) return std::unexpected(put.error());
  if (std::holds_alternative<Stale>(*put)) {
    c.summary.skipped.push_back(SkipLine{s.from, "그사이 서버에서 바뀌어 다음 동기화에서 다시 봅니다"});
    return {};
  }
  auto rev = std::get<Item>(*put).rev;
  c.revs[s.id] = rev;
  if (auto node = c.state.files.extract(s.from); !node.empty()) {
    Base moved = node.mapped();
    moved.rev = rev;
    c.state.files.insert_or_assign(s.to, moved);
  }
  c.summary.moved.push_back(s.from + std::string(kArrow) + s.to);
  return {};
}

Result<void> conflict(RunContext& c, const Action::Conflict& s) {
  auto text = server_text(c.api, c.ns, c.texts, s.id, s.part);
  if (!text) return std::unexpected(text.error());
  if (s.part == rf::kSkillMain && !c.state.conflicts.contains(s.path)) {
    // An upload of this main file went through, and the run that sent it ended before
    // the folder took the server's form of it: the folder takes it now.
    if (auto mine = read_local(c.folder, s.path); mine && renders(*text, *mine)) {
      took_up(c.folder, c.state, s.path, s.part, *mine, *text, Base{s.id, s.part, s.rev, text_sha(s.part, *text)},
              &c.summary);
      return {};
    }
  }
  // The server came to hold the local text itself: there is nothing to choose between.
  if (auto mine = read_local(c.folder, s.path); mine && text_sha(s.part, *mine) == text_sha(s.part, *text)) {
    if (auto old = c.state.conflicts.find(s.path); old != c.state.conflicts.end()) {
      if (!old->second.copy.empty())
        (void)detail::retire_copy(c.folder, old->second.copy, old->second.copy_sha, c.summary);
      c.state.conflicts.erase(old);
    }
    c.state.files[s.path] = Base{s.id, s.part, s.rev, text_sha(s.part, *text)};
    return {};
  }
  auto copy = rf::conflict_copy(s.path, s.rev);
  // The older copy makes way for the newer one; what the person wrote into it is kept,
  // and one that cannot be taken away stays where it is.
  if (auto old = c.state.conflicts.find(s.path);
      old != c.state.conflicts.end() && !old->second.copy.empty() && old->second.copy != copy)
    (void)detail::retire_copy(c.folder, old->second.copy, old->second.copy_sha, c.summary);
  if (auto w = write_copy(c, copy, s.part, *text); !w) return w;
  if (!c.state.files.contains(s.path)) c.state.files[s.path] = Base{s.id, s.part, 0, ""};
  c.state.conflicts[s.path] = rf::Conflict{s.id, s.part, s.rev, copy, s.why, sha(*text)};
  return {};
}

// Deletes the item on the server: done on any 2xx answer that is empty or JSON, and on
// 404 (gone already). A 2xx body of another sort, such as a page of markup, comes from
// something on the way that deleted nothing.
Result<void> delete_item(const client::Api& api, std::int64_t ns, std::int64_t id) {
  auto answer = detail::send(api, "DELETE", knowledge_path(ns, id), nullptr);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 404) return {};
  auto value = quor_remote::parse_json(answer->body);
  if (auto err = server_error(answer->status, value.value_or(json()))) return fail(*err);
  if (!value && answer->body.find_first_not_of(" \t\r\n") != std::string::npos)
    return fail("서버의 답이 지운 결과가 아니라 지우지 않은 것으로 봅니다: JSON 이 아닙니다");
  return {};
}

Result<void> delete_on_server(RunContext& c, const Action::DeleteOnServer& s) {
  if (s.part.empty() || s.part == rf::kSkillMain) {
    // A deletion cannot be sent on condition of a revision: the item is looked at once
    // more just before, and one changed since this run read the list (by a colleague,
    // after the person confirmed) is not deleted; the next run brings the change in or
    // asks again.
    auto now = get_item(c.api, c.ns, s.id);
    if (!now && !detail::item_gone(c.api, c.ns, s.id)) return std::unexpected(now.error());
    // A revision lower than the list's is no change of a colleague's: the answer is not
    // to be trusted, and the confirmation waits for one that is.
    if (now && now->rev < rev_for(c.revs, s.id, s.rev))
      return fail("서버가 목록의 판 " + std::to_string(rev_for(c.revs, s.id, s.rev)) + " 보다 낮은 판 " +
                  std::to_string(now->rev) + " 을 답했습니다");
    if (now && now->rev != rev_for(c.revs, s.id, s.rev)) {
      c.summary.skipped.push_back(SkipLine{s.path, std::string(kChangedMeanwhile)});
      c.state.deletes.erase(s.path);
      return {};
    }
    if (auto done = delete_item(c.api, c.ns, s.id); !done) return done;
    std::vector<std::pair<std::string, Base>> others;
    for (const auto& [p, b] : c.state.files)
      if (b.id == s.id && p != s.path) others.emplace_back(p, b);
    for (const auto& [p, b] : others)
      if (detail::present(c.folder, p).value_or(false)) (void)detail::set_aside(c.folder, p, b.part, b.sha, c.summary);
    std::erase_if(c.state.files, [&](const auto& e) { return e.second.id == s.id; });
    c.state.deletes.erase(s.path);
    c.summary.deleted.push_back(s.path);
    return {};
  }
  // Gone with its whole item, by an earlier step of this run or by someone else: the
  // deletion asked for has happened.
  const auto gone = [&] {
    c.state.files.erase(s.path);
    c.state.deletes.erase(s.path);
    c.summary.deleted.push_back(s.path);
    return Result<void>{};
  };
  if (!c.state.files.contains(s.path)) return gone();
  auto item = get_item(c.api, c.ns, s.id);
  if (!item) return detail::item_gone(c.api, c.ns, s.id) ? gone() : std::unexpected(item.error());
  json files = json::array();
  for (const auto& f : item->files)
    if (f.path != s.part) files.push_back(json{{"path", f.path}, {"text", f.text}});
  json body{{"files", std::move(files)}, {"base_rev", rev_for(c.revs, s.id, s.rev)}};
  auto put = put_item(c.api, c.ns, s.id, body);
  if (!put) return std::unexpected(put.error());
  if (std::holds_alternative<Stale>(*put)) {
    c.summary.skipped.push_back(SkipLine{s.path, std::string(kChangedMeanwhile)});
    return {};
  }
  c.state.files.erase(s.path);
  after_accepted(c, std::get<Item>(*put), s.id, nullptr);
  return gone();
}

// The server's side of a run: an entry for every file of every item the folder can
// hold, the texts fetched for the items that changed since the last agreement, and the
// paths of the files of items refused, which stay as they were last agreed.
struct ServerView {
  std::vector<rf::Remote> remotes;
  TextStore texts;
  std::set<std::string> held_back;
};

Result<ServerView> server_view(const client::Api& api, std::int64_t ns, const fs::path& folder, const State& state,
                               Summary& summary) {
  auto answer = detail::send(api, "GET", knowledge_path(ns), nullptr);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return fail(*server_error(answer->status, quor_remote::parse_json(answer->body).value_or(json())));
  auto listing = detail::read_listing(answer->body, answer->content_type);
  if (!listing) return std::unexpected(listing.error());

  // An item is known at the lowest revision any of its files was agreed at, and not at
  // all while one of them has none (a declined deletion): a file left behind, out of
  // sight or brought back, makes the item's texts be fetched and compared again.
  std::map<std::int64_t, std::optional<std::int32_t>> known;
  for (const auto& [p, b] : state.files) {
    auto [k, first] = known.try_emplace(b.id, b.rev);
    if (b.rev < 0) {
      k->second.reset();
    } else if (!first && k->second) {
      k->second = std::min(*k->second, b.rev);
    }
  }

  // The items as listed, or fetched where they changed; and those refused, with why.
  struct Got {
    std::int64_t id;
    Item item;
    bool unchanged;
    std::int32_t listed_rev;
  };
  std::vector<Got> got;
  std::map<std::int64_t, std::string> refused;
  std::set<std::int64_t> ids;
  for (const auto& element : *listing) {
    const std::int64_t id = id_of(element);
    if (!ids.insert(id).second) {
      refused.try_emplace(id, detail::refused(id, item_from_json(element), "같은 id 의 항목이 둘입니다"));
      continue;
    }
    auto entry = read_item(element, Record::kEntry);
    if (!entry) {
      refused.emplace(id, detail::unread(id, item_from_json(element), entry.error()));
      continue;
    }
    Item listed = std::move(*entry);
    if (auto why = detail::unheld(element, listed, folder)) {
      refused.emplace(id, detail::refused(id, listed, *why));
      continue;
    }
    auto k = known.find(id);
    const bool unchanged = k != known.end() && k->second == listed.rev;
    Item item = listed;
    if (!unchanged) {
      auto value = detail::item_value(api, ns, id);
      if (!value) return std::unexpected(value.error());
      auto fetched = read_item(*value, Record::kItem);
      if (!fetched) {
        refused.emplace(id, detail::unread(id, listed, fetched.error()));
        continue;
      }
      item = std::move(*fetched);
      if (auto why = detail::unheld(*value, item, folder)) {
        refused.emplace(id, detail::refused(id, item, *why));
        continue;
      }
    }
    got.push_back(Got{id, std::move(item), unchanged, listed.rev});
  }
  // Two items at one path: neither can be told to be the one the folder holds there.
  std::map<std::int64_t, const Item*> item_of;
  for (const auto& g : got) item_of[g.id] = &g.item;
  std::map<std::string, std::int64_t> owner;
  for (const auto& g : got)
    for (const auto& f : item_files(g.item)) {
      auto [at, fresh] = owner.try_emplace(f.path, g.id);
      if (fresh || at->second == g.id) continue;
      for (auto [id, other] : {std::pair{at->second, g.id}, std::pair{g.id, at->second}})
        refused.try_emplace(id, detail::refused(id, *item_of[id], f.path + " 에 서버 항목 " + std::to_string(other) +
                                                                      " 도 있습니다"));
    }

  ServerView view;
  auto& remotes = view.remotes;
  for (auto& g : got) {
    if (refused.contains(g.id)) continue;
    for (auto& f : item_files(g.item)) {
      if (!safe_rel_path(f.path)) {
        // A place the folder cannot hold: the file keeps its last agreed path and
        // counts as unchanged there, so nothing local moves or goes away for it.
        summary.errors.push_back(unusable(f.path));
        for (const auto& [p, b] : state.files)
          if (b.id == g.id && b.part == f.part)
            remotes.push_back(rf::Remote{p, f.part, std::nullopt, g.id, g.unchanged ? g.listed_rev : g.item.rev});
        continue;
      }
      if (g.unchanged) {
        remotes.push_back(rf::Remote{f.path, f.part, std::nullopt, g.id, g.listed_rev});
      } else {
        remotes.push_back(rf::Remote{f.path, f.part, text_sha(f.part, f.text), g.id, g.item.rev});
        view.texts.insert_or_assign({g.id, f.part}, std::move(f.text));
      }
    }
  }
  // A refused item's files stay as last agreed, in step where they are: nothing is
  // pulled, removed, sent or deleted for them until the server describes the item so
  // that a folder can hold it.
  for (const auto& [id, why] : refused) {
    summary.errors.push_back(why);
    for (const auto& [p, b] : state.files)
      if (b.id == id) {
        remotes.push_back(rf::Remote{p, b.part, std::nullopt, id, b.rev});
        view.held_back.insert(p);
      }
  }
  return view;
}

}  // namespace

namespace detail {

void adopt(const fs::path& folder, State& state, const Item& item, std::int64_t id, Summary* summary,
           const Sent* sent) {
  for (const auto& [p, part, t] : item_files(item)) {
    auto h = text_sha(part, t);
    if (!safe_rel_path(p)) {
      // Nothing is written there. The file that stands for it where it was last agreed
      // takes the new revision, and its text when that is what went up.
      if (summary) summary->errors.push_back(unusable(p));
      for (auto& [q, b] : state.files) {
        if (b.id != id || b.part != part) continue;
        auto local = read_text(folder, q);
        if (local && text_sha(part, *local) == h) b = Base{id, part, item.rev, h};
      }
      continue;
    }
    const Base agreed{id, part, item.rev, h};
    auto local = read_text(folder, p);
    // A file takes the new revision only with its text: already the server's, or
    // written now.
    if (local && text_sha(part, *local) == h) {
      state.files[p] = agreed;
      continue;
    }
    if (sent && p == sent->path) {
      // What went up is the server's now.
      if (local && *local == sent->text) {
        took_up(folder, state, p, part, *local, t, agreed, summary);
      } else {
        state.files[p] = agreed;
      }
      continue;
    }
    // Any other file of the item that still holds the agreed text takes the server's
    // copy, unless it is saved meanwhile. One with a change of its own keeps it, one
    // deleted here stays deleted, one out of sight stays unseen, and one the folder does
    // not have yet stays to be pulled: each keeps its last agreement, so that its item
    // is looked at again and none of that is taken for agreed.
    auto b = state.files.find(p);
    if (b == state.files.end() || !local || text_sha(b->second.part, *local) != b->second.sha) continue;
    auto written = replace_held(folder, p, *local, t);
    if (!written) {
      if (summary) summary->errors.push_back(std::move(written.error()).with(p + " 을 쓰지 못했습니다").text());
    } else if (*written == Held::kReplaced) {
      state.files[p] = agreed;
    }
  }
}

}  // namespace detail

void adopt_server_copy(const fs::path& folder, State& state, const Item& item, std::int64_t id, Summary& summary) {
  detail::adopt(folder, state, item, id, &summary, nullptr);
}

Result<std::string> server_text(const client::Api& api, std::int64_t ns, TextStore& texts, std::int64_t id,
                                std::string_view part) {
  auto key = std::pair<std::int64_t, std::string>{id, std::string(part)};
  if (auto it = texts.find(key); it != texts.end()) return it->second;
  auto item = get_item(api, ns, id);
  if (!item) return std::unexpected(item.error());
  for (auto& f : item_files(*item)) texts.insert_or_assign({id, f.part}, std::move(f.text));
  if (auto it = texts.find(key); it != texts.end()) return it->second;
  return fail("서버에 그 파일이 없습니다");
}

Result<void> apply(RunContext& c) {
  auto& st = c.state;
  auto& sum = c.summary;
  return std::visit(
      [&](const auto& s) -> Result<void> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Action::Pull>) {
          auto text = server_text(c.api, c.ns, c.texts, s.id, s.part);
          if (!text) return std::unexpected(text.error());
          auto base = st.files.find(s.path);
          const std::string* agreed = base == st.files.end() ? nullptr : &base->second.sha;
          auto written = detail::write_keeping(c.folder, s.path, s.part, *text, agreed, sum);
          if (!written) return std::unexpected(written.error());
          // Saved since it was judged: the save stays, and the next run sets the server's
          // text beside it.
          if (*written == detail::Held::kChanged) return {};
          st.files[s.path] = Base{s.id, s.part, rev_for(c.revs, s.id, 0), text_sha(s.part, *text)};
          st.deletes.erase(s.path);
          sum.pulled.push_back(s.path);
        } else if constexpr (std::is_same_v<T, Action::SetBase>) {
          st.files[s.path] = Base{s.id, s.part, s.rev, s.sha};
        } else if constexpr (std::is_same_v<T, Action::Push>) {
          return push(c, s);
        } else if constexpr (std::is_same_v<T, Action::Create>) {
          return create(c, s);
        } else if constexpr (std::is_same_v<T, Action::MoveOnServer>) {
          return move_on_server(c, s);
        } else if constexpr (std::is_same_v<T, Action::MoveLocal>) {
          if (!safe_rel_path(s.to)) return fail(unusable(s.to));
          auto dest = guarded_path(c.folder, s.to);
          if (!dest) return std::unexpected(dest.error());
          if (auto m = move_file(c.folder, s.from, *dest); !m) return m;
          if (auto node = st.files.extract(s.from); !node.empty()) st.files.insert_or_assign(s.to, std::move(node.mapped()));
          // An open conflict goes along with its file, so that it can still be settled.
          if (auto node = st.conflicts.extract(s.from); !node.empty() && !st.conflicts.contains(s.to))
            st.conflicts.insert_or_assign(s.to, std::move(node.mapped()));
          sum.moved.push_back(s.from + std::string(kArrow) + s.to);
        } else if constexpr (std::is_same_v<T, Action::Conflict>) {
          return conflict(c, s);
        } else if constexpr (std::is_same_v<T, Action::ServerDeleted>) {
          if (auto b = st.files.find(s.path); b != st.files.end())
            st.conflicts[s.path] = rf::Conflict{b->second.id, b->second.part, 0, "", std::string(rf::kServerDeleted)};
        } else if constexpr (std::is_same_v<T, Action::RemoveLocal>) {
          auto b = st.files.find(s.path);
          auto r = b == st.files.end() ? remove_local(c.folder, s.path)
                                       : detail::set_aside(c.folder, s.path, b->second.part, b->second.sha, sum);
          if (!r) return r;
          st.files.erase(s.path);
          sum.removed.push_back(s.path);
        } else if constexpr (std::is_same_v<T, Action::AskDelete>) {
          // The answer is recorded on this path's base, wherever the item was before,
          // with the revision the question is asked about: a "yes" holds for that
          // revision alone. One given to an earlier revision no longer holds.
          base_to(c, s.path);
          if (auto b = st.files.find(s.path); b != st.files.end())
            b->second.rev = rev_for(c.revs, b->second.id, b->second.rev);
          st.deletes.erase(s.path);
          sum.deletes.push_back(s.path);
        } else if constexpr (std::is_same_v<T, Action::DeleteOnServer>) {
          return delete_on_server(c, s);
        } else if constexpr (std::is_same_v<T, Action::Forget>) {
          st.files.erase(s.path);
          st.deletes.erase(s.path);
        } else if constexpr (std::is_same_v<T, Action::Skip>) {
          sum.skipped.push_back(SkipLine{s.path, s.note});
        }
        return {};
      },
      c.action.kind);
}

Result<Summary> sync(const client::Api& api, const fs::path& folder, std::int64_t ns, bool readonly) {
  detail::FolderLock lock(folder);
  State state = load_state(folder);
  if (state.ns != 0 && (state.ns != ns || (!state.server.empty() && state.server != api.server())))
    return fail("이 폴더는 다른 서버나 프로젝트와 동기화한 폴더입니다. 빈 폴더를 고르십시오");
  state.ns = ns;
  state.server = api.server();
  Summary summary;

  auto view = server_view(api, ns, folder, state, summary);
  if (!view) return std::unexpected(view.error());
  auto& [remotes, texts, held_back] = *view;

  // A local file is hashed by the part the server, or else the last agreement, gives
  // its path, as the server's text of that part is: a further file of a skill may well
  // lie at a path that reads like a skill's main file.
  std::map<std::string_view, std::string_view> part_at;
  for (const auto& [p, b] : state.files) part_at[p] = b.part;
  for (const auto& r : remotes) part_at[r.path] = r.part;
  Passed passed;
  std::map<std::string, std::string> locals;
  for (const auto& [p, text] : scan(folder, &passed)) {
    auto known = part_at.find(p);
    locals.emplace(p, known == part_at.end() ? local_sha(p, text) : text_sha(known->second, text));
  }

  auto actions = rf::plan(state, locals, remotes, readonly, passed.files, passed.folders);

  std::map<std::int64_t, std::int32_t> revs;
  for (const auto& r : remotes) revs[r.id] = r.rev;
  std::set<std::string> skill_dirs;
  for (const auto& [p, h] : locals)
    if (auto d = rf::skill_dir_of(p)) skill_dirs.emplace(*d);
  for (const auto& [p, b] : state.files)
    if (auto d = rf::skill_dir_of(p)) skill_dirs.emplace(*d);
  for (const auto& r : remotes)
    if (auto d = rf::skill_dir_of(r.path)) skill_dirs.emplace(*d);

  // A confirmed deletion whose step failed: the answer stands until the step goes
  // through, rather than the question coming back.
  std::vector<std::string> unfinished;
  for (auto& action : actions) {
    const bool deleting = std::holds_alternative<Action::DeleteOnServer>(action.kind);
    // Every failure names the file it concerns.
    const std::string path = std::visit(
        [](const auto& s) -> std::string {
          if constexpr (requires { s.from; }) {
            return s.from;
          } else {
            return s.path;
          }
        },
        action.kind);
    if (held_back.contains(path)) continue;
    RunContext ctx{std::move(action), api, ns, remotes, texts, folder, revs, state, summary, skill_dirs};
    if (auto done = apply(ctx); !done) {
      auto text = done.error().text();
      summary.errors.push_back(text.find(path) == std::string::npos ? path + ": " + text : text);
      if (deleting) unfinished.push_back(path);
    }
  }

  for (const auto& p : passed.backslash) summary.skipped.push_back(SkipLine{p, std::string(kBackslashNote)});

  unfinished.insert(unfinished.end(), summary.deletes.begin(), summary.deletes.end());
  unfinished.insert(unfinished.end(), held_back.begin(), held_back.end());
  keep_deletes(state.deletes, unfinished);
  for (const auto& [p, c] : state.conflicts) summary.conflicts.push_back(ConflictLine{p, c.copy, c.rev, c.why});
  // Texts set aside by a run or a resolution that ended before a report carried their
  // lines: this report carries each once, unless this run named it already.
  // When they cannot be read, every text in the removal folder is named, as the report
  // cannot tell which of them no earlier report named.
  auto pending = detail::noted(folder);
  if (!pending) summary.errors.push_back(pending.error().text());
  for (const auto& n : pending ? *pending : detail::recover_noted(folder)) {
    const bool told = std::ranges::find(summary.skipped, n.line) != summary.skipped.end() ||
                      std::ranges::any_of(summary.errors, [&](const auto& e) { return e.find(n.at) != e.npos; });
    if (!told) summary.skipped.push_back(n.line);
  }
  if (auto saved = save_state(folder, state); !saved) return std::unexpected(saved.error());
  if (pending) {
    detail::forget_noted(folder, *pending);
  } else {
    detail::drop_noted(folder);
  }
  return summary;
}

}  // namespace quor_runner::filesync
