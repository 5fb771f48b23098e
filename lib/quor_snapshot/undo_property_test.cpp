// Random changes to real folders between two recordings: the queries must describe
// exactly those changes, each patch must rebuild the new bytes under `git apply`, and
// undo must bring the folder back to the first recording, bytes and modes. Files that
// snapshots never keep (secret and ignored ones) must come out of undo untouched, and
// those the changes destroyed must be reported lost.
//
// The same runs in git mode, in a repository whose top is the folder and in one where
// the folder lies below the top: the user converts line ends (core.autocrlf and a
// .gitattributes; once also not, so that the shadow store starts from the user's
// index), ignores some files, tracks a secret file, and keeps a big untracked file and
// a repository of its own in the folder. The user's ".git" and the nested
// repository must come out byte for byte as they were.
//
// QUOR_UNDO_SEEDS sets the number of seeds (default 200 in copy mode, a 50th of it in
// each git setup, whose seeds run git many times); QUOR_UNDO_SEED runs one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "quor_remote/reply.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/snap_act.hpp"
#include "quor_snapshot/diff.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/query.hpp"
#include "quor_snapshot/git_view_fixture.hpp"
#include "quor_snapshot/query_fixture.hpp"

namespace quor_snapshot::local {
namespace {

using testing::Fixture;
using testing::read;
using testing::write;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// One path of a folder as the test sees it.
struct Node {
  enum Kind { file, link, dir } kind = file;
  std::string bytes;  // file: content; link: target
  unsigned mode = 0;  // file and dir: permission bits
  bool empty = false;  // dir: holds nothing
  std::uint64_t mtime = 0;  // file: compared only where a file must be untouched
  friend bool operator==(const Node& a, const Node& b) {
    return a.kind == b.kind && a.bytes == b.bytes && a.mode == b.mode && a.empty == b.empty;
  }
};
using Tree = std::map<std::string, Node>;

// Where the folder lives: a plain folder (copy mode) or inside a git work tree.
struct Setup {
  bool git = false;
  bool below_top = false;  // git: the folder is "sub" below the repository top
  // git: the user converts line ends and has attributes, so the shadow store starts
  // from an empty index; else it starts from a copy of the user's index.
  bool converts = true;
};

// The setup of the seed this thread runs: the model below follows it.
thread_local Setup g_setup;

// The user's repositories: the work tree's own ".git" and a nested one.
bool nested(std::string_view p) {
  return p == "nested" || p.starts_with("nested/") || p == ".git" || p.starts_with(".git/");
}
// The user's files in git mode that the changes never touch.
bool fixed(std::string_view p) { return nested(p) || p == ".gitignore" || p == ".gitattributes"; }

void scan_into(const fs::path& root, const std::string& rel, Tree& out) {
  for (const auto& e : fs::directory_iterator(rel.empty() ? root : root / rel)) {
    std::string p = rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    Node n;
    if (S_ISLNK(st.st_mode)) {
      n.kind = Node::link;
      n.bytes = fs::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      n.kind = Node::dir;
      n.mode = st.st_mode & 07777;
      n.empty = fs::is_empty(e.path());
      scan_into(root, p, out);
    } else {
      n.kind = Node::file;
      n.bytes = read(e.path());
      n.mode = st.st_mode & 07777;
      n.mtime = fsutil::mtime_ns(st);
    }
    out[p] = n;
  }
}

// The folder as the snapshots see it: in git mode without the user's repositories,
// which they never look into.
Tree scan(const fs::path& root) {
  Tree t;
  scan_into(root, "", t);
  if (g_setup.git) std::erase_if(t, [](const auto& kv) { return nested(kv.first); });
  return t;
}

// Hash of the whole tree: every path, kind, mode and content.
std::string tree_hash(const Tree& t) {
  std::string all;
  for (const auto& [p, n] : t) {
    all += p + '\0' + std::to_string(n.kind) + '\0' + std::to_string(n.mode) + '\0' + sha256_hex(n.bytes) + '\n';
  }
  return sha256_hex(all);
}

// Files that snapshots record without their content: secret and ignored ones, and in
// git mode those the user's git ignores and big untracked ones.
bool unkept(std::string_view p) {
  std::string_view name = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  if (g_setup.git && (name.ends_with(".out") || p == "big.dat")) return true;
  return name == ".env" || name.ends_with(".log");
}
std::string unkept_word(std::string_view p) {
  if (p == "big.dat") return "big";
  return p.ends_with(".log") || p.ends_with(".out") ? "ignored" : "secret";
}

bool unkept_file(const Tree& t, const std::string& p) {
  auto it = t.find(p);
  return it != t.end() && it->second.kind == Node::file && unkept(p);
}

bool under(const Tree& t, const std::string& p) {
  auto it = t.lower_bound(p + "/");
  return it != t.end() && it->first.starts_with(p + "/");
}

const Node* at(const Tree& t, const std::string& p) {
  auto it = t.find(p);
  return it == t.end() ? nullptr : &it->second;
}

// What a snapshot of the tree holds at the path, as the queries see it.
PathState state_of(const Tree& t, const std::string& p) {
  if (const Node* n = at(t, p)) {
    if (n->kind == Node::file && unkept(p)) return PathState::skipped(unkept_word(p));
    if (n->kind == Node::file) return PathState::file(sha256_hex(n->bytes));
    if (n->kind == Node::link) return PathState::link(n->bytes);
    return PathState::dir();
  }
  return under(t, p) ? PathState::dir() : PathState::absent();
}

std::optional<std::string> content_of(const Tree& t, const std::string& p) {
  const Node* n = at(t, p);
  if (n == nullptr || n->kind == Node::dir || (n->kind == Node::file && unkept(p))) return std::nullopt;
  return n->bytes;
}

Strings expected_files(const Tree& a, const Tree& b) {
  std::set<std::string> out;
  std::set<std::string> paths;
  for (const auto& kv : a) paths.insert(kv.first);
  for (const auto& kv : b) paths.insert(kv.first);
  for (const auto& p : paths) {
    if (unkept_file(a, p) || unkept_file(b, p)) continue;
    const Node* x = at(a, p);
    const Node* y = at(b, p);
    bool x_leaf = x != nullptr && x->kind != Node::dir;
    bool y_leaf = y != nullptr && y->kind != Node::dir;
    if ((x_leaf || y_leaf) && !(x_leaf && y_leaf && *x == *y)) out.insert(p);
  }
  auto gone = [&](const Tree& from, const Tree& to) {
    for (const auto& [p, n] : from) {
      if (n.kind != Node::dir || !n.empty) continue;
      const Node* other = at(to, p);
      if (other != nullptr && other->kind == Node::dir && other->empty) continue;
      if (!under(to, p)) out.insert(p + "/");
    }
  };
  gone(a, b);
  gone(b, a);
  return Strings(out.begin(), out.end());
}

// Untracked files larger than this are not recorded in git mode.
constexpr std::uint64_t kBig = 2097153;

class Changer {
 public:
  Changer(const fs::path& root, std::uint64_t seed) : root_(root), rng_(seed) {}

  void build() {
    for (int i = 0, n = pick(3, 9); i < n; ++i) add_file();
    for (int i = 0, n = pick(0, 2); i < n; ++i) add_empty_dir();
    for (int i = 0, n = pick(0, 2); i < n; ++i) add_link();
    for (int i = 0, n = pick(0, 2); i < n; ++i) add_unkept();
  }

  void change() {
    first_dirs_ = {""};
    for (const auto& [p, n] : scan(root_)) {
      if (n.kind == Node::dir) first_dirs_.insert(p);
    }
    for (int i = 0, n = pick(1, 8); i < n; ++i) {
      switch (pick(0, 11)) {
        case 11: change_unkept(); break;
        case 0: add_file(); break;
        case 1: case 2: modify(); break;
        case 3: remove_leaf(); break;
        case 4: rename(); break;
        case 5: chmod(); break;
        case 6: replace_with_link(); break;
        case 7: file_to_folder(); break;
        case 8: folder_to_file(); break;
        case 9: add_empty_dir(); break;
        default: add_link(); break;
      }
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& one(const std::vector<T>& v) { return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))]; }

  std::string text() {
    static const Strings lines{"alpha\n", "beta\n", "gamma\n", "int x = 1;\n", "\n", "한글 줄\n", "  indented\n", "}\n",
                               "windows line\r\n"};
    std::string out;
    for (int i = 0, n = pick(0, 30); i < n; ++i) out += one(lines);
    if (pick(0, 3) == 0) out += "no newline at the end";
    return out;
  }
  std::string binary() {
    std::string out(static_cast<std::size_t>(pick(1, 300)), '\0');
    for (char& c : out) c = static_cast<char>(pick(0, 255));
    out[static_cast<std::size_t>(pick(0, static_cast<int>(out.size()) - 1))] = '\0';
    return out;
  }
  std::string content() { return pick(0, 4) == 0 ? binary() : text(); }

  // A path that does not exist yet and whose parents are folders or missing.
  std::optional<std::string> fresh_path() {
    static const Strings names{"alpha", "beta.txt", "gamma.md", "delta", "eps.c", "zeta", "eta.bin", "theta.txt"};
    for (int tries = 0; tries < 20; ++tries) {
      std::string p;
      for (int d = 0, depth = pick(1, 3); d < depth; ++d) p += (p.empty() ? "" : "/") + one(names);
      if (leaf_blocks(p)) continue;
      return p;
    }
    return std::nullopt;
  }
  bool leaf_blocks(const std::string& p) {
    struct stat st;
    if (::lstat((root_ / p).c_str(), &st) == 0) return true;
    for (std::size_t cut = p.find('/'); cut != std::string::npos; cut = p.find('/', cut + 1)) {
      if (::lstat((root_ / p.substr(0, cut)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
    }
    return false;
  }
  std::vector<std::string> paths(bool files, bool links, bool dirs) {
    std::vector<std::string> out;
    for (const auto& [p, n] : scan(root_)) {
      if (n.kind == Node::file && unkept(p)) continue;  // only change_unkept touches these
      if (g_setup.git && fixed(p)) continue;
      if ((files && n.kind == Node::file) || (links && n.kind == Node::link) || (dirs && n.kind == Node::dir)) {
        out.push_back(p);
      }
    }
    return out;
  }

  // A secret or ignored file in a folder that was there before the changes (or is the
  // first recording's): undo never has to put anything else in the place of a folder
  // that holds one.
  void add_unkept() {
    std::vector<std::string> dirs{""};
    for (const auto& [p, n] : scan(root_)) {
      if (n.kind == Node::dir && (first_dirs_.empty() || first_dirs_.count(p) != 0)) dirs.push_back(p);
    }
    std::string dir = one(dirs);
    static const Strings copy_names{".env", "run.log"}, git_names{".env", "run.log", "x.out"};
    std::string name = one(g_setup.git ? git_names : copy_names);
    // A folder that holds nothing but files the user's git ignores is kept as one
    // ignored whole, whose changes nobody reports; such files stay at the top here.
    if (name == "x.out") dir.clear();
    fs::path p = dir.empty() ? root_ / name : root_ / dir / name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) write(p, "SECRET=" + std::to_string(pick(0, 1 << 20)) + "\n");
  }
  void change_unkept() {
    std::vector<std::string> files;
    for (const auto& [p, n] : scan(root_)) {
      if (n.kind == Node::file && unkept(p)) files.push_back(p);
    }
    int what = pick(0, 2);
    if (files.empty() || what == 0) {
      add_unkept();
    } else if (what == 1) {
      const std::string& p = one(files);
      if (p == "big.dat") {
        testing::write_size(root_ / p, kBig + static_cast<std::uint64_t>(pick(1, 100)));
      } else {
        write(root_ / p, "CHANGED=" + std::to_string(pick(0, 1 << 20)) + "\n");
      }
    } else {
      fs::remove(root_ / one(files));
    }
  }

  void add_file() {
    if (auto p = fresh_path()) write(root_ / *p, content());
  }
  void add_empty_dir() {
    if (auto p = fresh_path()) fs::create_directories(root_ / *p);
  }
  // Links point at names that never exist, so no path of the folder is reached
  // through one.
  std::string target() { return pick(0, 1) ? "nowhere-" + std::to_string(pick(0, 9)) : "../nowhere/x"; }
  void add_link() {
    if (auto p = fresh_path()) {
      fs::create_directories((root_ / *p).parent_path());
      fs::create_symlink(target(), root_ / *p);
    }
  }
  void modify() {
    auto files = paths(true, false, false);
    if (files.empty()) return;
    const std::string& p = one(files);
    std::string old = read(root_ / p);
    std::string next;
    if (pick(0, 3) == 0 || old.find('\0') != std::string::npos) {
      next = content();
    } else {
      auto lines = diff::lines(old);
      std::vector<std::string> edited(lines.begin(), lines.end());
      for (int i = 0, n = pick(1, 4); i < n; ++i) {
        auto pos = static_cast<std::size_t>(pick(0, static_cast<int>(edited.size())));
        switch (pick(0, 2)) {
          case 0: edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(pos), "inserted line\n"); break;
          case 1: if (pos < edited.size()) edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(pos)); break;
          default: if (pos < edited.size()) edited[pos] = "replaced\n"; break;
        }
      }
      for (const auto& l : edited) next += l;
    }
    // Keep the mode: rewrite in place.
    std::ofstream(root_ / p, std::ios::binary | std::ios::trunc).write(next.data(), static_cast<std::streamsize>(next.size()));
  }
  void remove_leaf() {
    auto leaves = paths(true, true, false);
    if (!leaves.empty()) fs::remove(root_ / one(leaves));
  }
  void rename() {
    auto leaves = paths(true, true, false);
    if (leaves.empty()) return;
    std::string from = one(leaves);
    auto to = fresh_path();
    if (!to) return;
    fs::create_directories((root_ / *to).parent_path());
    fs::rename(root_ / from, root_ / *to);
  }
  void chmod() {
    // A git tree records only whether a file is executable.
    static const std::vector<unsigned> modes{0600, 0644, 0755, 0700, 0640}, git_modes{0644, 0755};
    auto files = paths(true, false, false);
    if (!files.empty()) ::chmod((root_ / one(files)).c_str(), one(g_setup.git ? git_modes : modes));
  }
  void replace_with_link() {
    auto any = paths(true, true, true);
    if (any.empty()) return;
    const std::string& p = one(any);
    fs::remove_all(root_ / p);
    fs::create_symlink(target(), root_ / p);
  }
  void file_to_folder() {
    auto files = paths(true, false, false);
    if (files.empty()) return;
    const std::string& p = one(files);
    fs::remove(root_ / p);
    write(root_ / p / "inner.txt", content());
  }
  void folder_to_file() {
    auto dirs = paths(false, false, true);
    if (dirs.empty()) return;
    const std::string& p = one(dirs);
    fs::remove_all(root_ / p);
    write(root_ / p, content());
  }

  fs::path root_;
  std::mt19937_64 rng_;
  std::set<std::string> first_dirs_;
};

std::string run_git_apply(const fs::path& dir) {
  std::string cmd = "cd '" + dir.string() + "' && git apply --whitespace=nowarn all.patch > out.txt 2>&1";
  if (std::system(cmd.c_str()) == 0) return "";
  return read(dir / "out.txt");
}

// Scratch folders take their names from one shared generator.
std::mutex g_scratch;

// What a git tree holds at a path: a file's bytes and whether it is executable, or a
// link's target.
std::optional<Node> git_entry(const Tree& t, const std::string& p) {
  const Node* n = at(t, p);
  if (n == nullptr || n->kind == Node::dir || (n->kind == Node::file && unkept(p))) return std::nullopt;
  Node e;
  e.kind = n->kind;
  e.bytes = n->bytes;
  e.mode = n->kind == Node::file ? (n->mode & 0100) : 0;
  return e;
}

// What a git snapshot says of a path asked as a folder: its files live in the tree,
// and only folders and unkept files are held by name.
PathState git_folder_state(const Tree& t, const std::string& p) {
  const Node* n = at(t, p);
  if ((n != nullptr && n->kind == Node::dir) || under(t, p)) return PathState::dir();
  if (n != nullptr && n->kind == Node::file && unkept(p)) return PathState::skipped(unkept_word(p));
  return PathState::absent();
}

// A changed file's line counts, or only that it is binary when either side looks so.
void count_into(quor_remote::FileDiff& d, const std::string& old_bytes, const std::string& new_bytes) {
  if (looks_binary(old_bytes) || looks_binary(new_bytes)) {
    d.binary = true;
  } else {
    std::tie(d.additions, d.deletions) = diff::counts(old_bytes, new_bytes);
  }
}

// The changed-file record the queries must give for one requested path (relative to
// the folder), if any.
std::optional<quor_remote::FileDiff> expected_diff(const Tree& t1, const Tree& t2, const std::string& requested) {
  bool folder = requested.ends_with('/');
  std::string q = folder ? requested.substr(0, requested.size() - 1) : requested;
  if (unkept(q)) return std::nullopt;  // secret and ignored paths get no record
  auto status = [](bool before, bool after) { return !before ? "added" : !after ? "deleted" : "modified"; };
  quor_remote::FileDiff d{requested, "", 0, 0, false};
  if (g_setup.git && folder) {
    PathState sa = git_folder_state(t1, q), sb = git_folder_state(t2, q);
    if (sa == sb) return std::nullopt;
    d.status = status(sa.kind != PathState::Kind::Absent, sb.kind != PathState::Kind::Absent);
    return d;
  }
  if (g_setup.git) {
    // Both sides are git trees: git tells what changed, and its counts are those of
    // the two contents (a link's content is its target).
    auto xa = git_entry(t1, q), xb = git_entry(t2, q);
    if (xa == xb) return std::nullopt;
    d.status = status(xa.has_value(), xb.has_value());
    count_into(d, xa ? xa->bytes : "", xb ? xb->bytes : "");
    return d;
  }
  PathState sa = state_of(t1, q), sb = state_of(t2, q);
  if (sa == sb) return std::nullopt;
  d.status = status(sa.kind != PathState::Kind::Absent, sb.kind != PathState::Kind::Absent);
  auto ca = content_of(t1, q), cb = content_of(t2, q);
  bool missing = (!ca && sa.kind != PathState::Kind::Absent) || (!cb && sb.kind != PathState::Kind::Absent);
  if (!folder && !missing) count_into(d, ca.value_or(""), cb.value_or(""));
  return d;
}

// A patch names its file "a/<p>" and "b/<p>" in its header lines; `git apply` gets it
// as "<moved>", so that a file and a folder of one name can sit side by side.
std::string moved_patch(const std::string& patch, const std::string& p, const std::string& moved) {
  std::string out;
  std::size_t start = 0;
  while (start < patch.size()) {
    std::size_t nl = patch.find('\n', start);
    std::size_t end = nl == std::string::npos ? patch.size() : nl + 1;
    std::string line = patch.substr(start, end - start);
    start = end;
    if (line == "diff --git a/" + p + " b/" + p + "\n") {
      line = "diff --git a/" + moved + " b/" + moved + "\n";
    } else if (line == "--- a/" + p + "\n") {
      line = "--- a/" + moved + "\n";
    } else if (line == "+++ b/" + p + "\n") {
      line = "+++ b/" + moved + "\n";
    }
    out += line;
  }
  return out;
}

// The folder under test: a plain one with its own snapshot root, or one inside a git
// repository made here.
struct Place {
  std::optional<testing::Fixture> plain;
  std::optional<testing::GitFixture> repo;
  fs::path folder;
  std::string prefix;  // of the folder's paths in the snapshots' terms
  const Local& local() const { return plain ? plain->l : repo->l; }
  std::string track() { return plain ? plain->track() : repo->track(); }
};

void check_seed(std::uint64_t seed, Setup setup) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (setup.git ? " git" : "") + (setup.below_top ? ", below the top" : "") +
               (setup.git && !setup.converts ? ", index copied" : ""));
  g_setup = setup;
  std::unique_lock scratch_lock(g_scratch);
  Place place;
  if (setup.git) {
    place.repo.emplace();
  } else {
    place.plain.emplace();
  }
  testing::TempDir scratch;
  scratch_lock.unlock();
  Changer changer(setup.git ? place.repo->top / (setup.below_top ? "sub" : "") : place.plain->folder, seed);
  std::string nested_before;
  if (setup.git) {
    testing::GitFixture& r = *place.repo;
    place.folder = setup.below_top ? r.top / "sub" : r.top;
    place.prefix = setup.below_top ? "sub/" : "";
    fs::create_directories(place.folder);
    if (setup.converts) {
      testing::sh(r.top, "git config core.autocrlf true");
      r.put(".gitattributes", "* text=auto\n*.txt text eol=crlf\n");
    }
    r.put(".gitignore", "*.out\n");
    if (setup.below_top) r.put("outside.txt", "outside\n");
    changer.build();
    write(place.folder / ".env", "TOKEN=tracked\n");
    // Log files stay untracked: only their own ignore rules keep them out.
    testing::sh(r.top, "git add -A -- . ':(exclude,glob)**/*.log' && git commit -q -m c");
    // Left untracked: a big file and a repository of the user's own.
    testing::write_size(place.folder / "big.dat", kBig);
    testing::sh(place.folder, "git init -q nested && echo n > nested/n.txt");
    nested_before = testing::tree_sum(place.folder / "nested");
    r.open(setup.below_top ? "sub" : "");
    if (::testing::Test::HasFatalFailure()) return;
  } else {
    place.folder = place.plain->folder;
    changer.build();
  }
  const Local& l = place.local();
  const std::string& pre = place.prefix;
  auto in_folder = [&](const std::string& p) { return pre + p; };

  std::string s1 = place.track();
  Tree t1 = scan(place.folder);
  changer.change();
  if (setup.below_top) place.repo->put("outside.txt", "outside, changed\n");
  std::string s2 = place.track();
  Tree t2 = scan(place.folder);
  for (const auto& [p, n] : t2) {
    ASSERT_EQ(quor_remote::masked_secret(p), unkept_file(t2, p) && unkept_word(p) == "secret") << p;
  }

  // Changed paths.
  auto listed = l.files(s1, s2);
  ASSERT_TRUE(listed) << listed.error().text();
  Strings changed = *listed;
  Strings want_files;
  for (const auto& p : expected_files(t1, t2)) want_files.push_back(in_folder(p));
  ASSERT_EQ(changed, want_files);

  // Changed-file records, with some unchanged paths asked as well.
  Strings asked = expected_files(t1, t2);
  const std::size_t n_changed = asked.size();
  for (const auto& [p, n] : t1) {
    if (asked.size() < n_changed + 3) asked.push_back(p);
  }
  std::vector<quor_remote::FileDiff> want;
  Strings asked_here;
  std::set<std::string> files_asked;
  for (const auto& requested : asked) {
    asked_here.push_back(in_folder(requested));
    // The shadow store answers each file once, however often it is asked.
    if (setup.git && !requested.ends_with('/') && !files_asked.insert(requested).second) continue;
    if (auto d = expected_diff(t1, t2, requested)) {
      d->file = in_folder(d->file);
      want.push_back(*d);
    }
  }
  std::stable_sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.file < y.file; });
  auto records = l.diff(s1, s2, asked_here);
  ASSERT_TRUE(records) << records.error().text();
  auto shown = [](const std::vector<quor_remote::FileDiff>& ds) {
    Strings out;
    for (const auto& d : ds) {
      out.push_back(d.file + " " + d.status + " +" + std::to_string(d.additions) + " -" + std::to_string(d.deletions) +
                    (d.binary ? " binary" : ""));
    }
    return out;
  };
  ASSERT_EQ(shown(*records), shown(want));

  // Patches of regular files: git rebuilds the new bytes from the old ones.
  std::string all;
  std::vector<std::pair<fs::path, std::string>> rebuilt;
  for (std::size_t i = 0; i < n_changed; ++i) {
    const std::string& p = asked[i];
    if (p.ends_with('/')) continue;
    const Node* x = at(t1, p);
    const Node* y = at(t2, p);
    if ((x != nullptr && x->kind == Node::link) || (y != nullptr && y->kind == Node::link)) continue;
    if (x != nullptr && x->kind == Node::dir) x = nullptr;
    if (y != nullptr && y->kind == Node::dir) y = nullptr;
    std::string old_bytes = content_of(t1, p).value_or(""), new_bytes = content_of(t2, p).value_or("");
    const std::string q = in_folder(p);
    auto patch = l.patch(s1, s2, q);
    ASSERT_TRUE(patch) << q << ": " << patch.error().text();
    const bool binary = looks_binary(old_bytes) || looks_binary(new_bytes);
    std::string moved = std::to_string(i) + "/" + p;
    if (setup.git) {
      // Git's own patch: mode lines and "/dev/null" sides included.
      ASSERT_TRUE(patch->starts_with("diff --git a/" + q + " b/" + q + "\n")) << *patch;
      if (binary) {
        // Only a changed content is told; a mode change alone has its mode lines.
        EXPECT_EQ(patch->find("Binary files ") != std::string::npos, old_bytes != new_bytes) << *patch;
        continue;
      }
      all += moved_patch(*patch, q, moved);
    } else {
      std::string header = "diff --git a/" + p + " b/" + p + "\n--- a/" + p + "\n+++ b/" + p + "\n";
      if (binary) {
        EXPECT_EQ(*patch, "Binary files a/" + p + " and b/" + p + " differ\n");
        continue;
      }
      ASSERT_TRUE(patch->starts_with(header)) << *patch;
      if (old_bytes == new_bytes) {
        EXPECT_EQ(*patch, header);
        continue;
      }
      all += "diff --git a/" + moved + " b/" + moved + "\n--- a/" + moved + "\n+++ b/" + moved + "\n" +
             patch->substr(header.size());
    }
    if (x != nullptr || !setup.git) {
      write(scratch / moved, old_bytes);
      if (x != nullptr) ::chmod((scratch / moved).c_str(), x->mode);
    }
    rebuilt.emplace_back(scratch / moved, new_bytes);
    if (setup.git && y == nullptr) rebuilt.pop_back();  // git removes a deleted file
  }
  if (!rebuilt.empty() || !all.empty()) {
    write(scratch / "all.patch", all);
    ASSERT_EQ(run_git_apply(scratch.path()), "") << all;
    for (const auto& [path, bytes] : rebuilt) EXPECT_EQ(read(path), bytes) << path;
  }

  // Undo of everything that changed, checked first and then applied.
  quor_remote::UndoPlan plan{{s1, s2}, {{0, 1}}, {}};
  for (const auto& p : changed) plan.items.push_back(quor_remote::UndoItem{p, 0, 1, 0});
  // Without overwrite, a conflict would be left as it is: an empty report says there
  // were none, nothing was lost and nothing failed.
  quor_remote::UndoReport want_report;
  for (const auto& [p, n] : t1) {
    if (!unkept_file(t1, p)) continue;
    const Node* now = at(t2, p);
    bool same = now != nullptr && unkept_file(t2, p) && now->bytes.size() == n.bytes.size() && now->mtime == n.mtime;
    if (!same) want_report.lost.push_back({in_folder(p), unkept_word(p)});
  }
  want_report.lost_total = want_report.lost.size();
  auto done = l.undo(plan, true, false);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, want_report);

  // The secret and ignored files are exactly as the changes left them; everything
  // else is as it was first recorded.
  Tree t3 = scan(place.folder);
  auto unkept_of = [](const Tree& t) {
    Tree out;
    for (const auto& [p, n] : t) {
      if (unkept_file(t, p)) out[p] = n;
    }
    return out;
  };
  Tree u2 = unkept_of(t2), u3 = unkept_of(t3);
  EXPECT_EQ(u3, u2);
  for (const auto& [p, n] : u3) EXPECT_EQ(n.mtime, u2[p].mtime) << p;
  auto kept_of = [&](const Tree& t) {
    Tree out;
    for (const auto& [p, n] : t) {
      if (unkept_file(t, p)) continue;
      // A folder that holds such a file may have had to stay.
      bool holds = false;
      for (const Tree* other : {&t1, &t3}) {
        for (auto it = other->lower_bound(p + "/"); it != other->end() && it->first.starts_with(p + "/"); ++it) {
          holds = holds || unkept_file(*other, it->first);
        }
      }
      if (!(n.kind == Node::dir && holds)) out[p] = n;
    }
    return out;
  };
  Tree k1 = kept_of(t1), k3 = kept_of(t3);
  EXPECT_EQ(tree_hash(k3), tree_hash(k1));
  EXPECT_EQ(k3, k1);
  if (setup.git) {
    place.repo->expect_git_untouched();
    EXPECT_EQ(testing::tree_sum(place.folder / "nested"), nested_before);
    if (setup.below_top) {
      EXPECT_EQ(read(place.repo->top / "outside.txt"), "outside, changed\n");
    }
  }
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::strtoull(v, nullptr, 10);
}

// Seeds run on a few threads; recordings and undos still take the snapshot lock one
// at a time, the queries and checks run side by side.
void run_seeds(Setup setup, std::uint64_t seeds) {
  if (const char* one = std::getenv("QUOR_UNDO_SEED")) {
    check_seed(std::strtoull(one, nullptr, 10), setup);
    return;
  }
  std::atomic<std::uint64_t> next{1};
  std::atomic<bool> stop{false};
  auto work = [&] {
    for (std::uint64_t seed; !stop && (seed = next.fetch_add(1)) <= seeds;) {
      check_seed(seed, setup);
      if (::testing::Test::HasFailure()) stop = true;
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

std::uint64_t seeds() { return env_number("QUOR_UNDO_SEEDS", 200); }
// A git seed runs git many times: each git setup runs a 50th as many.
std::uint64_t git_seeds() { return std::max<std::uint64_t>(1, seeds() / 50); }

TEST(UndoProperty, RandomChangesAreDescribedAndUndone) { run_seeds({}, seeds()); }

TEST(UndoProperty, GitModeWithTheFolderAtTheTop) { run_seeds({.git = true, .below_top = false}, git_seeds()); }

TEST(UndoProperty, GitModeFromACopyOfTheUsersIndex) {
  run_seeds({.git = true, .below_top = true, .converts = false}, git_seeds());
}

TEST(UndoProperty, GitModeWithTheFolderBelowTheTop) { run_seeds({.git = true, .below_top = true}, git_seeds()); }

}  // namespace
}  // namespace quor_snapshot::local
