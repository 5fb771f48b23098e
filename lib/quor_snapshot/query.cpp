#include "quor_snapshot/query.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "quor_remote/changes.hpp"
#include "quor_remote/reply.hpp"
#include "quor_remote/secret.hpp"
#include "quor_snapshot/diff.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/ignore.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/walk.hpp"

namespace quor_snapshot {

namespace fs = std::filesystem;

bool safe_relative(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  if (text.size() >= 2 && text[1] == ':') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = text.find('/', start);
    std::string_view piece = text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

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

}  // namespace

bool looks_binary(std::string_view bytes) {
  return !bytes.empty() && std::memchr(bytes.data(), 0, std::min(bytes.size(), kBinaryProbe)) != nullptr;
}

const fs::path& Local::root() const {
  // Git mode: the work tree top of the shadow store.
  return folder;
}

Result<View> Local::view(std::string_view id) const {
  if (!is_id(id)) {
    // Git mode: any other id names a tree of the shadow store.
    return quor_remote::fail(kExpired);
  }
  // Git mode: the shadow store's own copy store "quor" comes first.
  std::vector<fs::path> candidates{store_dir(*this)};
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
    // Git mode: the record names a tree of the shadow store beside the copy store,
    // which this build cannot read.
    return quor_remote::fail(kExpired);
  }
  if (!walk::same_path(worktree, folder)) return quor_remote::fail(kOtherFolder);
  View v;
  v.manifest = std::move(*manifest);
  v.base = worktree;
  v.store = chosen->root;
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
    // Git mode: the link text's object id in the shadow store.
    return PathState::link(link_text(at));
  }
  // Git mode: the file's object id, from `hashes` or the shadow store.
  auto h = file_hash(at);
  if (!h) return PathState::skipped(marks::Why::unreadable);
  return PathState::file(*h);
}

Result<std::vector<std::string>> Local::files(std::string_view from, std::string_view to) const {
  if (from == to) return std::vector<std::string>{};
  auto a = view(from);
  if (!a) return std::unexpected(a.error());
  auto b = view(to);
  if (!b) return std::unexpected(b.error());
  std::vector<std::string> out;
  // Git mode: both shadowed asks the shadow store for the changed files; one
  // shadowed keeps the paths of `a` that `b` does not hold. Copy mode follows.
  ignore::Ignores ignores(folder);
  const auto& ea = a->manifest.entries;
  const auto& eb = b->manifest.entries;
  auto decide = [&](const std::string& p, const Entry* x, const Entry* y) {
    ignores.ensure_path(p);
    if (ignores.ignored(p, false)) return;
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
  if (auto r = gone_folders(*a, *b, out); !r) return std::unexpected(r.error());
  if (auto r = gone_folders(*b, *a, out); !r) return std::unexpected(r.error());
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
  // Git mode: with both views shadowed, the shadow store answers the file paths and
  // no ignore rules apply.
  std::optional<ignore::Ignores> ignores;
  ignores.emplace(folder);
  for (const std::string& requested : paths) {
    bool is_folder = requested.ends_with('/');
    std::string q = is_folder ? requested.substr(0, requested.size() - 1) : requested;
    if (!safe_relative(q) || quor_remote::masked_secret(q)) continue;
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
  if (!safe_relative(p) || quor_remote::masked_secret(p)) return quor_remote::fail(kHidden + p);
  // Git mode: ignore rules are git's business; the shadow store renders the patch
  // when both views are shadowed.
  ignore::Ignores ignores(folder);
  ignores.ensure_path(p);
  if (ignores.ignored(p, false)) return quor_remote::fail(kHidden + p);
  auto a = view(from);
  if (!a) return std::unexpected(a.error());
  auto b = view(to);
  if (!b) return std::unexpected(b.error());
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
