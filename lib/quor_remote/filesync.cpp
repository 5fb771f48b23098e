#include "quor_remote/filesync.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "quor_remote/dotdir.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::filesync {
namespace {

bool is_break(char c) { return c == '\r' || c == '\n'; }

std::string_view trim_breaks(std::string_view s) {
  while (!s.empty() && is_break(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_break(s.back())) s.remove_suffix(1);
  return s;
}

std::string join_pieces(std::initializer_list<std::string_view> texts) {
  std::string out;
  for (auto t : texts)
    for (const auto& piece : split_at(t, '/')) {
      if (piece.empty()) continue;
      if (!out.empty()) out += '/';
      out += piece;
    }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

bool instruction_name(std::string_view name) {
  auto lower = unicode::to_lower(name);
  return lower.ends_with(".md") || lower.ends_with(".markdown") || lower.ends_with(".txt");
}

std::optional<std::string> first_value(const dotdir::Front& f, std::string_view key) {
  for (const auto& [k, v] : f.fields) {
    if (k != key) continue;
    auto t = unicode::trim(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

using Key = std::pair<std::int64_t, std::string>;

}  // namespace

std::string canon(std::string_view text) {
  std::string out(unicode::trim_end(trim_breaks(text)));
  out += '\n';
  return out;
}

std::string inst_path(std::string_view folder, std::string_view name) { return join_pieces({kInstDir, folder, name}); }

std::string skill_path(std::string_view folder, std::string_view name, std::string_view part) {
  return join_pieces({kSkillDir, folder, name, part});
}

std::optional<std::string_view> skill_dir_of(std::string_view path) {
  constexpr std::string_view kSuffix = "/SKILL.md";
  if (!path.ends_with(kSuffix)) return std::nullopt;
  auto dir = path.substr(0, path.size() - kSuffix.size());
  if (!dir.starts_with(kSkillDir) || dir.size() <= kSkillDir.size() || dir[kSkillDir.size()] != '/')
    return std::nullopt;
  return dir;
}

std::optional<Place> place(std::string_view path, const std::set<std::string>& skill_dirs) {
  auto parts = split_at(path, '/');
  if (parts.size() < 2) return std::nullopt;
  for (const auto& p : parts)
    if (p.empty() || p.front() == '.') return std::nullopt;
  const std::size_t n = parts.size();
  if (parts[0] == kInstDir) {
    if (!instruction_name(parts[n - 1])) return std::nullopt;
    return Place{Place::Instruction{join(parts, 1, n - 1), parts[n - 1]}};
  }
  if (parts[0] == kSkillDir && n >= 3) {
    if (parts[n - 1] == kSkillMain) return Place{Place::Skill{join(parts, 1, n - 2), parts[n - 2]}};
    for (std::size_t k = n - 1; k >= 2; --k) {
      auto dir = join(parts, 0, k);
      if (skill_dirs.contains(dir)) return Place{Place::SkillFile{std::move(dir), join(parts, k, n)}};
    }
  }
  return std::nullopt;
}

std::string yaml_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string render_skill(std::string_view name, std::string_view description, std::string_view body) {
  std::string out = "---\nname: ";
  out += yaml_quote(name);
  out += "\ndescription: ";
  out += yaml_quote(description);
  out += "\n---\n\n";
  out += unicode::trim_end(body);
  out += '\n';
  return out;
}

Skill parse_skill(std::string_view text) {
  auto f = dotdir::front(text);
  if (!f) return Skill{std::nullopt, std::nullopt, std::string(unicode::trim(text))};
  return Skill{first_value(*f, "name"), first_value(*f, "description"), std::string(unicode::trim_end(trim_breaks(f->body)))};
}

std::string left_behind_note(std::string_view new_dir) {
  return "스킬 폴더가 " + std::string(new_dir) +
         " 로 옮겨졌는데 그곳에 같은 이름의 파일이 있어 이 파일은 예전 폴더에 남았습니다. 이름을 바꿔 그 폴더로 옮기십시오";
}

std::vector<std::string> unkept_lines(std::string_view text) {
  // The lines are walked as the front-matter reader walks them: an entry is a line that
  // is not indented, holds a colon and is no comment, together with the indented and
  // blank lines after it.
  std::vector<std::string> out;
  if (!dotdir::front(text)) return out;  // no front matter: the whole text is the body
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto lines = split_at(text, '\n');
  bool name = false, description = false, within = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (unicode::trim_end(line) == "---") break;
    if (unicode::trim(line).empty()) continue;
    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (indented && within) continue;
    auto colon = line.find(':');
    within = !indented && colon != std::string_view::npos && !unicode::trim(line).starts_with('#');
    if (within) {
      auto key = unicode::trim(line.substr(0, colon));
      if (key == "name" && !name) {
        name = true;
        continue;
      }
      if (key == "description" && !description) {
        description = true;
        continue;
      }
      // An entry the server drops; what is indented below it goes with it.
      out.emplace_back(unicode::trim_end(line));
      continue;
    }
    out.emplace_back(unicode::trim_end(line));
  }
  return out;
}

std::string conflict_copy(std::string_view path, std::int32_t rev) {
  std::string_view folder, name = path;
  bool has_folder = false;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && slash != 0) {
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
    has_folder = true;
  }
  std::string renamed;
  auto mark = ".conflict-v" + std::to_string(rev);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    renamed.append(name.substr(0, dot)).append(mark).append(name.substr(dot));
  } else {
    renamed.append(name).append(mark);
  }
  return has_folder ? std::string(folder) + "/" + renamed : renamed;
}

bool is_conflict_copy(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  constexpr std::string_view kMark = ".conflict-v";
  auto at = path.find(kMark);
  if (at == std::string_view::npos || at + kMark.size() >= path.size()) return false;
  char c = path[at + kMark.size()];
  return c >= '0' && c <= '9';
}

std::vector<Action> plan(const State& state, const std::map<std::string, std::string>& locals,
                         const std::vector<Remote>& remotes, bool readonly, const std::set<std::string>& unread,
                         const std::set<std::string>& unread_dirs) {
  std::vector<Action> out;
  auto L = locals;
  auto U = unread;
  const auto here = [&](const std::string& p) { return L.contains(p) || U.contains(p); };
  // The outermost folder not entered by the scan that holds a path not read; empty for
  // none. Nothing is known of such a file, so it counts as there and unchanged.
  const auto unread_dir_of = [&](const std::string& p) -> std::string {
    if (unread_dirs.empty() || L.contains(p)) return {};
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      if (auto d = p.substr(0, slash); unread_dirs.contains(d)) return d;
    return {};
  };
  std::map<Key, const Remote*> K;
  std::map<std::string_view, const Remote*> P;
  for (const auto& r : remotes) {
    K[{r.id, r.part}] = &r;
    P[r.path] = &r;
  }

  // Items the server moved: the local file follows when nothing stands in its way.
  std::map<std::string, Base> B;
  // Skill folders whose main file goes along with such a move: old folder to new.
  std::map<std::string, std::string> moved_dirs;
  for (const auto& [p, b] : state.files) {
    auto k = K.find({b.id, b.part});
    if (k == K.end() || k->second->path == p || state.files.contains(k->second->path)) {
      B[p] = b;
      continue;
    }
    if (!unread_dir_of(p).empty()) {
      // The file cannot be moved from where it is, and it stays agreed there.
      B[p] = b;
      continue;
    }
    const std::string& to = k->second->path;
    if (U.contains(p)) {
      // A file whose text was not read still moves along with its item.
      if (here(to)) {
        B[p] = b;
      } else {
        U.erase(p);
        U.insert(to);
        out.push_back(Action{Action::MoveLocal{p, to}});
        B[to] = b;
      }
      continue;
    }
    auto node = L.extract(p);
    if (node.empty()) {
      B[to] = b;
    } else if (here(to)) {
      L.insert(std::move(node));
      B[p] = b;
    } else {
      node.key() = to;
      L.insert(std::move(node));
      out.push_back(Action{Action::MoveLocal{p, to}});
      B[to] = b;
      auto from_dir = skill_dir_of(p), to_dir = skill_dir_of(to);
      if (b.part == kSkillMain && from_dir && to_dir) moved_dirs.emplace(*from_dir, *to_dir);
    }
  }

  // Files new here in a skill folder that moves go with it, into the skill they were
  // added to, where nothing stands in the way; the others are left behind (path to the
  // skill's new folder).
  std::map<std::string, std::string> left_behind;
  if (!moved_dirs.empty()) {
    std::set<std::string_view> dirs;
    for (const auto& [p, b] : state.files)
      if (auto d = skill_dir_of(p)) dirs.insert(*d);
    for (const auto& [p, h] : locals)
      if (auto d = skill_dir_of(p)) dirs.insert(*d);
    for (const auto& [p, h] : locals) {
      if (state.files.contains(p) || !L.contains(p)) continue;
      // The nearest skill folder holding the file is the one it belongs to.
      std::string_view nearest;
      for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
        if (auto d = std::string_view(p).substr(0, slash); dirs.contains(d)) nearest = d;
      auto m = nearest.empty() ? moved_dirs.end() : moved_dirs.find(std::string(nearest));
      if (m == moved_dirs.end()) continue;
      std::string to = m->second + p.substr(nearest.size());
      if (here(to) || B.contains(to) || P.contains(to)) {
        left_behind.emplace(p, m->second);
        continue;
      }
      auto node = L.extract(p);
      node.key() = to;
      L.insert(std::move(node));
      out.push_back(Action{Action::MoveLocal{p, to}});
    }
  }

  // Items the server no longer has whose files here still hold work of their own (an
  // open conflict, or a change not agreed on): the skill's main file stays with them,
  // so that keeping that work can make the skill again.
  std::set<std::int64_t> listed, unsettled;
  for (const auto& r : remotes) listed.insert(r.id);
  for (const auto& [p, b] : B) {
    if (listed.contains(b.id)) continue;
    auto h = L.find(p);
    if (state.conflicts.contains(p) || (h != L.end() && h->second != b.sha)) unsettled.insert(b.id);
  }

  std::set<std::string_view> paths;
  for (const auto& [p, b] : B) paths.insert(p);
  for (const auto& [p, r] : P) paths.insert(p);
  for (const auto& [p, h] : L) paths.insert(p);
  for (const auto& d : unread_dirs) paths.insert(d);

  std::vector<std::string> fresh;                          // new local files
  std::vector<std::pair<std::string, Base>> missing;       // locally deleted, server unchanged
  std::set<std::string> told;                              // folders not entered, reported
  for (auto p : paths) {
    if (is_conflict_copy(p)) continue;
    auto bi = B.find(std::string(p));
    const Base* b = bi == B.end() ? nullptr : &bi->second;
    auto ri = P.find(p);
    const Remote* r = ri == P.end() ? nullptr : ri->second;
    auto hi = L.find(std::string(p));
    const std::string* h = hi == L.end() ? nullptr : &hi->second;
    std::string path(p);

    // Every folder not entered is reported once, where it sorts, whether or not it
    // holds known files: what it holds, new or known, is not synced meanwhile.
    if (unread_dirs.contains(path) && told.insert(path).second)
      out.push_back(Action{Action::Skip{path, std::string(kUnreadDirNote)}});

    if (auto d = b ? unread_dir_of(path) : std::string(); !d.empty()) {
      // Neither deleted here nor to be written: a confirmed deletion is not carried out
      // and a newer server text waits until the folder can be read again. Only a moved
      // revision of an unchanged text is recorded.
      if (told.insert(d).second) out.push_back(Action{Action::Skip{d, std::string(kUnreadDirNote)}});
      if (r && !state.conflicts.contains(path) && (!r->sha || *r->sha == b->sha) && r->rev != b->rev)
        out.push_back(Action{Action::SetBase{path, r->part, b->sha, r->id, r->rev}});
      continue;
    }

    if (auto ci = state.conflicts.find(path); ci != state.conflicts.end()) {
      const auto& c = ci->second;
      if (!r || r->rev <= c.rev || c.why == kServerDeleted) continue;
      out.push_back(Action{Action::Conflict{path, r->part, std::string(c.why == kBothNew ? kBothNew : kBothChanged),
                                            r->id, r->rev}});
      continue;
    }
    if (!b) {
      if (r && !h) {
        out.push_back(Action{Action::Pull{path, r->part, r->id}});
      } else if (r && r->sha && *r->sha == *h) {
        out.push_back(Action{Action::SetBase{path, r->part, *h, r->id, r->rev}});
      } else if (r) {
        out.push_back(Action{Action::Conflict{path, r->part, std::string(kBothNew), r->id, r->rev}});
      } else if (h && readonly) {
        out.push_back(Action{Action::Skip{path, std::string(kReadOnlyNote)}});
      } else if (h) {
        fresh.push_back(path);
      }
      continue;
    }
    if (!r) {
      if (!h && U.contains(path)) {
        // There but not read: whether it still holds the agreed text is not known, so
        // its record stays until it can be read, and then it is judged like any other.
        out.push_back(Action{Action::Skip{path, std::string(kUnreadNote)}});
      } else if (!h) {
        out.push_back(Action{Action::Forget{path}});
      } else if (*h == b->sha) {
        if (b->part != kSkillMain || !unsettled.contains(b->id)) out.push_back(Action{Action::RemoveLocal{path}});
      } else {
        out.push_back(Action{Action::ServerDeleted{path}});
      }
      continue;
    }
    const std::string& s = r->sha ? *r->sha : b->sha;
    const bool server_changed = s != b->sha;
    if (!h && U.contains(path)) {
      // Not read, so not deleted either: only a newer server text is brought in (the
      // write keeps what was there).
      if (server_changed) {
        out.push_back(Action{Action::Pull{path, r->part, r->id}});
        continue;
      }
      if (r->rev != b->rev) out.push_back(Action{Action::SetBase{path, r->part, b->sha, r->id, r->rev}});
      out.push_back(Action{Action::Skip{path, std::string(kUnreadNote)}});
    } else if (!h) {
      // A confirmed deletion goes ahead only while the server holds what the person
      // confirmed: the file's own text, and for a whole item, which takes every file of
      // it along, the revision it was asked about at (recorded on the base). Anything
      // newer is brought in, or asked about again.
      const bool whole = b->part.empty() || b->part == kSkillMain;
      const bool confirmed = !server_changed && (!whole || r->rev == b->rev);
      if (state.deletes.contains(path) && readonly) {
        out.push_back(Action{Action::Pull{path, r->part, r->id}});
      } else if (state.deletes.contains(path) && confirmed) {
        out.push_back(Action{Action::DeleteOnServer{path, r->part, r->id, r->rev}});
      } else if (server_changed || readonly) {
        out.push_back(Action{Action::Pull{path, r->part, r->id}});
      } else {
        missing.emplace_back(path, *b);
      }
    } else if (*h == s) {
      if (s == b->sha && r->rev == b->rev) continue;
      out.push_back(Action{Action::SetBase{path, r->part, *h, r->id, r->rev}});
    } else if (*h == b->sha) {
      out.push_back(Action{Action::Pull{path, r->part, r->id}});
    } else if (server_changed) {
      out.push_back(Action{Action::Conflict{path, r->part, std::string(kBothChanged), r->id, r->rev}});
    } else if (readonly) {
      out.push_back(Action{Action::Skip{path, std::string(kReadOnlyNote)}});
    } else {
      out.push_back(Action{Action::Push{path, r->part, r->id, r->rev}});
    }
  }

  // New local files: an instruction whose text matches one deleted locally was moved.
  // A skill folder that only the server has yet is one all the same: its main file is
  // pulled by an earlier step of this run, and a file added here goes up into it.
  std::set<std::string> skill_dirs;
  for (const auto& [p, h] : L)
    if (auto d = skill_dir_of(p)) skill_dirs.emplace(*d);
  for (const auto& [p, b] : B)
    if (auto d = skill_dir_of(p)) skill_dirs.emplace(*d);
  for (const auto& [p, r] : P)
    if (auto d = skill_dir_of(p)) skill_dirs.emplace(*d);
  for (const auto& p : fresh) {
    auto q = place(p, skill_dirs);
    if (q && std::holds_alternative<Place::Instruction>(q->kind) && !missing.empty()) {
      const std::string& h = L.at(p);
      auto m = std::find_if(missing.begin(), missing.end(), [&](const auto& e) {
        return e.second.part.empty() && e.first.starts_with(std::string(kInstDir) + "/") && e.second.sha == h;
      });
      if (m != missing.end()) {
        auto k = K.find({m->second.id, ""});
        std::int32_t rev = k != K.end() ? k->second->rev : m->second.rev;
        out.push_back(Action{Action::MoveOnServer{m->first, p, m->second.id, rev}});
        missing.erase(m);
        continue;
      }
    }
    if (auto left = left_behind.find(p); !q && left != left_behind.end()) {
      out.push_back(Action{Action::Skip{p, left_behind_note(left->second)}});
    } else if (!q) {
      out.push_back(Action{Action::Skip{p, std::string(kNotPlaceableNote)}});
    } else {
      out.push_back(Action{Action::Create{p}});
    }
  }
  for (const auto& [m, mb] : missing) out.push_back(Action{Action::AskDelete{m}});
  return out;
}

// ---- The state file ----

std::string state_text(const State& state) {
  using OJ = nlohmann::ordered_json;
  OJ files = OJ::object();
  for (const auto& [p, b] : state.files) files[p] = OJ{{"id", b.id}, {"part", b.part}, {"rev", b.rev}, {"sha", b.sha}};
  OJ conflicts = OJ::object();
  for (const auto& [p, c] : state.conflicts)
    conflicts[p] = OJ{{"id", c.id}, {"part", c.part}, {"rev", c.rev}, {"copy", c.copy}, {"why", c.why},
                      {"copy_sha", c.copy_sha}};
  OJ deletes = OJ::array();
  for (const auto& p : state.deletes) deletes.push_back(p);
  OJ doc = OJ::object();
  doc["server"] = state.server;
  doc["ns"] = state.ns;
  doc["files"] = std::move(files);
  doc["conflicts"] = std::move(conflicts);
  doc["deletes"] = std::move(deletes);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

using nlohmann::json;

template <class T>
bool integer(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

bool text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<State> read_state(std::string_view input) {
  auto parsed = parse_json(input);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  State s;
  if (!text(doc, "server", s.server) || !integer(doc, "ns", s.ns)) return std::nullopt;
  if (auto it = doc.find("files"); it != doc.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [p, v] : it->items()) {
      Base b;
      if (!v.is_object() || !integer(v, "id", b.id) || !text(v, "part", b.part) || !integer(v, "rev", b.rev) ||
          !text(v, "sha", b.sha))
        return std::nullopt;
      s.files.emplace(p, std::move(b));
    }
  }
  if (auto it = doc.find("conflicts"); it != doc.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [p, v] : it->items()) {
      Conflict c;
      if (!v.is_object() || !integer(v, "id", c.id) || !text(v, "part", c.part) || !integer(v, "rev", c.rev) ||
          !text(v, "copy", c.copy) || !text(v, "why", c.why))
        return std::nullopt;
      // Kept only since copies are judged before they go; older files lack it.
      if (v.contains("copy_sha") && !text(v, "copy_sha", c.copy_sha)) return std::nullopt;
      s.conflicts.emplace(p, std::move(c));
    }
  }
  if (auto it = doc.find("deletes"); it != doc.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      s.deletes.insert(v.get<std::string>());
    }
  }
  return s;
}

}  // namespace quor_remote::filesync
