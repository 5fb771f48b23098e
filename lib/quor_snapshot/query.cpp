#include "quor_snapshot/query.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "quor_remote/changes.hpp"
#include "quor_remote/reply.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_snapshot/diff.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/ignore.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/walk.hpp"

namespace quor_snapshot {

namespace fs = std::filesystem;

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.lexically_normal();
  auto i = inner.lexically_normal();
  auto ii = i.begin();
  for (auto oi = o.begin(); oi != o.end(); ++oi, ++ii) {
    if (oi->empty() && std::next(oi) == o.end()) break;  // a trailing separator
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

namespace local {

using marks::Entry;
using marks::Kind;
using marks::Store;
using quor_remote::FileDiff;

namespace {

constexpr char kExpired[] = "보관 기간이 지났거나 삭제된 기록입니다";
constexpr char kOtherFolder[] = "다른 폴더의 기록입니다";
constexpr char kFileExpired[] = "보관 기간이 지난 파일입니다";
constexpr char kHidden[] = "보일 수 없는 경로다: ";
constexpr char kNotKept[] = "보관하지 않은 파일이라 변경 내용이 없다: ";

// Two entries of copy-mode snapshots that say the file did not change.
bool same_entry(const Entry& a, const Entry& b) {
  if (a.k == Kind::file && b.k == Kind::file) return a.h == b.h && a.m == b.m;
  if (a.k == Kind::skip && b.k == Kind::skip) return a.s == b.s && a.t == b.t;
  if ((a.k == Kind::file && b.k == Kind::skip) || (a.k == Kind::skip && b.k == Kind::file)) {
    return a.s == b.s && a.t == b.t;
  }
  return a == b;
}

// Folders recorded empty in `a` that `b` holds nothing of, as "path/".
Result<void> gone_folders(const View& a, const View& b, std::vector<std::string>& out) {
  const marks::Tree& tree = a.manifest.entries;
  marks::PathOf path(tree);
  for (std::uint32_t f = 0; f < tree.folders.size(); ++f) {
    for (const auto& [name, e] : tree.folders[f].e) {
      if (e.k != Kind::dir) continue;
      const std::string p(path.with(f, name));
      const Entry* other = b.manifest.entries.find(p);
      if (other != nullptr && other->k == Kind::dir) continue;
      auto under = b.any_under(p);
      if (!under) return std::unexpected(under.error());
      if (!*under && !b.manifest.unknown(p)) out.push_back(p + "/");
    }
  }
  return {};
}

// The shadow store of either view: its folder is what the answers are confined to.
const Snapshots* shadow_of(const View& a, const View& b) {
  if (a.shadow) return &*a.shadow;
  if (b.shadow) return &*b.shadow;
  return nullptr;
}

// A path as git writes it in a patch header (core.quotepath=false): quoted, with C
// escapes, when it holds a quote, a backslash or a control character.
std::string header_path(std::string_view prefix, std::string_view path) {
  std::string text = std::string(prefix) + std::string(path);
  bool quote = false;
  for (unsigned char c : text) quote = quote || c == '"' || c == '\\' || c < 0x20 || c == 0x7f;
  if (!quote) return text;
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          const char oct[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                              static_cast<char>('0' + (c & 7)), 0};
          out += oct;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// Git matches a path in a pathspec as a folder too: when the path is a folder in one
// of the trees, the patch also holds every file below it. Those parts are dropped, so
// the patch of a path shows that path alone.
std::string only_path(const std::string& text, std::string_view path) {
  const std::string below = header_path("a/", std::string(path) + "/");
  const std::string head = "diff --git ";
  // An unquoted header continues the prefix; a quoted one ends it before its closing quote.
  const std::string key = head + (below.front() == '"' ? below.substr(0, below.size() - 1) : below);
  std::string out;
  bool keep = true;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(head)) {
      keep = !line.starts_with(key) && !line.starts_with(head + "\"a/" + std::string(path) + "/");
    }
    if (keep) out.append(line);
    start = end;
  }
  return out;
}

}  // namespace

bool looks_binary(std::string_view bytes) {
  return !bytes.empty() && std::memchr(bytes.data(), 0, std::min(bytes.size(), kBinaryProbe)) != nullptr;
}

const fs::path& Local::root() const { return git ? git->top : folder; }

namespace {

// The first store that holds the copy-store snapshot `id`.
Result<Store> store_of(const Local& local, std::string_view id) {
  std::vector<fs::path> candidates;
  if (local.git) candidates.push_back(local.git->store / "quor");
  candidates.push_back(store_dir(local));
  if (auto listed = fsutil::list(local.store_root)) {
    for (const auto& e : *listed) candidates.push_back(local.store_root / e.name / "quor");
  }
  for (const auto& c : candidates) {
    Store s{c};
    if (s.has(id)) return s;
  }
  return quor_remote::fail(kExpired);
}

// A snapshot taken of a folder that holds this one (git mode), or of this very one.
Result<void> check_folder(const Local& local, const std::string& worktree, bool has_git) {
  if (worktree.empty() || !path_within(local.folder, fs::path(worktree))) return quor_remote::fail(kOtherFolder);
  if (!has_git && !walk::same_path(fs::path(worktree), local.folder)) return quor_remote::fail(kOtherFolder);
  return {};
}

}  // namespace

Result<View> Local::view(std::string_view id) const {
  View v;
  if (!is_id(id)) {
    // Any other id names a tree of the folder's shadow store.
    if (!git) return quor_remote::fail(kExpired);
    v.shadow = *git;
    v.tree = std::string(id);
    v.base = git->top;
  } else {
    auto chosen = store_of(*this, id);
    if (!chosen) return std::unexpected(chosen.error());
    auto manifest = chosen->get(id);
    if (!manifest) return std::unexpected(manifest.error());
    fs::path worktree(manifest->worktree);
    if (auto ok = check_folder(*this, manifest->worktree, manifest->git.has_value()); !ok) {
      return std::unexpected(ok.error());
    }
    if (manifest->git) {
      // Taken in a git work tree: the tree lies in the shadow store that holds this
      // copy store, and this view looks at the part of it that is this folder.
      fs::path below = folder.lexically_normal().lexically_relative(worktree.lexically_normal());
      std::string rel = quor_remote::unicode::lossy(below.generic_string());
      std::replace(rel.begin(), rel.end(), '\\', '/');
      if (rel.empty()) rel = ".";
      v.shadow = Snapshots::open_store(chosen->root.parent_path(), worktree, rel);
      v.tree = *manifest->git;
    }
    v.manifest = std::move(*manifest);
    v.base = worktree;
    v.store = chosen->root;
  }
  if (v.shadow) {
    auto listing = v.shadow->list(v.tree);
    if (!listing) return std::unexpected(quor_remote::Error(kExpired).with(listing.error().text()));
    // A tree id from outside may be any tree of the user's objects: only the part of
    // it inside the folder is this snapshot's.
    for (auto& [p, entry] : *listing) {
      if (v.shadow->in_folder(p)) v.listing.emplace_hint(v.listing.end(), p, std::move(entry));
    }
  }
  return v;
}

Result<bool> View::any_under(std::string_view path) const {
  if (manifest.has_under(path)) return true;
  std::string prefix = std::string(path) + "/";
  auto it = listing.lower_bound(prefix);
  return it != listing.end() && it->first.starts_with(prefix);
}

Result<PathState> View::state(std::string_view path, bool folder) const {
  // Records name files in UTF-8 only: a name that is not is held as `skip name` under
  // its lossy spelling, never under its own bytes, so no record can say what such a
  // path held, nor that it was absent.
  if (!quor_remote::unicode::valid_utf8(path)) return PathState::skipped(marks::Why::name);
  std::string p(path);
  if (!folder) {
    if (auto it = listing.find(p); it != listing.end()) {
      return it->second.first == "120000" ? PathState::link(it->second.second) : PathState::file(it->second.second);
    }
  }
  if (const Entry* e = manifest.entries.find(p)) {
    switch (e->k) {
      case Kind::link: return PathState::link(e->to);
      case Kind::dir: return PathState::dir();
      case Kind::skip:
      case Kind::opaque: return PathState::skipped(e->w);
      case Kind::file:
        if (!shadowed()) return PathState::file(e->h);
        break;
    }
  }
  auto under = any_under(path);
  if (!under) return std::unexpected(under.error());
  if (*under) return PathState::dir();
  if (auto why = manifest.unknown(path)) return PathState::skipped(*why);
  return PathState::absent();
}

Result<std::optional<std::string>> View::content(std::string_view path) const {
  if (!store) return std::nullopt;
  const Entry* e = manifest.entries.find(path);
  if (e == nullptr) return std::nullopt;
  if (e->k == Kind::link) return std::optional<std::string>(e->to);
  if (e->k != Kind::file || e->s > kContentCap) return std::nullopt;
  std::error_code err;
  auto bytes = fsutil::read_file(Store{*store}.blob(e->h), err);
  if (!bytes) return std::unexpected(quor_remote::Error(kFileExpired).with(err.message()));
  return bytes;
}

PathState View::on_disk(std::string_view path) const {
  fsutil::Below at = fsutil::below(base, path);
  struct stat st;
  if (at.name.empty() || ::fstatat(at.at(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathState::absent();
  if (S_ISDIR(st.st_mode)) return PathState::dir();
  if (S_ISLNK(st.st_mode)) {
    if (!shadow) return PathState::link(link_text(at.name, at.at()));
    auto id = shadow->hash_bytes(link_text(at.name, at.at()));
    if (!id || id->empty()) return PathState::skipped(marks::Why::unreadable);
    return PathState::link(*id);
  }
  if (!shadow) {
    auto h = file_hash(at.name, at.at());
    if (!h) return PathState::skipped(marks::Why::unreadable);
    return PathState::file(*h);
  }
  // git would block reading a pipe; only regular files are hashed.
  if (!S_ISREG(st.st_mode)) return PathState::skipped(marks::Why::unreadable);
  if (beyond_git(path)) {
    // git cannot open the file by its path: it is given the bytes.
    fsutil::Fd fd(::openat(at.at(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    auto bytes = fd.get() < 0 ? std::nullopt : fsutil::read_fd(fd.get());
    if (!bytes) return PathState::skipped(marks::Why::unreadable);
    auto id = shadow->hash_bytes(*bytes);
    if (!id || id->empty()) return PathState::skipped(marks::Why::unreadable);
    return PathState::file(*id);
  }
  std::string p(path);
  if (auto it = hashes.find(p); it != hashes.end()) return PathState::file(it->second);
  auto ids = shadow->hash_files({p});
  if (!ids || ids->size() != 1 || ids->front().empty()) return PathState::skipped(marks::Why::unreadable);
  return PathState::file(ids->front());
}

void View::hash_now(const std::vector<std::string>& paths) {
  if (!shadow) return;
  std::vector<std::string> kept;
  for (const auto& p : paths) {
    struct stat st;
    if (p.find('\n') != std::string::npos || beyond_git(p)) continue;
    if (fsutil::lstat_below(base, p, st) && S_ISREG(st.st_mode)) kept.push_back(p);
  }
  auto ids = shadow->hash_files(kept);
  if (!ids || ids->size() != kept.size()) return;
  hashes.clear();
  for (std::size_t i = 0; i < kept.size(); ++i) hashes.insert_or_assign(kept[i], (*ids)[i]);
}

namespace {

// Whether the tree holds any entry, at any depth.
Result<bool> holds_any(const Store& store, const std::string& id) {
  std::vector<std::string> todo{id};
  while (!todo.empty()) {
    auto node = store.tree(todo.back());
    todo.pop_back();
    if (!node) return std::unexpected(node.error());
    if (!node->e.empty()) return true;
    for (auto& [name, child] : node->d) todo.push_back(std::move(child));
  }
  return false;
}

bool opaque_at(const marks::Node& node, const std::string& name) {
  auto it = node.e.find(name);
  return it != node.e.end() && it->second.k == Kind::opaque;
}

// The changed paths of two copy-mode snapshots, found by comparing their trees folder
// by folder: a folder whose record is the same on both sides holds no change and is
// not read at all, and a path is put together only when it is listed. What each side
// covers with an opaque entry above a folder goes down with it, so nothing is looked
// up by its whole path again.
Result<void> changed_records(const Store& sa, const marks::Node& top_a, const Store& sb, const marks::Node& top_b,
                             const ignore::Ignores* ignores, std::vector<std::string>& out) {
  struct Pending {
    std::size_t depth;  // of the folder: 0 for the top
    std::string name;   // in the folder above
    std::optional<std::string> a, b;  // its tree on each side
    bool cover_a, cover_b;  // an opaque entry on that side covers everything in it
  };
  std::vector<Pending> todo;
  std::string here;  // the folder's path, remade from the one above
  std::vector<std::size_t> ends;
  auto path_of = [&](const std::string& name) { return here.empty() ? name : here + "/" + name; };
  bool first = true;
  while (first || !todo.empty()) {
    marks::Node na, nb;
    bool cover_a, cover_b;
    if (first) {
      // The top's own entry (the empty path) covers everything when it is opaque.
      first = false;
      na = top_a;
      nb = top_b;
      cover_a = opaque_at(na, "");
      cover_b = opaque_at(nb, "");
      ends.assign(1, 0);
    } else {
      Pending p = std::move(todo.back());
      todo.pop_back();
      here.resize(ends[p.depth - 1]);
      if (!here.empty()) here.push_back('/');
      here += p.name;
      ends.resize(p.depth + 1);
      ends[p.depth] = here.size();
      if (p.a) {
        auto n = sa.tree(*p.a);
        if (!n) return std::unexpected(n.error());
        na = std::move(*n);
      }
      if (p.b) {
        auto n = sb.tree(*p.b);
        if (!n) return std::unexpected(n.error());
        nb = std::move(*n);
      }
      cover_a = p.cover_a;
      cover_b = p.cover_b;
    }
    // Holds the other side anything below the name? (A recorded empty folder that is
    // gone there is listed only when nothing came in its place.)
    auto holds = [&](const Store& store, const marks::Node& node, const std::string& name) -> Result<bool> {
      auto it = node.d.find(name);
      if (it == node.d.end()) return false;
      return holds_any(store, it->second);
    };
    // Entries of the folder on both sides, in one ordered pass.
    auto ia = na.e.begin(), ib = nb.e.begin();
    while (ia != na.e.end() || ib != nb.e.end()) {
      const std::string* name;
      const Entry* x = nullptr;
      const Entry* y = nullptr;
      if (ib == nb.e.end() || (ia != na.e.end() && ia->first < ib->first)) {
        name = &ia->first;
        x = &(ia++)->second;
      } else if (ia == na.e.end() || ib->first < ia->first) {
        name = &ib->first;
        y = &(ib++)->second;
      } else {
        name = &ia->first;
        x = &(ia++)->second;
        y = &(ib++)->second;
      }
      if (x != nullptr && y != nullptr && same_entry(*x, *y)) continue;
      bool keep = (x != nullptr && (x->k == Kind::file || x->k == Kind::link)) ||
                  ((x == nullptr || x->k == Kind::dir) && y != nullptr && (y->k == Kind::file || y->k == Kind::link) &&
                   !cover_a);
      if (keep) {
        std::string p = path_of(*name);
        if (ignores != nullptr) ignores->ensure_path(p);
        if (ignores == nullptr || !ignores->ignored(p, false)) out.push_back(std::move(p));
      }
      const bool dir_a = x != nullptr && x->k == Kind::dir, dir_b = y != nullptr && y->k == Kind::dir;
      if (dir_a != dir_b && !(dir_a ? cover_b : cover_a)) {
        auto under = dir_a ? holds(sb, nb, *name) : holds(sa, na, *name);
        if (!under) return std::unexpected(under.error());
        if (!*under) out.push_back(path_of(*name) + "/");
      }
    }
    // Sub-folders on either side; the same record on both holds no change.
    const std::size_t depth = ends.size();
    auto da = na.d.begin(), db = nb.d.begin();
    while (da != na.d.end() || db != nb.d.end()) {
      Pending p{depth, {}, {}, {}, false, false};
      if (db == nb.d.end() || (da != na.d.end() && da->first < db->first)) {
        p.name = da->first;
        p.a = std::move((da++)->second);
      } else if (da == na.d.end() || db->first < da->first) {
        p.name = db->first;
        p.b = std::move((db++)->second);
      } else {
        p.name = da->first;
        p.a = std::move((da++)->second);
        p.b = std::move((db++)->second);
        if (*p.a == *p.b) continue;
      }
      p.cover_a = cover_a || opaque_at(na, p.name);
      p.cover_b = cover_b || opaque_at(nb, p.name);
      // Only in the second, below what the first left unknown: nothing to list.
      if (!p.a && p.cover_a) continue;
      todo.push_back(std::move(p));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> Local::files(std::string_view from, std::string_view to) const {
  if (from == to) return std::vector<std::string>{};
  if (is_id(from) && is_id(to)) {
    // Two copy-store snapshots: their trees are compared record by record, never made
    // into whole lists of paths.
    auto sa = store_of(*this, from);
    if (!sa) return std::unexpected(sa.error());
    auto top_a = sa->tree(from);
    if (!top_a) return std::unexpected(top_a.error());
    if (auto ok = check_folder(*this, top_a->worktree, top_a->git.has_value()); !ok) return std::unexpected(ok.error());
    auto sb = store_of(*this, to);
    if (!sb) return std::unexpected(sb.error());
    auto top_b = sb->tree(to);
    if (!top_b) return std::unexpected(top_b.error());
    if (auto ok = check_folder(*this, top_b->worktree, top_b->git.has_value()); !ok) return std::unexpected(ok.error());
    if (!top_a->git && !top_b->git) {
      std::optional<ignore::Ignores> ignores;
      if (!git) ignores.emplace(folder);
      std::vector<std::string> out;
      if (auto r = changed_records(*sa, *top_a, *sb, *top_b, ignores ? &*ignores : nullptr, out); !r) {
        return std::unexpected(r.error());
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    }
  }
  auto a = view(from);
  if (!a) return std::unexpected(a.error());
  auto b = view(to);
  if (!b) return std::unexpected(b.error());
  std::vector<std::string> out;
  const auto& ea = a->manifest.entries;
  if (a->shadowed() && b->shadowed()) {
    auto listed = a->shadow->files(a->tree, b->tree);
    if (!listed) return std::unexpected(listed.error());
    out = std::move(*listed);
  } else {
    // The two sides name contents in different stores: only what is gone can be told.
    auto keep_absent = [&](const std::string& p) -> Result<void> {
      auto st = b->state(p, false);
      if (!st) return std::unexpected(st.error());
      if (st->kind == PathState::Kind::Absent) out.push_back(p);
      return {};
    };
    for (const auto& [p, entry] : a->listing) {
      if (auto r = keep_absent(p); !r) return std::unexpected(r.error());
    }
    marks::PathOf path(ea);
    for (std::uint32_t f = 0; f < ea.folders.size(); ++f) {
      for (const auto& [name, entry] : ea.folders[f].e) {
        if (auto r = keep_absent(std::string(path.with(f, name))); !r) return std::unexpected(r.error());
      }
    }
  }
  if (auto r = gone_folders(*a, *b, out); !r) return std::unexpected(r.error());
  if (auto r = gone_folders(*b, *a, out); !r) return std::unexpected(r.error());
  if (const Snapshots* s = shadow_of(*a, *b)) {
    // Paths of a git work tree start at its top; only the folder's are this runner's.
    std::erase_if(out, [&](const std::string& p) {
      return !s->in_folder(p.ends_with('/') ? std::string_view(p).substr(0, p.size() - 1) : std::string_view(p));
    });
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<FileDiff>> Local::diff(std::string_view from, std::string_view to,
                                          const std::vector<std::string>& paths) const {
  if (from == to || paths.empty()) return std::vector<FileDiff>{};
  auto a = view(from);
  if (!a) return std::unexpected(a.error());
  auto b = view(to);
  if (!b) return std::unexpected(b.error());
  std::vector<FileDiff> out;
  const bool both = a->shadowed() && b->shadowed();
  std::optional<ignore::Ignores> ignores;
  if (both) {
    // The shadow store answers for files; folders are told below.
    std::vector<std::string> files;
    for (const auto& p : paths) {
      if (!p.ends_with('/')) files.push_back(p);
    }
    auto records = a->shadow->diff(a->tree, b->tree, files);
    if (!records) return std::unexpected(records.error());
    out = std::move(*records);
  } else {
    ignores.emplace(folder);
  }
  for (const std::string& requested : paths) {
    bool is_folder = requested.ends_with('/');
    std::string q = is_folder ? requested.substr(0, requested.size() - 1) : requested;
    if (!safe_rel(q) || (both && !is_folder) || quor_remote::masked_secret(q)) continue;
    if (const Snapshots* s = shadow_of(*a, *b); s != nullptr && !s->in_folder(q)) continue;
    if (ignores) {
      ignores->ensure_path(q);
      if (ignores->ignored(q, is_folder)) continue;
    }
    auto sa = a->state(q, is_folder);
    if (!sa) return std::unexpected(sa.error());
    auto sb = b->state(q, is_folder);
    if (!sb) return std::unexpected(sb.error());
    if (*sa == *sb) continue;
    FileDiff d;
    d.file = requested;
    d.status = sa->kind == PathState::Kind::Absent   ? "added"
               : sb->kind == PathState::Kind::Absent ? "deleted"
                                                     : "modified";
    if (!is_folder) {
      auto ca = a->content(q);
      if (!ca) return std::unexpected(ca.error());
      auto cb = b->content(q);
      if (!cb) return std::unexpected(cb.error());
      bool missing = (!*ca && sa->kind != PathState::Kind::Absent) || (!*cb && sb->kind != PathState::Kind::Absent);
      if (!missing) {
        std::string_view old_bytes = *ca ? std::string_view(**ca) : std::string_view();
        std::string_view new_bytes = *cb ? std::string_view(**cb) : std::string_view();
        if (looks_binary(old_bytes) || looks_binary(new_bytes)) {
          d.binary = true;
        } else {
          std::tie(d.additions, d.deletions) = quor_snapshot::diff::counts(old_bytes, new_bytes);
        }
      }
    }
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const FileDiff& x, const FileDiff& y) { return x.file < y.file; });
  return out;
}

Result<std::string> Local::patch(std::string_view from, std::string_view to, std::string_view path) const {
  std::string p(path);
  if (!safe_rel(p) || quor_remote::masked_secret(p)) return quor_remote::fail(kHidden + p);
  if (!git) {
    ignore::Ignores ignores(folder);
    ignores.ensure_path(p);
    if (ignores.ignored(p, false)) return quor_remote::fail(kHidden + p);
  }
  auto a = view(from);
  if (!a) return std::unexpected(a.error());
  auto b = view(to);
  if (!b) return std::unexpected(b.error());
  // A git snapshot's paths start at the work tree top: only the folder's are shown.
  if (const Snapshots* s = shadow_of(*a, *b); s != nullptr && !s->in_folder(p)) return quor_remote::fail(kHidden + p);
  if (a->shadowed() && b->shadowed()) {
    auto text = a->shadow->patch(a->tree, b->tree, p);
    if (!text) return text;
    return only_path(*text, p);
  }
  auto ca = a->content(p);
  if (!ca) return std::unexpected(ca.error());
  auto cb = b->content(p);
  if (!cb) return std::unexpected(cb.error());
  if (!*ca && !*cb) return quor_remote::fail(kNotKept + p);
  std::string_view old_bytes = *ca ? std::string_view(**ca) : std::string_view();
  std::string_view new_bytes = *cb ? std::string_view(**cb) : std::string_view();
  if (looks_binary(old_bytes) || looks_binary(new_bytes)) {
    return "Binary files a/" + p + " and b/" + p + " differ\n";
  }
  return quor_remote::changes::clip_patch(quor_snapshot::diff::render(p, old_bytes, new_bytes)).first;
}

}  // namespace local
}  // namespace quor_snapshot
