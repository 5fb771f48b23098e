// Recording a folder into its shadow store, pinning what was recorded, writing recorded
// files back, and the paths that are never recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/git.hpp"
#include "quor_snapshot/ignore.hpp"

namespace quor_snapshot {

namespace fs = std::filesystem;
namespace uni = quor_remote::unicode;
using quor_remote::sys_error;

namespace {

constexpr char kBadTree[] = "tree 값이 이상하다";
constexpr std::uint64_t kBigFile = 2097152;
// New files are judged against the built-in rules in at most this many slices at once,
// each of at least this many files: fewer are not worth a thread.
constexpr std::size_t kSlices = 4;
constexpr std::size_t kPerSlice = 2048;

std::mutex& recording_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool exists_entry(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string nul_joined(const auto& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

// A fresh temporary index holding the store index's entries: a hard link where the
// file system allows one (git replaces the file by a rename when it writes, so the
// store index itself never changes through it), else a copy.
Result<fs::path> temp_index(const fs::path& store) {
  fs::path temp = store / ("index.quor-" + std::to_string(::getpid()) + "-" + std::to_string(next_temp()));
  std::error_code err;
  fs::remove(temp, err);
  fs::path index = store / "index";
  if (exists_entry(index)) {
    if (auto e = fsutil::link_or_copy(index, temp)) return sys_error(e);
  }
  return temp;
}

// hash-object reads one path per line, drops a carriage return before the line end
// and unquotes a line that starts with a quote, so such paths, and paths holding a
// line end or a carriage return, go in quoted.
std::string stdin_path(std::string_view path) {
  if (!path.starts_with('"') && path.find_first_of("\n\r") == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Runs the first piece of work on this thread and the others on threads of their
// own; returns when all have ended.
template <class First, class... Rest>
void in_parallel(First&& first, Rest&&... rest) {
  std::vector<std::thread> threads;
  try {
    (threads.emplace_back(std::forward<Rest>(rest)), ...);
  } catch (...) {
    std::abort();  // failed to spawn thread
  }
  first();
  for (auto& t : threads) t.join();
}

// Which leading folders of paths are symbolic links; git treats a path beyond one as
// outside the work tree and refuses to read or add it.
struct LinkedDirs {
  fs::path top;
  // Folder to whether it or a folder above it is a link. A path's folder is looked up
  // once, and a folder not yet known is decided from the nearest known one above it:
  // asking for every folder on the way of every path would cost the cube of a deep
  // chain's depth.
  std::map<std::string, bool, std::less<>> cache;
  bool beyond(std::string_view p) {
    std::size_t slash = p.rfind('/');
    return slash != std::string_view::npos && linked(p.substr(0, slash));
  }
  bool linked(std::string_view dir) {
    std::vector<std::string_view> unknown;  // deepest first
    bool above = false;
    for (std::string_view d = dir;;) {
      if (auto it = cache.find(d); it != cache.end()) {
        above = it->second;
        break;
      }
      unknown.push_back(d);
      std::size_t slash = d.rfind('/');
      if (slash == std::string_view::npos) break;
      d = d.substr(0, slash);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
      if (!above) {
        struct stat st;
        above = ::lstat((top / std::string(*it)).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      }
      cache.emplace(std::string(*it), above);
    }
    return above;
  }
};

// A regular file whose status can be read but whose bytes cannot (no read
// permission): git fails a whole update-index on it.
bool cannot_read(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fsutil::Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd.get() < 0 && errno != ENOENT;
}

// The paths among `paths` that the index of the person's own repository holds. A
// path that cannot pass through one line of input (a line end in it, or a carriage
// return at its end) is not asked about and counts as not held.
Result<std::set<std::string>> held_by_user(const fs::path& user_top, const std::set<std::string>& paths) {
  std::vector<const std::string*> asked;
  std::string input;
  for (const auto& p : paths) {
    if (p.find('\n') != std::string::npos || p.ends_with('\r')) continue;
    asked.push_back(&p);
    // Stage 0 of the index: a path that itself begins with a digit and a colon is
    // still read as a path.
    input += ":0:";
    input += p;
    input.push_back('\n');
  }
  std::set<std::string> held;
  if (asked.empty()) return held;
  GitCommand cmd = git_command();
  cmd.arg("-C").path(user_top).arg("cat-file").arg("--batch-check=%(objecttype)");
  auto out = run_ok(std::move(cmd), std::move(input));
  if (!out) return std::unexpected(out.error());
  // One line per path, in order: the object's type, or the name asked for and a word
  // saying it is not there. An answer of another length tells nothing sure: then none
  // is held, as before the question was asked.
  std::vector<std::string> lines = lines_of(*out);
  for (std::size_t i = 0; i < asked.size() && lines.size() == asked.size(); ++i) {
    if (lines[i] == "blob") held.insert(*asked[i]);
  }
  return held;
}

// Index entries that git takes for their files without looking at the disk: marked
// "assume unchanged" (a lower-case tag from "ls-files -v") or "skip worktree" (tag S,
// or s with both marks; a sparse checkout leaves the files it keeps off the disk so).
// Paths are kept as git gave them, so that git finds each entry again whatever bytes
// its name holds.
struct Unlooked {
  std::vector<std::string_view> assumed, skipped;

  bool empty() const { return assumed.empty() && skipped.empty(); }
  // An unmerged entry (tag M or m) is left alone: git compares it with the disk
  // whatever its marks.
  void note(char tag, std::string_view path) {
    if (tag == 'h' || tag == 's') assumed.push_back(path);
    if (tag == 'S' || tag == 's') skipped.push_back(path);
  }
  // Takes the marks off in the given index; the entries keep what they hold.
  Result<void> clear(const Snapshots& s, const fs::path& index) const {
    const std::pair<const char*, const std::vector<std::string_view>*> steps[] = {
        {"--no-assume-unchanged", &assumed}, {"--no-skip-worktree", &skipped}};
    for (const auto& [option, paths] : steps) {
      if (paths->empty()) continue;
      GitCommand cmd = s.git(index);
      cmd.arg("update-index").arg(option).arg("-z").arg("--stdin");
      if (auto r = run_ok(std::move(cmd), nul_joined(*paths)); !r) return std::unexpected(r.error());
    }
    return {};
  }
};

// Puts entries ("<mode> <id>" by path below `tree`) into a tree without an index:
// each folder on the way is read and written again. For names that git's index
// refuses, which its tree objects hold all the same.
Result<std::string> graft(const Snapshots& s, std::string_view tree, const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> entries;  // name to "<mode> <type> <id>"
  if (!tree.empty()) {
    GitCommand ls = s.git();
    ls.arg("ls-tree").arg("-z").arg(tree);
    auto out = run_ok(std::move(ls));
    if (!out) return std::unexpected(out.error());
    std::string_view rest = *out;
    for (std::size_t zero; (zero = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(zero + 1)) {
      const std::string_view line = rest.substr(0, zero);
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return quor_remote::fail(kBadTree);
      entries[std::string(line.substr(tab + 1))] = std::string(line.substr(0, tab));
    }
  }
  std::map<std::string, std::map<std::string, std::string>> below;
  for (const auto& [path, mode_id] : files) {
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) {
      const std::size_t space = mode_id.find(' ');
      entries[path] = mode_id.substr(0, space) + " blob" + mode_id.substr(space);
    } else {
      below[path.substr(0, slash)][path.substr(slash + 1)] = mode_id;
    }
  }
  for (const auto& [name, sub] : below) {
    std::string inner;
    if (auto it = entries.find(name); it != entries.end() && it->second.starts_with("040000 tree ")) {
      inner = it->second.substr(12);
    }
    auto made = graft(s, inner, sub);
    if (!made) return made;
    entries[name] = "040000 tree " + *made;
  }
  std::string input;
  for (const auto& [name, fields] : entries) {
    input += fields + "\t" + name;
    input.push_back('\0');
  }
  GitCommand mk = s.git();
  mk.arg("mktree").arg("-z");
  auto out = run_ok(std::move(mk), std::move(input));
  if (!out) return std::unexpected(out.error());
  std::string decoded = uni::lossy(*out);
  std::string made(uni::trim(decoded));
  if (!tree_id_ok(made)) return quor_remote::fail(kBadTree);
  return made;
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Result<std::string> Snapshots::track(IndexListing* listed, std::set<std::string>* unreadable) const {
  if (unreadable != nullptr) unreadable->clear();
  if (folder != "." && !folder.empty()) listed = nullptr;
  std::error_code err;
  if (!fs::is_directory(top, err)) return std::string(kEmptyTree);
  std::lock_guard lock(recording_lock());
  if (auto r = init_store(); !r) return std::unexpected(r.error());
  auto temp = temp_index(store);
  if (!temp) return std::unexpected(temp.error());
  // Usually nothing changed since the last recording, and the tree is the one of the
  // store index as it is. It is written beside the listings, from a second link of the
  // same index file, and taken when the listings find nothing to change.
  std::optional<fs::path> spare;
  if (auto first = file_identity(*temp)) {
    auto second = temp_index(store);
    if (second) {
      spare = *second;
      if (file_identity(*spare) != first) {
        fs::remove(*spare, err);  // not the same file: the index changed meanwhile, or was copied
        spare.reset();
      }
    }
  }

  auto record = [&]() -> Result<std::string> {
    const std::string spec = literal(folder);
    // Index entries are listed each behind a two-byte tag, a letter and a space, whose
    // case and letter tell their marks. For the whole work tree the untracked files
    // come in the same listing, tagged "? ".
    const bool tagged = folder == ".";
    std::vector<std::string> a, untracked, before;
    std::string listing;  // the tagged index entries as git gave them; `unlooked` points into it
    Unlooked unlooked;
    Result<std::string> early_tree = quor_remote::fail(kBadTree);
    auto list = [&]() -> Result<void> {
      GitCommand changed_cmd = git(*temp);
      changed_cmd.arg("diff-files").arg("--name-only").arg("-z").arg("--").arg(spec);
      GitCommand others_cmd = git(*temp);
      if (tagged) {
        others_cmd.arg("ls-files").arg("-z").arg("-v").arg("--cached").arg("--others").arg("--exclude-standard");
      } else {
        others_cmd.arg("ls-files").arg("--others").arg("--exclude-standard").arg("-z");
      }
      others_cmd.arg("--").arg(spec);
      GitCommand entries_cmd = git(*temp);
      entries_cmd.arg("ls-files").arg("-z").arg("-v");
      // The listings (and the early write-tree on its own link) only read the temporary
      // index and the work tree: they run side by side, which saves most of the scans'
      // time on large work trees.
      Result<std::string> changed, others, entries;
      auto early_write = [&] {
        if (!spare) return;
        GitCommand cmd = git(*spare);
        cmd.arg("write-tree");
        early_tree = run_ok(std::move(cmd));
      };
      in_parallel([&] { changed = run_ok(std::move(changed_cmd)); }, [&] { others = run_ok(std::move(others_cmd)); },
                  [&] {
                    if (!tagged) entries = run_ok(std::move(entries_cmd));
                  },
                  early_write);
      if (!changed) return std::unexpected(changed.error());
      a = nul_list(*changed);
      for (auto& p : a) {
        while (p.ends_with('/')) p.pop_back();
      }
      if (!others) return std::unexpected(others.error());
      if (!tagged && !entries) return std::unexpected(entries.error());
      listing = std::move(tagged ? *others : *entries);
      untracked = tagged ? std::vector<std::string>{} : nul_list(*others);
      before.clear();
      unlooked = {};
      const std::string_view all = listing;
      for (std::size_t start = 0, end; start < all.size(); start = end + 1) {
        end = std::min(all.find('\0', start), all.size());
        const std::string_view p = all.substr(start, end - start);
        if (p.empty()) continue;
        if (p.size() < 3 || p[1] != ' ') return quor_remote::fail("git 실패: " + uni::lossy(p));
        std::string path = uni::lossy(p.substr(2));
        if (p[0] == '?') {
          untracked.push_back(std::move(path));
        } else {
          unlooked.note(p[0], p.substr(2));
          before.push_back(std::move(path));
        }
      }
      return {};
    };
    if (auto r = list(); !r) return std::unexpected(r.error());
    // A snapshot records what is on disk, so git must look at every file: marks that
    // tell it not to are cleared and the folder is listed again. They come with the
    // person's index, which a new store starts from, or from the person's settings
    // that the store's git reads too.
    if (!unlooked.empty()) {
      if (auto r = unlooked.clear(*this, *temp); !r) return std::unexpected(r.error());
      if (spare) {
        fs::remove(*spare, err);  // its tree is the one of the marked entries
        spare.reset();
      }
      early_tree = quor_remote::fail(kBadTree);
      if (auto r = list(); !r) return std::unexpected(r.error());
    }
    // When the snapshot root lies inside the work tree, the stores' own files are
    // untracked files of it; recording them would feed every snapshot into the next.
    std::optional<std::string> own;
    {
      fs::path rel = store.parent_path().lexically_relative(top);
      if (!rel.empty() && *rel.begin() != "..") own = rel.generic_string() + "/";
    }
    std::vector<std::string> b;
    // A path git cannot name is not git's to add: it fails a whole update-index. The
    // caller hands such files over as bytes (track_far).
    std::erase_if(a, [](const std::string& p) { return beyond_git(p); });
    for (auto& p : untracked) {
      if (p.ends_with('/')) continue;  // an untracked nested repository
      if (beyond_git(p) || git_refuses(p, false)) continue;
      if (own && p.starts_with(*own)) continue;
      b.push_back(std::move(p));
    }
    std::vector<std::string> candidates = a;
    candidates.insert(candidates.end(), b.begin(), b.end());
    // The person's ignore rules (a git process) and the built-in rules with the size
    // rule (read here, file by file) are asked side by side, the latter in a few
    // slices of the untracked files at once: each is a pass over every new file, the
    // whole tree on a store's first recording. A path that is withheld is taken out of
    // both sets afterwards, as if it had never been looked at.
    Result<std::set<std::string>> w;
    const std::size_t slices = std::clamp<std::size_t>(b.size() / kPerSlice, 1, kSlices);
    std::vector<std::set<std::string>> ignored_in(slices), big_in(slices);
    auto judge = [&](std::size_t slice) {
      ignore::Ignores ignores(top);
      ignores.ensure_path(folder == "." ? "" : folder);
      for (std::size_t i = b.size() * slice / slices, end = b.size() * (slice + 1) / slices; i < end; ++i) {
        const std::string& p = b[i];
        ignores.ensure_path(p);
        if (ignores.ignored(p, false)) {
          ignored_in[slice].insert(p);
          continue;
        }
        struct stat st;
        if (::lstat((top / p).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) > kBigFile) {
          big_in[slice].insert(p);
        }
      }
    };
    std::vector<std::thread> judges;
    try {
      for (std::size_t slice = 1; slice < slices; ++slice) judges.emplace_back(judge, slice);
    } catch (...) {
      std::abort();  // failed to spawn thread
    }
    in_parallel([&] { w = withheld(candidates); }, [&] { judge(0); });
    for (auto& t : judges) t.join();
    if (!w) return std::unexpected(w.error());
    std::set<std::string> ignored, big;
    for (std::size_t slice = 0; slice < slices; ++slice) {
      for (auto& p : ignored_in[slice]) {
        if (!w->count(p)) ignored.insert(p);
      }
      for (auto& p : big_in[slice]) {
        if (!w->count(p)) big.insert(p);
      }
    }

    // The built-in rules and the size rule are for files of the folder that nobody
    // tracks: a file the person's own repository tracks is recorded whatever its name
    // or size, as a store that starts from a copy of that repository's index holds it.
    // Without this, a tracked file that a snapshot once saw deleted would never come
    // back into the store once it is on disk again.
    if ((!ignored.empty() || !big.empty()) && user_top && exists_entry(*user_top / ".git")) {
      std::set<std::string> asked = ignored;
      asked.insert(big.begin(), big.end());
      auto held = held_by_user(*user_top, asked);
      if (!held) return std::unexpected(held.error());
      for (const auto& p : *held) {
        ignored.erase(p);
        big.erase(p);
      }
    }
    std::set<std::string> removals;
    for (const auto& p : before) {
      if (quor_remote::masked_secret(p)) removals.insert(p);
    }
    // A tracked file that now lies beyond a symbolic link is gone for git; update-index
    // would refuse it among the additions, so it is removed by force instead.
    LinkedDirs linked{top, {}};
    std::set<std::string> beyond;
    for (const auto& p : a) {
      if (w->count(p)) removals.insert(p);
      if (linked.beyond(p)) {
        removals.insert(p);
        beyond.insert(p);
      }
    }
    std::vector<std::string> additions;
    for (const auto& p : candidates) {
      if (!w->count(p) && !ignored.count(p) && !big.count(p) && !beyond.count(p)) additions.push_back(p);
    }
    const bool changing = !removals.empty() || !additions.empty();
    auto force_remove = [&](const std::set<std::string>& paths) -> Result<void> {
      GitCommand rm = git(*temp);
      rm.arg("update-index").arg("--force-remove").arg("-z").arg("--stdin");
      if (auto r = run_ok(std::move(rm), nul_joined(paths)); !r) return std::unexpected(r.error());
      return {};
    };
    if (!removals.empty()) {
      if (auto r = force_remove(removals); !r) return std::unexpected(r.error());
    }
    // One file that cannot be read fails the whole update-index, which then changes
    // nothing. The files it cannot read are left out of the tree (a tracked one is
    // taken out of the index, as its recorded content may no longer be what it
    // holds) and named to the caller; the rest are added again.
    std::set<std::string> unread;
    std::optional<std::set<std::string>> tracked;  // made on the first failure only
    while (!additions.empty()) {
      GitCommand add = git(*temp);
      add.arg("update-index").arg("--add").arg("--remove").arg("--replace").arg("-z").arg("--stdin");
      auto r = run_ok(std::move(add), nul_joined(additions));
      if (r) break;
      std::set<std::string> now, tracked_now;
      if (!tracked) tracked.emplace(a.begin(), a.end());
      for (const auto& p : additions) {
        if (!cannot_read(top / p)) continue;
        now.insert(p);
        if (tracked->count(p)) tracked_now.insert(p);
      }
      if (now.empty()) return std::unexpected(r.error());
      if (!tracked_now.empty()) {
        if (auto gone = force_remove(tracked_now); !gone) return std::unexpected(gone.error());
      }
      std::erase_if(additions, [&](const std::string& p) { return now.count(p) != 0; });
      unread.insert(now.begin(), now.end());
    }
    GitCommand write = git(*temp);
    write.arg("write-tree");
    Result<std::string> tree_out;
    bool listed_after = listed != nullptr;
    if (listed != nullptr && changing) {
      // The caller lists the entries of the recorded index next; write-tree leaves
      // them as update-index made them, so they are listed beside it.
      GitCommand after_cmd = git(*temp);
      after_cmd.arg("ls-files").arg("-z");
      Result<std::string> after;
      in_parallel([&] { tree_out = run_ok(std::move(write)); }, [&] { after = run_ok(std::move(after_cmd)); });
      if (after) {
        listed->after = nul_list(*after);
      } else {
        listed_after = false;  // the caller lists the index itself
      }
    } else {
      if (changing || !early_tree) {
        tree_out = run_ok(std::move(write));
      } else {
        tree_out = std::move(early_tree);
        // What write-tree left is the index to keep (the store index, or the same
        // entries with their folder trees noted); the temporary index is that too.
        std::error_code ignored;
        if (exists_entry(*spare)) fs::rename(*spare, *temp, ignored);
        if (ignored) tree_out = sys_error(ignored);
      }
      if (listed != nullptr) listed->after = before;
    }
    if (!tree_out) return std::unexpected(tree_out.error());
    std::string decoded = uni::lossy(*tree_out);
    std::string tree(uni::trim(decoded));
    if (!tree_id_ok(tree)) return quor_remote::fail(kBadTree);
    std::optional<FileIdentity> left;
    if (exists_entry(*temp)) {
      left = file_identity(*temp);
      if (::rename(temp->c_str(), (store / "index").c_str()) != 0) return sys_error(std::error_code(errno, std::generic_category()));
    } else {
      left = file_identity(store / "index");
    }
    if (listed != nullptr) {
      listed->before = std::move(before);
      listed->after_file = listed_after ? left : std::nullopt;
    }
    if (unreadable != nullptr) *unreadable = std::move(unread);
    return tree;
  };
  auto tree = record();
  // After a recording that changed nothing the temporary index is still a hard link of
  // the store index, and a rename between two links of one file leaves both names;
  // a leftover would keep an old index alive, so it always goes.
  fs::remove(*temp, err);
  if (spare) fs::remove(*spare, err);
  if (!tree) return tree;
  pack_when_due();
  return tree;
}

Result<std::string> Snapshots::track_far(std::string_view tree, const std::vector<FarFile>& files) const {
  if (!tree_id_ok(tree)) return quor_remote::fail(kBadTree);
  std::lock_guard lock(recording_lock());
  auto temp = temp_index(store);
  if (!temp) return std::unexpected(temp.error());
  // The bytes go through files of a folder of the store, whose paths git can name.
  const fs::path spool = store / ("far.quor-" + std::to_string(::getpid()) + "-" + std::to_string(next_temp()));
  auto run = [&]() -> Result<std::string> {
    std::map<std::string, std::string> wanted;  // path to "mode id", as the index lists it
    std::map<std::string, std::string> grafted;  // the same for names the index refuses
    if (!files.empty()) {
      std::error_code err;
      fs::create_directory(spool, err);
      if (err) return sys_error(err);
      std::string input;
      for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path one = spool / std::to_string(i);
        if (auto e = fsutil::write_rename(spool / (std::to_string(i) + ".tmp"), one, files[i].bytes)) return sys_error(e);
        input += stdin_path(one.string());
        input.push_back('\n');
      }
      GitCommand hash = git(*temp);
      hash.arg("hash-object").arg("-w").arg("--no-filters").arg("--stdin-paths");
      auto out = run_ok(std::move(hash), std::move(input));
      if (!out) return std::unexpected(out.error());
      std::vector<std::string> ids = lines_of(*out);
      if (ids.size() != files.size()) return quor_remote::fail(kBadTree);
      for (std::size_t i = 0; i < files.size(); ++i) {
        auto& into = git_refuses(files[i].path, files[i].mode == "120000") ? grafted : wanted;
        into[files[i].path] = files[i].mode + " " + ids[i];
      }
    }
    GitCommand ls = git(*temp);
    ls.arg("ls-files").arg("-z").arg("-s");
    auto listed = run_ok(std::move(ls));
    if (!listed) return std::unexpected(listed.error());
    std::set<std::string> stale;
    std::map<std::string, std::string> held;
    for (auto& entry : nul_list(*listed)) {
      // "<mode> <id> <stage>\t<path>"
      std::size_t tab = entry.find('\t');
      if (tab == std::string::npos) continue;
      std::string path = entry.substr(tab + 1);
      if (!beyond_git(path) || !in_folder(path)) continue;
      std::string fields = entry.substr(0, tab);
      std::size_t last = fields.rfind(' ');
      if (!wanted.count(path)) stale.insert(path);
      held[path] = fields.substr(0, last == std::string::npos ? fields.size() : last);
    }
    std::string info;
    for (const auto& [path, mode_id] : wanted) {
      auto it = held.find(path);
      if (it != held.end() && it->second == mode_id) continue;
      std::size_t space = mode_id.find(' ');
      info += mode_id.substr(0, space) + " " + mode_id.substr(space + 1) + "\t" + path;
      info.push_back('\0');
    }
    // They go into the tree after the index has written it, on every recording.
    auto with_grafted = [&](std::string made) -> Result<std::string> {
      if (grafted.empty()) return made;
      return graft(*this, made, grafted);
    };
    if (info.empty() && stale.empty()) return with_grafted(std::string(tree));
    if (!stale.empty()) {
      GitCommand rm = git(*temp);
      rm.arg("update-index").arg("--force-remove").arg("-z").arg("--stdin");
      if (auto r = run_ok(std::move(rm), nul_joined(stale)); !r) return std::unexpected(r.error());
    }
    if (!info.empty()) {
      GitCommand add = git(*temp);
      add.arg("update-index").arg("-z").arg("--index-info");
      if (auto r = run_ok(std::move(add), std::move(info)); !r) return std::unexpected(r.error());
    }
    GitCommand write = git(*temp);
    write.arg("write-tree");
    auto out = run_ok(std::move(write));
    if (!out) return std::unexpected(out.error());
    std::string decoded = uni::lossy(*out);
    std::string made(uni::trim(decoded));
    if (!tree_id_ok(made)) return quor_remote::fail(kBadTree);
    if (::rename(temp->c_str(), (store / "index").c_str()) != 0) return sys_error(std::error_code(errno, std::generic_category()));
    return with_grafted(std::move(made));
  };
  auto made = run();
  std::error_code err;
  fs::remove(*temp, err);
  fs::remove_all(spool, err);
  return made;
}

Result<std::string> Snapshots::blob(std::string_view id) const {
  if (!all_hex(id) || id.empty()) return quor_remote::fail(kBadTree);
  GitCommand cmd = git();
  cmd.arg("cat-file").arg("blob").arg(id);
  return run_ok(std::move(cmd));
}

Result<void> Snapshots::keep_ref(std::string_view tree) const {
  if (!tree_id_ok(tree)) return quor_remote::fail(kBadTree);
  if (tree == kEmptyTree) return {};
  const std::string ref = "refs/quor/" + std::to_string(today()) + "/" + std::string(tree);
  // A tree recorded again on the same day (nothing changed) is pinned already: its
  // loose ref file names it, and that ref wins over any packed one.
  std::error_code err;
  if (auto held = fsutil::read_file(store / ref, err); held && *held == std::string(tree) + "\n") return {};
  GitCommand cmd = git();
  cmd.arg("update-ref").arg(ref).arg(tree);
  if (auto r = run_ok(std::move(cmd)); !r) return std::unexpected(r.error());
  return {};
}

Result<std::set<std::string>> Snapshots::indexed() const {
  GitCommand cmd = git();
  cmd.arg("ls-files").arg("-z").arg("--").arg(literal(folder));
  auto out = run_ok(std::move(cmd));
  if (!out) return std::unexpected(out.error());
  auto list = nul_list(*out);
  return std::set<std::string>(list.begin(), list.end());
}

Result<void> Snapshots::checkout(std::string_view tree, const std::vector<std::string>& paths) const {
  if (!tree_id_ok(tree)) return quor_remote::fail(kBadTree);
  if (paths.empty()) return {};
  if (auto r = init_store(); !r) return r;
  auto temp = temp_index(store);
  if (!temp) return std::unexpected(temp.error());
  std::string input;
  for (const auto& p : paths) {
    input += literal(p);
    input.push_back('\0');
  }
  GitCommand cmd = git(*temp);
  cmd.arg("checkout").arg(tree).arg("--pathspec-from-file=-").arg("--pathspec-file-nul");
  auto r = run_ok(std::move(cmd), std::move(input));
  std::error_code err;
  fs::remove(*temp, err);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> Snapshots::hash_bytes(std::string_view bytes) const {
  if (auto r = init_store(); !r) return std::unexpected(r.error());
  GitCommand cmd = git();
  cmd.arg("hash-object").arg("--no-filters").arg("--stdin");
  auto out = run_ok(std::move(cmd), std::string(bytes));
  if (!out) return out;
  std::string text = uni::lossy(*out);
  return std::string(uni::trim(text));
}

Result<std::vector<std::string>> Snapshots::hash_files(const std::vector<std::string>& paths) const {
  if (paths.empty()) return std::vector<std::string>{};
  if (auto r = init_store(); !r) return std::unexpected(r.error());
  std::string input;
  for (const auto& p : paths) {
    input += stdin_path(p);
    input.push_back('\n');
  }
  GitCommand cmd = git();
  cmd.arg("hash-object").arg("--no-filters").arg("--stdin-paths");
  auto out = run_ok(std::move(cmd), std::move(input));
  if (!out) return std::unexpected(out.error());
  return lines_of(*out);
}

Result<std::set<std::string>> Snapshots::withheld(const std::vector<std::string>& paths) const {
  std::set<std::string> w;
  for (const auto& p : paths) {
    if (quor_remote::masked_secret(p)) w.insert(p);
  }
  if (user_top && exists_entry(*user_top / ".git")) {
    // check-ignore reads each path as a pathspec and fails as a whole on a path
    // beyond a symbolic link or on one that starts with pathspec magic. A path beyond
    // a link is not in the work tree for git, so it is not asked about; a path that
    // starts with ":" is asked as "./" + path.
    LinkedDirs linked{*user_top, {}};
    std::map<std::string, std::string> asked;
    for (const auto& p : paths) {
      if (w.count(p) || linked.beyond(p)) continue;
      asked.emplace(p.starts_with(':') ? "./" + p : p, p);
    }
    if (!asked.empty()) {
      std::string input;
      for (const auto& [sent, original] : asked) {
        input += sent;
        input.push_back('\0');
      }
      GitCommand cmd = git_command();
      cmd.arg("-C").path(*user_top).arg("check-ignore").arg("--no-index").arg("--stdin").arg("-z");
      auto out = run_ok(std::move(cmd), std::move(input), {0, 1});
      if (!out) return std::unexpected(out.error());
      for (auto& p : nul_list(*out)) {
        auto it = asked.find(p);
        w.insert(it == asked.end() ? std::move(p) : it->second);
      }
    }
  }
  return w;
}

}  // namespace quor_snapshot
