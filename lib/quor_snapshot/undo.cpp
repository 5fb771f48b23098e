#include "quor_snapshot/undo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "quor_remote/reply.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/snap_act.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/walk.hpp"

namespace quor_snapshot {

namespace fs = std::filesystem;

bool parents_real(const fs::path& base, std::string_view rel) {
  for (std::size_t cut = rel.find('/'); cut != std::string_view::npos; cut = rel.find('/', cut + 1)) {
    struct stat st;
    if (fsutil::lstat_below(base, rel.substr(0, cut), st)) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (errno != ENOENT) {
      return false;
    }
  }
  return true;
}

namespace local {

using marks::Entry;
using marks::Kind;
using Map = std::map<std::string, std::string>;
using fsutil::Fd;

namespace {

constexpr std::size_t kLostLimit = 200;
constexpr char kNotRestored[] = "되돌리지 못한 파일: ";

// The folder that holds `rel` below `base`, opened one component at a time without
// following links. A parent that is a link or a file gives `not_folder`; a missing one
// gives `missing` unless `create` makes it (mode 0777, less the umask).
struct Parent {
  enum class Status { ok, missing, not_folder, error } status = Status::error;
  Fd dir;
  std::string name;  // the last component of rel
};

Parent open_parent(const fs::path& base, std::string_view rel, bool create) {
  Parent out;
  Fd cur(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return out;
  std::size_t start = 0;
  for (std::size_t cut = rel.find('/'); cut != std::string_view::npos; cut = rel.find('/', start)) {
    std::string piece(rel.substr(start, cut - start));
    start = cut + 1;
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.get(), piece.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), piece.c_str(), 0777) != 0 && errno != EEXIST) return out;
      fd = ::openat(cur.get(), piece.c_str(), flags);
    }
    if (fd < 0) {
      if (errno == ENOENT) {
        out.status = Parent::Status::missing;
      } else if (errno == ELOOP || errno == ENOTDIR) {
        out.status = Parent::Status::not_folder;
      }
      return out;
    }
    cur = Fd(fd);
  }
  out.dir = std::move(cur);
  out.name = std::string(rel.substr(start));
  out.status = Parent::Status::ok;
  return out;
}

std::optional<struct stat> stat_at(const Parent& p) {
  struct stat st;
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> lstat_path(const fs::path& base, std::string_view rel) {
  struct stat st;
  if (!fsutil::lstat_below(base, rel, st)) return std::nullopt;
  return st;
}

// Some component of `rel` is the ".git" beside it under another name (a file system
// that folds letter case, or short names): the same file as that ".git".
bool in_repository_folder(const fs::path& base, std::string_view rel) {
  for (std::size_t slash = 0; slash != std::string_view::npos;) {
    slash = rel.find('/', slash == 0 ? 0 : slash + 1);
    const std::string_view upto = rel.substr(0, slash);
    const std::size_t cut = upto.rfind('/');
    // Only a name that git refuses can be ".git" under another name; looking at every
    // folder of a deep path would cost the square of its depth.
    if (!git_refuses(upto.substr(cut == std::string_view::npos ? 0 : cut + 1), false)) continue;
    const std::string dotgit = cut == std::string_view::npos ? ".git" : std::string(upto.substr(0, cut)) + "/.git";
    auto here = lstat_path(base, upto);
    auto repo = lstat_path(base, dotgit);
    if (!here || !repo) continue;
    if (here->st_dev == repo->st_dev && here->st_ino == repo->st_ino) return true;
  }
  return false;
}

// A folder stands at `rel` below `base`, links followed.
bool folder_at(const fs::path& base, std::string_view rel) {
  fsutil::Below at = fsutil::below(base, rel);
  struct stat st;
  return !at.name.empty() && ::fstatat(at.at(), at.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

std::string temp_name() {
  return ".quor-undo-" + std::to_string(::getpid()) + "-" + std::to_string(next_count());
}

const Entry* file_entry(const View& v, const std::string& rel) {
  const Entry* e = v.manifest.entries.find(rel);
  return e != nullptr && e->k == Kind::file ? e : nullptr;
}

// The blob's bytes into a new file beside the target, then renamed over it. The
// temporary name is created exclusively and never followed, and its mode and time
// are set through the descriptor, so nobody who can write to the folder can point
// the write elsewhere. The copy is hashed on its way: a stored copy that no longer
// holds the content it is named after (cut short, altered) never replaces the file.
bool write_file(const View& v, const Parent& parent, const std::string& rel, const std::string& id) {
  if (!v.store) return false;
  Fd src(::open(marks::Store{*v.store}.blob(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (src.get() < 0) return false;
  std::string tmp = temp_name();
  Fd out(::openat(parent.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;  // someone else's name: neither used nor removed
  bool ok = true;
  Sha256 sha;
  std::vector<char> buf(65536);
  while (ok) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    sha.update(buf.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; done < n && ok;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  ok = ok && hex(sha.finish()) == id;
  const Entry* e = file_entry(v, rel);
  const mode_t mode = e != nullptr ? static_cast<mode_t>(e->m & 07777) : 0644;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ok = ok && ::fchmod(out.get(), 0600) == 0 && ::futimens(out.get(), times) == 0 && ::fchmod(out.get(), mode) == 0;
  ok = out.close() && ok;
  ok = ok && ::renameat(parent.dir.get(), tmp.c_str(), parent.dir.get(), parent.name.c_str()) == 0;
  if (!ok) ::unlinkat(parent.dir.get(), tmp.c_str(), 0);
  return ok;
}

// Bytes into a new file beside the target, given its mode, then renamed over it; the
// same care as for a blob of the copy store.
bool write_bytes(const Parent& parent, std::string_view bytes, mode_t mode) {
  std::string tmp = temp_name();
  Fd out(::openat(parent.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; done < bytes.size() && ok;) {
    ssize_t w = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += static_cast<std::size_t>(w);
  }
  ok = ok && ::fchmod(out.get(), mode) == 0;
  ok = out.close() && ok;
  ok = ok && ::renameat(parent.dir.get(), tmp.c_str(), parent.dir.get(), parent.name.c_str()) == 0;
  if (!ok) ::unlinkat(parent.dir.get(), tmp.c_str(), 0);
  return ok;
}

bool write_link(const Parent& parent, const std::string& to) {
  std::string tmp = temp_name();
  if (::symlinkat(to.c_str(), parent.dir.get(), tmp.c_str()) != 0) return false;
  if (::renameat(parent.dir.get(), tmp.c_str(), parent.dir.get(), parent.name.c_str()) == 0) return true;
  ::unlinkat(parent.dir.get(), tmp.c_str(), 0);
  return false;
}

// Removes the empty parent folders of `rel` that the snapshot does not hold, nearest
// first, up to the first one it holds or cannot remove.
void drop_empty_parents(const View& v, std::string_view rel) {
  for (std::size_t cut = rel.rfind('/'); cut != std::string_view::npos; cut = rel.rfind('/', cut - 1)) {
    std::string_view up = rel.substr(0, cut);
    // A git view starts at the work tree top: the attached folder and what lies above
    // it are never undone away.
    if (v.shadow && !v.shadow->in_folder(up)) return;
    auto st = v.state(up, true);
    if (!st || st->kind != PathState::Kind::Absent) return;
    Parent p = open_parent(v.base, up, false);
    if (p.status != Parent::Status::ok || ::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) return;
    if (cut == 0) return;
  }
}

// Whether the view's git tree records the file as executable.
bool tree_executable(const View& v, const std::string& rel) {
  auto it = v.listing.find(rel);
  return it != v.listing.end() && it->second.first == "100755";
}

// Sets the mode of the regular file `rel` through a descriptor of its own, so a link
// put in its place is never followed.
void set_mode(const View& v, const std::string& rel, mode_t mode) {
  Parent p = open_parent(v.base, rel, false);
  if (p.status != Parent::Status::ok) return;
  Fd fd(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.get(), mode);
}

std::size_t slashes(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')); }

}  // namespace

bool mode_differs(const View& v, const std::string& rel, const PathState& target) {
  if (target.kind != PathState::Kind::File) return false;
  const Entry* e = file_entry(v, rel);
  auto st = lstat_path(v.base, rel);
  if (!st || !S_ISREG(st->st_mode)) return false;
  if (e != nullptr) return (st->st_mode & 07777) != (e->m & 07777);
  if (!v.shadowed()) return false;
  return ((st->st_mode & S_IXUSR) != 0) != tree_executable(v, rel);
}

void carry_out(const std::vector<Todo>& todos, Map& failed) {
  auto fail = [&](const Todo& t, const char* why) { failed.insert_or_assign(t.item_file, why); };

  // Removals: files before folders, shallow files first, deep folders first.
  std::vector<const Todo*> removals;
  for (const Todo& t : todos) {
    if (t.target.kind == PathState::Kind::Absent) {
      removals.push_back(&t);
    } else if (t.target.kind == PathState::Kind::Dir && !t.is_folder) {
      auto st = lstat_path(t.in_view->base, t.rel_path);
      if (st && !S_ISDIR(st->st_mode)) removals.push_back(&t);
    }
  }
  std::stable_sort(removals.begin(), removals.end(), [](const Todo* a, const Todo* b) {
    if (a->is_folder != b->is_folder) return !a->is_folder;
    return a->is_folder ? slashes(a->rel_path) > slashes(b->rel_path) : slashes(a->rel_path) < slashes(b->rel_path);
  });
  for (const Todo* t : removals) {
    const View& v = *t->in_view;
    if (!parents_real(v.base, t->rel_path)) {
      fail(*t, "link");
      continue;
    }
    Parent p = open_parent(v.base, t->rel_path, false);
    if (p.status == Parent::Status::not_folder) {
      fail(*t, "link");
      continue;
    }
    if (p.status == Parent::Status::ok) {
      if (auto st = stat_at(p)) {
        if (::unlinkat(p.dir.get(), p.name.c_str(), S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0) != 0) {
          // A folder that cannot go (the user keeps files in it) is reported too.
          fail(*t, "failed");
          continue;
        }
      }
    } else if (p.status == Parent::Status::error) {
      fail(*t, "failed");
      continue;
    }
    drop_empty_parents(v, t->rel_path);
  }

  // Writes. Targets of git views are gathered per shadow store and tree and written
  // by one checkout each; the mode to give a file afterwards is decided now.
  struct Batched {
    const Todo* todo;
    std::optional<mode_t> mode;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Batched>> batches;
  for (const Todo& t : todos) {
    if (t.target.kind != PathState::Kind::File && t.target.kind != PathState::Kind::Link) continue;
    const View& v = *t.in_view;
    Parent p = open_parent(v.base, t.rel_path, true);
    if (p.status != Parent::Status::ok) {
      fail(t, p.status == Parent::Status::not_folder ? "link" : "failed");
      continue;
    }
    auto st = stat_at(p);
    if (st && S_ISDIR(st->st_mode)) {
      if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) {
        fail(t, "failed");
        continue;
      }
    }
    if (!v.shadow) {
      bool ok = t.target.kind == PathState::Kind::File ? write_file(v, p, t.rel_path, t.target.text)
                                                       : write_link(p, t.target.text);
      if (!ok) fail(t, "failed");
      continue;
    }
    std::optional<mode_t> mode;
    if (const Entry* e = file_entry(v, t.rel_path)) {
      mode = static_cast<mode_t>(e->m & 07777);
    } else if (st && S_ISREG(st->st_mode)) {
      mode_t bits = st->st_mode & 07777;
      if (bits != 0755 && bits != 0644) {
        // The user's own permission bits stay, with the executable bits the tree records.
        bits = tree_executable(v, t.rel_path) ? (bits | ((bits & 0444) >> 2) | S_IXUSR) : (bits & ~mode_t{0111});
        mode = bits;
      }
    }
    if (runner_holds(t.rel_path, t.target.kind == PathState::Kind::Link)) {
      // git cannot write what it cannot name: the recorded bytes are written here. A
      // name that git refuses may be the repository's own folder on this file system
      // (".GIT" where letter case does not count): nothing is written into that.
      if (in_repository_folder(v.base, t.rel_path)) {
        fail(t, "repo");
        continue;
      }
      auto bytes = v.shadow->blob(t.target.text);
      bool ok = bytes.has_value();
      if (ok && t.target.kind == PathState::Kind::Link) {
        ok = write_link(p, *bytes);
      } else if (ok) {
        ok = write_bytes(p, *bytes, mode ? *mode : (tree_executable(v, t.rel_path) ? 0755 : 0644));
      }
      if (!ok) fail(t, "failed");
      continue;
    }
    batches[{v.shadow->store.string(), v.tree}].push_back({&t, mode});
  }
  for (const auto& [key, batch] : batches) {
    const View& v = *batch.front().todo->in_view;
    std::vector<std::string> paths;
    for (const auto& b : batch) paths.push_back(b.todo->rel_path);
    if (!v.shadow->checkout(v.tree, paths)) {
      // One path the tree cannot give fails the whole checkout: each on its own, and
      // the verification tells what still is not back.
      for (const auto& one : paths) (void)v.shadow->checkout(v.tree, {one});
    }
    for (const auto& b : batch) {
      if (b.todo->target.kind == PathState::Kind::File && b.mode) set_mode(*b.todo->in_view, b.todo->rel_path, *b.mode);
    }
  }

  // Folders.
  for (const Todo& t : todos) {
    if (t.target.kind != PathState::Kind::Dir) continue;
    Parent p = open_parent(t.in_view->base, t.rel_path, true);
    if (p.status != Parent::Status::ok) {
      fail(t, "failed");
      continue;
    }
    if (!stat_at(p) && ::mkdirat(p.dir.get(), p.name.c_str(), 0777) != 0) fail(t, "failed");
  }

  // Verification: whatever does not match its target now was not brought back. The
  // git views' present hashes are taken afresh first.
  std::map<View*, std::vector<std::string>> rehash;
  for (const Todo& t : todos) {
    if (!t.is_folder && t.in_view->shadow) rehash[t.in_view].push_back(t.rel_path);
  }
  for (auto& [v, rels] : rehash) {
    v->hashes.clear();
    v->hash_now(rels);
  }
  for (const Todo& t : todos) {
    if (t.is_folder || failed.count(t.item_file) != 0) continue;
    const View& v = *t.in_view;
    if (v.on_disk(t.rel_path) != t.target || mode_differs(v, t.rel_path, t.target)) fail(t, "failed");
  }
}

Result<quor_remote::UndoReport> Local::undo(const quor_remote::UndoPlan& plan, bool apply, bool overwrite) const {
  std::lock_guard lock(snapshot_lock());
  std::vector<std::optional<View>> views;
  views.reserve(plan.trees.size());
  for (const auto& id : plan.trees) {
    auto v = view(id);
    views.push_back(v ? std::optional<View>(std::move(*v)) : std::nullopt);
  }
  // The present object ids of each git view's files, in one git call per view.
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (!views[i] || !views[i]->shadow) continue;
    std::vector<std::string> rels;
    for (const auto& item : plan.items) {
      if (item.to == i && safe_rel(item.file)) rels.push_back(item.file);
    }
    views[i]->hash_now(rels);
  }
  auto opened = [&](std::optional<std::uint32_t> i) -> View* {
    return i && *i < views.size() && views[*i] ? &*views[*i] : nullptr;
  };

  std::set<std::string> item_files;
  for (const auto& item : plan.items) item_files.insert(item.file);

  quor_remote::UndoReport report;
  Map lost;
  Map lost_items;  // items that cannot be brought back, in the order of the plan's files
  std::vector<Todo> todos;
  for (const auto& item : plan.items) {
    const bool is_folder = item.file.ends_with('/');
    const std::string p = is_folder ? item.file.substr(0, item.file.size() - 1) : item.file;
    auto lose = [&](std::string why) {
      lost.insert_or_assign(item.file, why);
      lost_items.insert_or_assign(item.file, std::move(why));
    };
    View* v = opened(item.to);
    if (v == nullptr) {
      lose("expired");
      continue;
    }
    if (!safe_rel(p)) {
      lose("link");
      continue;
    }
    if (quor_remote::masked_secret(p)) {
      lose("secret");
      continue;
    }
    // The folder itself is no item: a git view's paths start above it.
    if (!path_within(v->base / p, folder) || walk::same_path(v->base / p, folder)) {
      lose("failed");
      continue;
    }
    auto target = v->state(p, is_folder);
    if (!target) return std::unexpected(target.error());
    if (target->kind == PathState::Kind::Skipped) {
      lose(target->text);
      continue;
    }
    // The folders on the way are looked at a component at a time from the one above:
    // naming each from the base would cost the square of a deep path's length.
    bool below_link = false;
    {
      Fd cur(::open(v->base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      bool by_path = cur.get() < 0;  // past a link that is an item itself: as a path would go
      std::size_t start = 0;
      for (std::size_t cut = p.find('/'); cut != std::string::npos && !below_link; cut = p.find('/', cut + 1)) {
        const std::string prefix = p.substr(0, cut);
        const std::string piece = p.substr(start, cut - start);
        start = cut + 1;
        const bool item = item_files.count(prefix) != 0;
        if (by_path) {
          if (item) continue;
          auto st = lstat_path(v->base, prefix);
          below_link = st && S_ISLNK(st->st_mode);
          continue;
        }
        struct stat st;
        // Nothing there, or no folder: nothing further down can be looked at either.
        if (::fstatat(cur.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (S_ISLNK(st.st_mode)) {
          below_link = !item;
          by_path = true;
          continue;
        }
        if (!S_ISDIR(st.st_mode)) break;
        cur = Fd(::openat(cur.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        by_path = cur.get() < 0;
      }
    }
    if (below_link) {
      lose("link");
      continue;
    }

    PathState now = v->on_disk(p);
    if (now == *target && !mode_differs(*v, p, *target)) continue;
    bool conflict = false;
    if (now.kind != PathState::Kind::Absent && !is_folder) {
      bool changed = true;
      if (const View* e = opened(item.expect)) {
        auto expected = e->state(p, false);
        if (!expected) return std::unexpected(expected.error());
        changed = now != *expected;
      }
      if (item.since) {
        for (std::size_t k = *item.since; k + 1 < plan.spans.size(); ++k) {
          const View* after = opened(plan.spans[k].second);
          const View* before = opened(plan.spans[k + 1].first);
          if (after == nullptr || before == nullptr) continue;
          auto x = after->state(p, false);
          if (!x) return std::unexpected(x.error());
          auto y = before->state(p, false);
          if (!y) return std::unexpected(y.error());
          if (*x != *y) changed = true;
        }
      }
      conflict = changed;
    }
    if (conflict) report.conflicts.push_back(item.file);
    todos.push_back(Todo{std::move(*target), item.file, p, v, is_folder});
  }

  // Files the agent's actions changed although the snapshots never kept them.
  for (const auto& [before, after] : plan.spans) {
    const View* a = opened(before);
    const View* b = opened(after);
    if (a == nullptr || b == nullptr) continue;
    // Both records folder by folder: a path is made only for what is looked at on
    // disk or reported.
    const marks::Tree& ta = a->manifest.entries;
    const marks::Tree& tb = b->manifest.entries;
    const std::vector<std::uint32_t> in_b = marks::matching(ta, tb);
    marks::PathOf path(ta);
    for (std::uint32_t f = 0; f < ta.folders.size(); ++f) {
      for (const auto& [name, e] : ta.folders[f].e) {
        if (e.k != Kind::skip && e.k != Kind::opaque) continue;
        const Entry* o = nullptr;
        if (in_b[f] != marks::Tree::none) {
          const auto& eb = tb.folders[in_b[f]].e;
          if (auto other = eb.find(name); other != eb.end()) o = &other->second;
        }
        if (e.k == Kind::skip) {
          if (o != nullptr && (o->k == Kind::file || o->k == Kind::skip) && o->s == e.s && o->t == e.t) continue;
          const std::string q(path.with(f, name));
          auto st = lstat_path(a->base, q);
          if (st && static_cast<std::uint64_t>(st->st_size) == e.s && fsutil::mtime_ns(*st) == e.t) continue;
          lost.insert_or_assign(q, std::string(marks::why_word(e.w)));
        } else if (e.w != marks::Why::time && e.w != marks::Why::many) {
          if (o != nullptr && *o == e) continue;
          const std::string q(path.with(f, name));
          // Still a folder, or a link to one (a package folder moved elsewhere and
          // linked back): what it held may well still be there.
          if (folder_at(a->base, q)) continue;
          lost.insert_or_assign((q.empty() ? std::string(".") : q) + "/", std::string(marks::why_word(e.w)));
        }
      }
    }
    if (a->shadow && !lstat_path(a->base, ".git")) lost.insert_or_assign(".git/", "repo");
  }
  for (const Todo& t : todos) lost.erase(t.item_file);
  report.lost_total = lost.size();
  for (const auto& [file, why] : lost) {
    if (report.lost.size() == kLostLimit) break;
    report.lost.push_back({file, why});
  }
  if (!apply) return report;

  if (!overwrite) {
    std::set<std::string> conflicts(report.conflicts.begin(), report.conflicts.end());
    std::erase_if(todos, [&](const Todo& t) { return conflicts.count(t.item_file) != 0; });
  }
  Map failed;
  // An item that could not even be looked at was not brought back either: that is a
  // failure of this undo, not something to pass over in silence.
  for (const auto& [file, why] : lost_items) {
    if (std::none_of(todos.begin(), todos.end(), [&](const Todo& t) { return t.item_file == file; })) {
      failed.insert_or_assign(file, why);
    }
  }
  carry_out(todos, failed);
  for (const auto& [file, why] : failed) report.failed.push_back({file, why});
  return report;
}

Result<void> Local::restore(const std::vector<std::pair<std::string, std::string>>& files) const {
  auto report = undo(quor_remote::restore_plan(files), true, true);
  if (!report) return std::unexpected(report.error());
  if (report->failed.empty()) return {};
  std::string names;
  for (const auto& f : report->failed) {
    if (!names.empty()) names += ", ";
    names += f.file;
  }
  return quor_remote::fail(kNotRestored + names);
}

}  // namespace local
}  // namespace quor_snapshot
