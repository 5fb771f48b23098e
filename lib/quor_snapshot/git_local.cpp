// A git-mode snapshot of an attached folder: the shadow store records the tree, and a
// copy-store record in the store's folder "quor" names that tree and notes what git
// does not hold (ignored, secret and big files, nested repositories, unusual modes).
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/ignore.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/walk.hpp"

namespace quor_snapshot::local {

namespace fs = std::filesystem;
using marks::Entry;
using marks::Why;

namespace {

constexpr std::uint64_t kBigIgnored = 2097152;

// Which folders the git-mode walk enters. The shadow store already holds what git
// tracks, so only the repository folders and what git ignores as a whole stay out.
walk::Outcome git_dir(const Local& local, const std::set<std::string>& ignored_dirs,
                      const ignore::Ignores& ignores, std::string_view rel, std::string_view name,
                      const fs::path& parent) {
  using walk::Act;
  fs::path dir = parent / std::string(name);
  for (const auto& ex : local.excluded) {
    if (walk::same_path(dir, ex)) return {Act::leave_out, Why::folder};
  }
  if (rel == ".git") return {Act::leave_out, Why::repo};
  if (name == ".git") return {Act::opaque, Why::repo};
  struct stat st;
  if (::stat((dir / ".git").c_str(), &st) == 0) return {Act::opaque, Why::repo};
  if (ignored_dirs.count(std::string(rel))) return {Act::opaque, Why::ignored};
  ignores.ensure(parent);
  auto d = ignores.decision(rel, true);
  if (d == ignore::Decision::not_ignored) return {Act::walk, Why::ignored};
  if (d == ignore::Decision::ignored) return {Act::opaque, Why::ignored};
  if (ignore::default_dir(name)) return {Act::opaque, Why::ignored};
  return {Act::walk, Why::ignored};
}

}  // namespace

Result<std::string> Local::track_git() const {
  const Snapshots& g = *git;
  const std::string f = g.folder == "." ? "" : g.folder;
  auto tree = g.track();
  if (!tree) return tree;
  auto indexed = g.indexed();
  if (!indexed) return std::unexpected(indexed.error());
  auto listing = g.ignored_listing();
  if (!listing) return std::unexpected(listing.error());
  std::set<std::string> ignored_dirs;
  for (const auto& p : *listing) {
    if (p.ends_with('/')) ignored_dirs.insert(p.substr(0, p.size() - 1));
  }
  ignore::Ignores ignores(g.top);
  ignores.ensure_path(f);
  auto decide = [&](std::string_view rel, std::string_view name, const fs::path& parent) {
    return git_dir(*this, ignored_dirs, ignores, rel, name, parent);
  };
  walk::Walked walked = walk::walk(g.top, f, git_walk_limit, std::chrono::steady_clock::now() + walk_time, decide);
  std::map<std::string, Entry> entries = std::move(walked.entries);
  for (const auto& seen : walked.seen) {
    const std::string& p = seen.path;
    const walk::Meta& m = seen.meta;
    if (p == ".git") continue;  // a git link file at the top of the work tree
    if (indexed->count(p)) {
      bool usual = m.mode == 0644 || m.mode == 0664 || m.mode == 0755 || m.mode == 0775;
      if (!m.link && !usual) entries.insert_or_assign(p, Entry::file("", 0, 0, 0, m.mode));
      continue;
    }
    Why why = p.ends_with("/.git")                ? Why::repo
              : quor_remote::masked_secret(p)     ? Why::secret
              : m.size <= kBigIgnored             ? Why::ignored
                                                  : Why::big;
    entries.insert_or_assign(p, Entry::skip(why, m.size, m.mtime));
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
      std::thread([g, store, retention = retention, cap = store_cap] {
        (void)g.maintain(retention, cap);
        store.expire(retention, cap, std::chrono::seconds(3600));
      }).detach();
    } catch (...) {
      std::abort();  // failed to spawn thread
    }
  }
  return root_id;
}

}  // namespace quor_snapshot::local
