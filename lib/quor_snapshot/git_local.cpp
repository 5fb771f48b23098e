// A git-mode snapshot of an attached folder: the shadow store records the tree, and a
// copy-store record in the store's folder "quor" names that tree and notes what git
// does not hold (ignored, secret and big files, nested repositories, unusual modes).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/ignore.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/walk.hpp"
#include "quor_sys/background.hpp"

namespace quor_snapshot::local {

namespace fs = std::filesystem;
using marks::Entry;
using marks::Why;

namespace {

constexpr std::uint64_t kBigIgnored = 2097152;

// Which folders the git-mode walk enters. The shadow store already holds what git
// tracks, so only the repository folders and what git ignores as a whole stay out.
walk::Outcome git_dir(const Local& local, const std::set<std::string>* ignored_dirs,
                      const ignore::Ignores& ignores, std::string_view rel, std::string_view name,
                      const walk::Parent& parent) {
  using walk::Act;
  if (walk::excluded_dir(local, parent, name)) return {Act::leave_out, Why::folder};
  if (rel == ".git") return {Act::leave_out, Why::repo};
  if (name == ".git") return {Act::opaque, Why::repo};
  if (walk::stands_below(parent, name, ".git", false)) return {Act::opaque, Why::repo};
  if (ignored_dirs != nullptr && ignored_dirs->count(std::string(rel))) return {Act::opaque, Why::ignored};
  ignores.ensure(parent.abs, parent.fd);
  auto d = ignores.decision(rel, true);
  if (d == ignore::Decision::not_ignored) return {Act::walk, Why::ignored};
  if (d == ignore::Decision::ignored) return {Act::opaque, Why::ignored};
  if (ignore::default_dir(name)) return {Act::opaque, Why::ignored};
  return {Act::walk, Why::ignored};
}

// Folders that git ignores as a whole are held as opaque `ignored` entries. The walk
// runs beside the recording and learns them only when the listing is done; a folder it
// entered before that loses what the walk found in it and becomes such an entry, just
// as if the walk had known it from the start.
void hold_ignored(const std::set<std::string>& ignored_dirs, walk::Walked& walked) {
  marks::Tree& tree = walked.entries;
  // Which ignored folder took each folder of the walk's tree, if one did. A folder
  // comes before every folder below it in the set, so the upper one takes them first.
  std::vector<std::uint32_t> taken(tree.folders.size(), marks::Tree::none);
  std::vector<char> reached(ignored_dirs.size(), 0);
  std::vector<const std::string*> dirs;
  for (const auto& d : ignored_dirs) {
    const std::uint32_t k = static_cast<std::uint32_t>(dirs.size());
    dirs.push_back(&d);
    std::size_t cut = d.rfind('/');
    const std::uint32_t above = tree.find_folder(cut == std::string::npos ? std::string_view() : std::string_view(d).substr(0, cut));
    const std::string_view name = cut == std::string::npos ? std::string_view(d) : std::string_view(d).substr(cut + 1);
    // Nothing of the walk there, or below a folder already taken.
    if (above == marks::Tree::none || taken[above] != marks::Tree::none) continue;
    auto& e = tree.folders[above].e;
    if (auto it = e.find(name); it != e.end()) {
      // Decided already by a rule that comes first (a repository) or as ignored. What
      // the walk itself noted there (an empty, unreadable or unvisited folder) gives way.
      if (it->second.k == marks::Kind::opaque && (it->second.w == Why::repo || it->second.w == Why::ignored)) continue;
      e.erase(it);
      reached[k] = 1;
    }
    const std::uint32_t at = tree.find_child(above, name);
    if (at == marks::Tree::none) continue;
    std::vector<std::uint32_t> todo{at};
    while (!todo.empty()) {
      marks::Tree::Folder& f = tree.folders[todo.back()];
      taken[todo.back()] = k;
      todo.pop_back();
      if (!f.e.empty()) reached[k] = 1;
      f.e.clear();
      for (const auto& [sub_name, sub] : f.d) todo.push_back(sub);
    }
  }
  std::erase_if(walked.seen, [&](const walk::Seen& seen) {
    const std::uint32_t k = taken[seen.folder];
    if (k != marks::Tree::none) reached[k] = 1;
    return k != marks::Tree::none;
  });
  for (std::size_t k = 0; k < dirs.size(); ++k) {
    if (reached[k]) tree.set(*dirs[k], Entry::opaque(Why::ignored));
  }
}

}  // namespace

// Folders of the work tree opened a component at a time and kept open while the paths
// asked for next share them: the files of a deep chain are read without ever naming
// a path too long for the system, and without walking down from the top for each.
class FolderChain {
 public:
  explicit FolderChain(const fs::path& top) : top_(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  // The bytes of the regular file `name` in the folder `dir` (relative, "/"-separated),
  // links on the way not followed; nullopt when it cannot be read.
  std::optional<std::string> read(std::string_view dir, const std::string& name) {
    int at = open_folder(dir);
    if (at < 0) return std::nullopt;
    // A file swapped for a pipe or a link meanwhile is not waited on nor followed.
    fsutil::Fd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fsutil::read_fd(fd.get());
  }

 private:
  int open_folder(std::string_view dir) {
    if (top_.get() < 0) return -1;
    std::size_t depth = 0, start = 0;
    // Keep the open folders that the path shares, close the rest.
    while (start < dir.size() && depth < names_.size()) {
      std::size_t cut = dir.find('/', start);
      if (cut == std::string_view::npos) cut = dir.size();
      if (dir.substr(start, cut - start) != names_[depth]) break;
      ++depth;
      start = cut + 1;
    }
    names_.resize(depth);
    fds_.resize(depth);
    while (start < dir.size()) {
      std::size_t cut = dir.find('/', start);
      if (cut == std::string_view::npos) cut = dir.size();
      std::string name(dir.substr(start, cut - start));
      int parent = fds_.empty() ? top_.get() : fds_.back().get();
      int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -1;
      names_.push_back(std::move(name));
      fds_.emplace_back(fd);
      start = cut + 1;
    }
    return fds_.empty() ? top_.get() : fds_.back().get();
  }

  fsutil::Fd top_;
  std::vector<std::string> names_;
  std::vector<fsutil::Fd> fds_;
};

Result<std::string> Local::track_git() const {
  const Snapshots& g = *git;
  const std::string f = g.folder == "." ? "" : g.folder;

  // The walk only gathers what lies in the folder; it runs beside the git commands.
  std::mutex known_mutex;
  std::shared_ptr<const std::set<std::string>> known;
  walk::Walked walked;
  std::thread walker;
  try {
    walker = std::thread([&] {
      ignore::Ignores ignores(g.top);
      ignores.ensure_path(f);
      std::shared_ptr<const std::set<std::string>> dirs;
      auto decide = [&](std::string_view rel, std::string_view name, const walk::Parent& parent) {
        if (!dirs) {
          std::lock_guard lock(known_mutex);
          dirs = known;
        }
        return git_dir(*this, dirs.get(), ignores, rel, name, parent);
      };
      walked = walk::walk(g.top, f, git_walk_limit, std::chrono::steady_clock::now() + walk_time, decide);
    });
  } catch (...) {
    std::abort();  // failed to spawn thread
  }

  // Both listings read the store index as the recording leaves it. When the recording
  // changes nothing (the usual case) that is the index as it is now, so they start at
  // once beside the recording; when the index did change they run again after it.
  // A recording of the whole work tree lists all index entries anyway, before and
  // after it changes them; those lists stand in for the indexed listing, which is the
  // same list for the whole work tree, as long as the store index is the file that
  // the recording left.
  const bool whole = f.empty();
  struct Lists {
    Result<std::set<std::string>> indexed;
    Result<std::vector<std::string>> listing;
  };
  auto both_lists = [&g](Lists& out, bool with_indexed) {
    std::thread t;
    if (with_indexed) {
      try {
        t = std::thread([&] { out.indexed = g.indexed(); });
      } catch (...) {
        std::abort();  // failed to spawn thread
      }
    }
    out.listing = g.ignored_listing();
    if (t.joinable()) t.join();
  };
  const fs::path index = g.store / "index";
  const auto index_before = fsutil::is_regular(g.store / "HEAD") ? file_identity(index) : std::optional<FileIdentity>();
  const bool had_index = index_before.has_value();
  Lists early;
  std::thread early_lists;
  if (had_index) {
    try {
      early_lists = std::thread([&] { both_lists(early, !whole); });
    } catch (...) {
      std::abort();  // failed to spawn thread
    }
  }
  IndexListing listed;
  std::set<std::string> unreadable;
  auto tree = g.track(whole ? &listed : nullptr, &unreadable);
  if (early_lists.joinable()) early_lists.join();
  if (tree && whole) early.indexed = std::set<std::string>(listed.before.begin(), listed.before.end());
  const auto index_after = file_identity(index);
  // The recording's list of the index it left, when that is still the store index.
  const bool recorded = tree && whole && listed.after_file && index_after == listed.after_file;
  auto indexed_now = [&]() -> Result<std::set<std::string>> {
    if (recorded) return std::set<std::string>(listed.after.begin(), listed.after.end());
    return g.indexed();
  };
  Lists lists;
  auto ignored_dirs = std::make_shared<std::set<std::string>>();
  if (tree) {
    const bool same = had_index && index_after == index_before;
    if (same && early.indexed && early.listing) {
      lists = std::move(early);
    } else if (had_index && early.indexed && early.listing) {
      // The recording changed the index. Files it added were not ignored, and files
      // it dropped because they are gone cannot be listed, so the ignored listing
      // stands unless an entry went whose file is still there (a secret or a file the
      // user's git now ignores).
      lists.indexed = indexed_now();
      bool dropped_present = false;
      if (lists.indexed) {
        for (const auto& p : *early.indexed) {
          struct stat st;
          if (!lists.indexed->count(p) && ::lstat((g.top / p).c_str(), &st) == 0) {
            dropped_present = true;
            break;
          }
        }
      }
      if (dropped_present) {
        lists.listing = g.ignored_listing();
      } else {
        lists.listing = std::move(early.listing);
      }
    } else if (recorded) {
      lists.indexed = indexed_now();
      lists.listing = g.ignored_listing();
    } else {
      both_lists(lists, true);
    }
    if (lists.listing) {
      for (const auto& p : *lists.listing) {
        if (p.ends_with('/')) ignored_dirs->insert(p.substr(0, p.size() - 1));
      }
      std::lock_guard lock(known_mutex);
      known = ignored_dirs;
    }
  }
  walker.join();
  if (!tree) return tree;
  if (!lists.indexed) return std::unexpected(lists.indexed.error());
  if (!lists.listing) return std::unexpected(lists.listing.error());
  std::set<std::string> indexed = std::move(*lists.indexed);
  hold_ignored(*ignored_dirs, walked);

  marks::Tree& entries = walked.entries;
  // Each file's path is made for the lookups that need it, in one buffer.
  marks::PathOf path(entries);

  // Files below the longest path git can name, and files whose names git's index
  // refuses: the walk reached them a folder at a time, their bytes are read the same
  // way and handed to the store. Without this a deep chain of folders would lose its
  // deepest files from every snapshot, and a file named ".GIT" would pass for ignored.
  {
    std::vector<FarFile> far;
    std::optional<ignore::Ignores> rules;
    FolderChain chain(g.top);
    for (const auto& seen : walked.seen) {
      const std::string_view p = path.with(seen.folder, seen.name);
      if (!runner_holds(p, seen.meta.link) || seen.name == ".git" || quor_remote::masked_secret(p) ||
          seen.meta.size > kBigIgnored) {
        continue;
      }
      if (!rules) rules.emplace(g.top);
      rules->ensure_path(p);
      if (rules->ignored(p, false)) continue;
      FarFile file{std::string(p), "120000", seen.link_to};
      if (!seen.meta.link) {
        const std::size_t cut = p.rfind('/');
        auto bytes = chain.read(cut == std::string_view::npos ? std::string_view() : p.substr(0, cut), seen.name);
        if (!bytes) {
          // Left out and named, as the recording names what git cannot read.
          unreadable.insert(std::string(p));
          continue;
        }
        file.mode = (seen.meta.mode & S_IXUSR) != 0 ? "100755" : "100644";
        file.bytes = std::move(*bytes);
      }
      far.push_back(std::move(file));
    }
    // Usually there are none, and none in the index to take out: no git then.
    const bool held = std::any_of(indexed.begin(), indexed.end(), [](const std::string& p) { return beyond_git(p); });
    if (!far.empty() || held) {
      auto with_far = g.track_far(*tree, far);
      if (!with_far) return with_far;
      *tree = std::move(*with_far);
      for (auto& file : far) indexed.insert(std::move(file.path));
    }
  }

  for (auto& seen : walked.seen) {
    const std::string_view p = path.with(seen.folder, seen.name);
    const walk::Meta& m = seen.meta;
    if (p == ".git") continue;  // a git link file at the top of the work tree
    auto& e = entries.folders[seen.folder].e;
    if (indexed.count(std::string(p))) {
      bool usual = m.mode == 0644 || m.mode == 0664 || m.mode == 0755 || m.mode == 0775;
      if (!m.link && !usual) e.insert_or_assign(std::move(seen.name), Entry::file("", 0, 0, 0, m.mode));
      continue;
    }
    Why why = seen.name == ".git"                 ? Why::repo
              : quor_remote::masked_secret(p)     ? Why::secret
              : !unreadable.empty() && unreadable.count(std::string(p)) ? Why::unreadable
              : m.size <= kBigIgnored             ? Why::ignored
                                                  : Why::big;
    e.insert_or_assign(std::move(seen.name), Entry::skip(why, m.size, m.mtime));
  }

  marks::Store store{g.store / "quor"};
  marks::Manifest manifest;
  manifest.git = *tree;
  manifest.worktree = quor_remote::unicode::lossy(g.top.native());
  manifest.entries = std::move(entries);
  auto root_id = store.put(manifest);
  if (!root_id) return root_id;
  store.set_latest(*root_id, fsutil::now_ns());
  if (auto pinned = g.keep_ref(*tree); !pinned) return std::unexpected(pinned.error());
  if (tended(store.root)) {
    try {
      quor_sys::background::start([g, store, retention = retention, cap = store_cap] {
        // Never beside a recording into this store: its git may be writing into a
        // folder of objects that the repack empties and removes.
        std::lock_guard held(store_lock(g.store));
        (void)g.maintain(retention, cap);
        if (!quor_sys::background::stopping()) store.expire(retention, cap, std::chrono::seconds(3600));
      });
    } catch (...) {
      std::abort();  // failed to spawn thread
    }
  }
  return root_id;
}

}  // namespace quor_snapshot::local
