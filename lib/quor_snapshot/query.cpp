#include "quor_snapshot/query.hpp"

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

const Entry* find(const std::map<std::string, Entry>& entries, const std::string& path) {
  auto it = entries.find(path);
  return it == entries.end() ? nullptr : &it->second;
}

// Folders recorded empty in `a` that `b` holds nothing of, as "path/".
Result<void> gone_folders(const View& a, const View& b, std::vector<std::string>& out) {
  for (const auto& [p, e] : a.manifest.entries) {
    if (e.k != Kind::dir) continue;
    const Entry* other = find(b.manifest.entries, p);
    if (other != nullptr && other->k == Kind::dir) continue;
    auto under = b.any_under(p);
    if (!under) return std::unexpected(under.error());
    if (!*under && !b.manifest.unknown(p)) out.push_back(p + "/");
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

Result<View> Local::view(std::string_view id) const {
  View v;
  if (!is_id(id)) {
    // Any other id names a tree of the folder's shadow store.
    if (!git) return quor_remote::fail(kExpired);
    v.shadow = *git;
    v.tree = std::string(id);
    v.base = git->top;
  } else {
    std::vector<fs::path> candidates;
    if (git) candidates.push_back(git->store / "quor");
    candidates.push_back(store_dir(*this));
    if (auto listed = fsutil::list(store_root)) {
      for (const auto& e : *listed) candidates.push_back(store_root / e.name / "quor");
    }
    std::optional<Store> chosen;
    for (const auto& c : candidates) {
      Store s{c};
      if (s.has(id)) {
        chosen = s;
        break;
      }
    }
    if (!chosen) return quor_remote::fail(kExpired);
    auto manifest = chosen->get(id);
    if (!manifest) return std::unexpected(manifest.error());
    fs::path worktree(manifest->worktree);
    if (manifest->worktree.empty() || !path_within(folder, worktree)) return quor_remote::fail(kOtherFolder);
    if (manifest->git) {
      // Taken in a git work tree: the tree lies in the shadow store that holds this
      // copy store, and this view looks at the part of it that is this folder.
      fs::path below = folder.lexically_normal().lexically_relative(worktree.lexically_normal());
      std::string rel = quor_remote::unicode::lossy(below.generic_string());
      std::replace(rel.begin(), rel.end(), '\\', '/');
      if (rel.empty()) rel = ".";
      v.shadow = Snapshots::open_store(chosen->root.parent_path(), worktree, rel);
      v.tree = *manifest->git;
    } else if (!walk::same_path(worktree, folder)) {
      return quor_remote::fail(kOtherFolder);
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
  std::string p(path);
  if (!folder) {
    if (auto it = listing.find(p); it != listing.end()) {
      return it->second.first == "120000" ? PathState::link(it->second.second) : PathState::file(it->second.second);
    }
  }
  if (const Entry* e = find(manifest.entries, p)) {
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
  const Entry* e = find(manifest.entries, std::string(path));
  if (e == nullptr) return std::nullopt;
  if (e->k == Kind::link) return std::optional<std::string>(e->to);
  if (e->k != Kind::file || e->s > kContentCap) return std::nullopt;
  std::error_code err;
  auto bytes = fsutil::read_file(Store{*store}.blob(e->h), err);
  if (!bytes) return std::unexpected(quor_remote::Error(kFileExpired).with(err.message()));
  return bytes;
}

PathState View::on_disk(std::string_view path) const {
  fs::path at = base / std::string(path);
  struct stat st;
  if (::lstat(at.c_str(), &st) != 0) return PathState::absent();
  if (S_ISDIR(st.st_mode)) return PathState::dir();
  if (S_ISLNK(st.st_mode)) {
    if (!shadow) return PathState::link(link_text(at));
    auto id = shadow->hash_bytes(link_text(at));
    if (!id || id->empty()) return PathState::skipped(marks::Why::unreadable);
    return PathState::link(*id);
  }
  if (!shadow) {
    auto h = file_hash(at);
    if (!h) return PathState::skipped(marks::Why::unreadable);
    return PathState::file(*h);
  }
  // git would block reading a pipe; only regular files are hashed.
  if (!S_ISREG(st.st_mode)) return PathState::skipped(marks::Why::unreadable);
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
    if (p.find('\n') != std::string::npos) continue;
    if (::lstat((base / p).c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept.push_back(p);
  }
  auto ids = shadow->hash_files(kept);
  if (!ids || ids->size() != kept.size()) return;
  hashes.clear();
  for (std::size_t i = 0; i < kept.size(); ++i) hashes.insert_or_assign(kept[i], (*ids)[i]);
}

Result<std::vector<std::string>> Local::files(std::string_view from, std::string_view to) const {
  if (from == to) return std::vector<std::string>{};
  auto a = view(from);
  if (!a) return std::unexpected(a.error());
  auto b = view(to);
  if (!b) return std::unexpected(b.error());
  std::vector<std::string> out;
  const auto& ea = a->manifest.entries;
  const auto& eb = b->manifest.entries;
  if (a->shadowed() && b->shadowed()) {
    auto listed = a->shadow->files(a->tree, b->tree);
    if (!listed) return std::unexpected(listed.error());
    out = std::move(*listed);
  } else if (a->shadowed() || b->shadowed()) {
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
    for (const auto& [p, entry] : ea) {
      if (auto r = keep_absent(p); !r) return std::unexpected(r.error());
    }
  } else {
    std::optional<ignore::Ignores> ignores;
    if (!git) ignores.emplace(folder);
    auto decide = [&](const std::string& p, const Entry* x, const Entry* y) {
      if (ignores) {
        ignores->ensure_path(p);
        if (ignores->ignored(p, false)) return;
      }
      if (x != nullptr && y != nullptr && same_entry(*x, *y)) return;
      if (x != nullptr && (x->k == Kind::file || x->k == Kind::link)) {
        out.push_back(p);
      } else if (x == nullptr || x->k == Kind::dir) {
        if (y != nullptr && (y->k == Kind::file || y->k == Kind::link) && !a->manifest.unknown(p)) out.push_back(p);
      }
    };
    // Both maps in one ordered pass: every path once.
    auto ia = ea.begin(), ib = eb.begin();
    while (ia != ea.end() || ib != eb.end()) {
      if (ib == eb.end() || (ia != ea.end() && ia->first < ib->first)) {
        decide(ia->first, &ia->second, nullptr);
        ++ia;
      } else if (ia == ea.end() || ib->first < ia->first) {
        decide(ib->first, nullptr, &ib->second);
        ++ib;
      } else {
        decide(ia->first, &ia->second, &ib->second);
        ++ia;
        ++ib;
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
