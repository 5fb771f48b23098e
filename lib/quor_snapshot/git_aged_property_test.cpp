// A shadow store with a history of snapshots must record a folder exactly as a store
// made fresh for it (which starts from a copy of the user's index) records it: random
// repositories, changed step by step (files deleted and put back, changed, added,
// folders removed, modes changed, the user committing now and then, marking files in
// the index assume-unchanged or skip-worktree and taking the marks off, a sparse
// checkout keeping a folder off the disk and ending), are snapshotted at each step by
// one long-lived store and by a new one, and the two snapshot ids (the tree and every
// noted entry) must agree: both record what is on disk. The names mix what the built-in rules skip
// (log and swap files, cache and build folders), secret files, files the user's git
// ignores and, now and then, files over the size limit, tracked and not.
//
// QUOR_AGED_SEEDS sets the number of seeds (default 8); QUOR_AGED_SEED runs one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "quor_snapshot/git_test_util.hpp"
#include "quor_snapshot/local.hpp"

namespace quor_snapshot::local {
namespace {

namespace fs = std::filesystem;
using testing::Repo;
using testing::open_untended;
using testing::sh;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kOverLimit = 2097153;  // an untracked file this big is not recorded

// The files of a folder by relative path, for putting removed ones back.
using Saved = std::map<std::string, std::string>;

class Steps {
 public:
  Steps(const Repo& repo, std::uint64_t seed) : repo_(repo), rng_(seed) {}

  void build() {
    for (int i = 0, n = pick(4, 10); i < n; ++i) add_file();
    repo_.put(".gitignore", "*.out\n");
    if (pick(0, 3) == 0) testing::write_size(repo_.top / "big.bin", kOverLimit);
    repo_.commit();
    // Untracked from the start: some the built-in rules skip, some they do not.
    for (int i = 0, n = pick(0, 3); i < n; ++i) add_file();
  }

  // A few changes; their names, for the trace of a failure. A commit ends them: a
  // store keeps recording a file it holds after the user's repository stops tracking
  // it, so the user only stops tracking what the long-lived store saw deleted.
  std::string change() {
    std::string done;
    for (int i = 0, n = pick(1, 4); i < n && !done.ends_with("commit "); ++i) {
      switch (pick(0, 11)) {
        case 0: case 1: done += remove_file(); break;
        case 2: case 3: done += put_back(); break;
        case 4: done += modify(); break;
        case 5: done += add_file(); break;
        case 6: done += remove_folder(); break;
        case 7: done += chmod(); break;
        case 8:
          if (pick(0, 5) == 0) {
            testing::write_size(repo_.top / "big.bin", kOverLimit + static_cast<std::uint64_t>(pick(0, 9)));
            done += "big ";
          }
          break;
        case 9: done += mark(); break;
        case 10: done += sparse(); break;
        default:
          // Files a sparse checkout keeps off the disk may have come back.
          sh(repo_.top, "git add -A --sparse && git commit -q --allow-empty -m c");
          done += "commit ";
          break;
      }
    }
    return done;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& one(const std::vector<T>& v) { return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))]; }

  // Regular files and links of the work tree, outside the user's repository.
  Strings files() const {
    Strings out;
    for (auto it = fs::recursive_directory_iterator(repo_.top); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), repo_.top).string();
      if (rel == ".git" || rel == ".gitignore") {
        if (rel == ".git") it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory() || it->is_symlink()) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Strings folders() const {
    Strings out;
    for (auto it = fs::recursive_directory_iterator(repo_.top); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), repo_.top).string();
      if (rel == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string content() {
    std::string out;
    for (int i = 0, n = pick(0, 6); i < n; ++i) out += "line " + std::to_string(pick(0, 999)) + "\n";
    return out;
  }

  // A path not taken yet whose folders are folders or missing.
  std::optional<std::string> fresh_path() {
    static const Strings dirs{"src", "lib", "__pycache__", "node_modules", "dist", "build", "logs", "docs"};
    static const Strings names{"a.txt", "b.c", "x.log", "y.pyc", "keep.txt", ".env", "z.swp", "notes.md", "run.sh",
                               "gen.out", ".DS_Store"};
    for (int tries = 0; tries < 20; ++tries) {
      std::string p;
      for (int d = 0, depth = pick(0, 2); d < depth; ++d) p += one(dirs) + "/";
      p += one(names);
      struct stat st;
      bool blocked = ::lstat((repo_.top / p).c_str(), &st) == 0 || saved_.count(p) != 0;
      for (std::size_t cut = p.find('/'); !blocked && cut != std::string::npos; cut = p.find('/', cut + 1)) {
        blocked = ::lstat((repo_.top / p.substr(0, cut)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
      }
      if (!blocked) return p;
    }
    return std::nullopt;
  }

  std::string add_file() {
    auto p = fresh_path();
    if (!p) return "";
    if (pick(0, 6) == 0) {
      fs::create_directories((repo_.top / *p).parent_path());
      fs::create_symlink("nowhere", repo_.top / *p);
    } else {
      testing::write(repo_.top / *p, content());
    }
    return "add " + *p + " ";
  }
  void save(const std::string& p) {
    struct stat st;
    if (::lstat((repo_.top / p).c_str(), &st) == 0 && S_ISREG(st.st_mode)) saved_[p] = testing::read(repo_.top / p);
  }
  std::string remove_file() {
    Strings all = files();
    if (all.empty()) return "";
    std::string p = one(all);
    save(p);
    fs::remove(repo_.top / p);
    return "remove " + p + " ";
  }
  std::string remove_folder() {
    Strings all = folders();
    if (all.empty()) return "";
    std::string d = one(all);
    for (const auto& p : files()) {
      if (p.starts_with(d + "/")) save(p);
    }
    fs::remove_all(repo_.top / d);
    return "remove " + d + "/ ";
  }
  // Puts a removed file back, bytes as they were, where nothing else stands now.
  std::string put_back() {
    for (auto it = saved_.begin(); it != saved_.end(); ++it) {
      const std::string p = it->first;
      struct stat st;
      bool blocked = ::lstat((repo_.top / p).c_str(), &st) == 0;
      for (std::size_t cut = p.find('/'); !blocked && cut != std::string::npos; cut = p.find('/', cut + 1)) {
        blocked = ::lstat((repo_.top / p.substr(0, cut)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
      }
      if (blocked || pick(0, 2) == 0) continue;
      testing::write(repo_.top / p, it->second);
      saved_.erase(it);
      return "put back " + p + " ";
    }
    return "";
  }
  std::string modify() {
    Strings all = files();
    std::erase_if(all, [&](const std::string& p) { return fs::is_symlink(repo_.top / p) || p == "big.bin"; });
    if (all.empty()) return "";
    std::string p = one(all);
    testing::write(repo_.top / p, testing::read(repo_.top / p) + "changed " + std::to_string(pick(0, 999)) + "\n");
    return "modify " + p + " ";
  }
  // Marks in the person's index that tell git not to look at a file on disk, set on a
  // tracked file or taken off again.
  std::string mark() {
    Strings tracked;
    const std::string listed = sh(repo_.top, "git ls-files");
    for (std::size_t at = 0, nl; (nl = listed.find('\n', at)) != std::string::npos; at = nl + 1) {
      tracked.push_back(listed.substr(at, nl - at));
    }
    if (tracked.empty()) return "";
    const std::string p = one(tracked);
    static const Strings marks{"--assume-unchanged", "--skip-worktree"};
    if (pick(0, 2) == 0) {
      sh(repo_.top, "git update-index --no-assume-unchanged -- " + testing::q(p) +
                        " && git update-index --no-skip-worktree -- " + testing::q(p));
      return "unmark " + p + " ";
    }
    const std::string& m = one(marks);
    sh(repo_.top, "git update-index " + m + " -- " + testing::q(p));
    return m.substr(2) + " " + p + " ";
  }
  // A sparse checkout that keeps one folder off the disk, or none any more.
  std::string sparse() {
    if (sparse_) {
      sparse_ = false;
      sh(repo_.top, "git sparse-checkout disable");
      return "sparse off ";
    }
    Strings top_folders;
    for (const auto& d : folders()) {
      if (d.find('/') == std::string::npos) top_folders.push_back(d);
    }
    if (top_folders.empty()) return "";
    const std::string d = one(top_folders);
    sparse_ = true;
    sh(repo_.top, "git sparse-checkout set --no-cone '/*' " + testing::q("!/" + d + "/"));
    return "sparse without " + d + " ";
  }
  std::string chmod() {
    Strings all = files();
    std::erase_if(all, [&](const std::string& p) { return fs::is_symlink(repo_.top / p); });
    if (all.empty()) return "";
    static const std::vector<unsigned> modes{0600, 0644, 0755, 0700};
    std::string p = one(all);
    ::chmod((repo_.top / p).c_str(), one(modes));
    return "chmod " + p + " ";
  }

  const Repo& repo_;
  std::mt19937_64 rng_;
  Saved saved_;
  bool sparse_ = false;
};

// What a snapshot holds, for the trace of a failure: the tree's paths and the noted
// entries.
std::string shown(const Repo& r, const Local& l, const std::string& id) {
  auto m = marks::Store{l.git->store / "quor"}.get(id);
  if (!m) return m.error().text();
  std::string out = "tree:";
  for (const auto& p : r.paths(*l.git, m->git.value_or(std::string(kEmptyTree)))) out += " " + p;
  out += "\nnoted:";
  for (const auto& [p, e] : testing::flat(m->entries)) {
    out += " " + p + "=" + std::string(marks::kind_word(e.k));
    if (e.k == marks::Kind::skip || e.k == marks::Kind::opaque) out += "/" + std::string(marks::why_word(e.w));
  }
  return out;
}

// Scratch folders take their names from one shared generator.
std::mutex g_scratch;

void check_seed(std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::unique_lock scratch_lock(g_scratch);
  Repo r;
  scratch_lock.unlock();
  Steps steps(r, seed);
  steps.build();
  Local aged = open_untended(r.root, r.top);
  if (::testing::Test::HasFailure()) return;
  std::string done = "start";
  for (int step = 0; step < 5; ++step) {
    if (step > 0) done = steps.change();
    SCOPED_TRACE("step " + std::to_string(step) + ": " + done);
    auto old_id = aged.track();
    ASSERT_TRUE(old_id) << old_id.error().text();
    Local fresh = open_untended(r.t / ("fresh-" + std::to_string(step)), r.top);
    auto new_id = fresh.track();
    ASSERT_TRUE(new_id) << new_id.error().text();
    ASSERT_EQ(*old_id, *new_id) << "aged store\n" << shown(r, aged, *old_id) << "\nfresh store\n"
                                << shown(r, fresh, *new_id);
  }
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::strtoull(v, nullptr, 10);
}

TEST(GitAgedStore, RecordsWhatAFreshStoreRecords) {
  testing::git_env();
  if (const char* one = std::getenv("QUOR_AGED_SEED")) {
    check_seed(std::strtoull(one, nullptr, 10));
    return;
  }
  const std::uint64_t seeds = env_number("QUOR_AGED_SEEDS", 8);
  // Seeds run on a few threads: the recordings take the snapshot lock in turn, the
  // changes and the stores' creation run side by side.
  std::atomic<std::uint64_t> next{1};
  std::atomic<bool> stop{false};
  auto work = [&] {
    for (std::uint64_t seed; !stop && (seed = next.fetch_add(1)) <= seeds;) {
      check_seed(seed);
      if (::testing::Test::HasFailure()) stop = true;
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace
}  // namespace quor_snapshot::local
