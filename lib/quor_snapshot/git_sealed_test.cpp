// The store's own git records the bytes on disk whatever the person's git settings
// and the runner's environment say: variables that change how git reads paths, global
// settings, line-end rules from every place git reads them, and an index copied from
// another file system.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quor_remote/snap_act.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/git_view_fixture.hpp"
#include "quor_snapshot/query.hpp"

namespace quor_snapshot::local {
namespace {

using quor_remote::UndoItem;
using quor_remote::UndoPlan;
using quor_remote::UndoReport;
using testing::GitFixture;
using testing::present;
using testing::read;
using testing::sh;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// An environment variable set for the life of the object; what was there comes back.
struct EnvSet {
  std::string name;
  std::optional<std::string> old;
  EnvSet(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvSet() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;
};

// Undoes everything that changed between two snapshots; gives what failed.
std::vector<quor_remote::Lost> undo_all(const Local& l, const std::string& before, const std::string& after) {
  auto files = l.files(before, after);
  EXPECT_TRUE(files) << files.error().text();
  UndoPlan plan{{before, after}, {{0, 1}}, {}};
  for (const auto& p : files.value_or(Strings{})) plan.items.push_back(UndoItem{p, 0, 1, 0});
  auto r = l.undo(plan, true, true);
  EXPECT_TRUE(r) << r.error().text();
  return r ? r->failed : std::vector<quor_remote::Lost>{};
}

// Opens a folder in git mode with the daily upkeep kept out of the test.
Local open_git(const fs::path& root, const fs::path& folder) {
  Local l = Local::open(root, folder, {});
  EXPECT_TRUE(l.git);
  if (l.git) {
    EXPECT_TRUE(l.git->init_store());
    testing::write(l.git->store / "quor" / "tended", "0");
  }
  return l;
}

// A folder on the memory file system, removed with everything in it.
struct ShmDir {
  fs::path path;
  ShmDir() {
    std::string tmpl = "/dev/shm/quor-snap.XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~ShmDir() {
    std::error_code err;
    fs::remove_all(path, err);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
};

std::string track(const Local& l) {
  auto id = l.track();
  EXPECT_TRUE(id) << id.error().text();
  return id.value_or("");
}

TEST(SealedGit, PathReadingVariablesOfTheRunnerChangeNothing) {
  for (const char* name : {"GIT_LITERAL_PATHSPECS", "GIT_ICASE_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS"}) {
    for (const char* sub : {"", "d"}) {
      SCOPED_TRACE(std::string(name) + " in folder '" + sub + "'");
      GitFixture f;
      f.put("d/a.txt", "a\n");
      f.put("d/b.txt", "b\n");
      f.put("d/[x].txt", "x\n");
      f.commit();
      f.open(sub);
      EnvSet env(name, "1");
      const std::string s1 = f.track();
      f.put("d/a.txt", "agent\n");
      fs::remove(f.top / "d/b.txt");
      f.put("d/x.txt", "new\n");
      f.put("d/[x].txt", "agent too\n");
      const std::string s2 = f.track();
      EXPECT_EQ(f.files(s1, s2), (Strings{"d/[x].txt", "d/a.txt", "d/b.txt", "d/x.txt"}));
      EXPECT_EQ(undo_all(f.l, s1, s2), std::vector<quor_remote::Lost>{});
      EXPECT_EQ(read(f.top / "d/a.txt"), "a\n");
      EXPECT_EQ(read(f.top / "d/b.txt"), "b\n");
      EXPECT_EQ(read(f.top / "d/[x].txt"), "x\n");
      EXPECT_FALSE(present(f.top / "d/x.txt"));
      EXPECT_EQ(f.files(s1, f.track()), Strings{});
      f.expect_git_untouched();
    }
  }
}

TEST(SealedGit, GlobalIgnoreCaseOnACaseSensitiveFileSystem) {
  GitFixture f;
  f.put("a.txt", "a\n");
  f.commit();
  f.open();
  const fs::path config = f.t / "gitconfig";
  testing::write(config, testing::read(std::getenv("GIT_CONFIG_GLOBAL")) + "[core]\n\tignoreCase = true\n");
  EnvSet env("GIT_CONFIG_GLOBAL", config.string());
  const std::string s1 = f.track();
  f.put("A.txt", "agent\n");
  const std::string s2 = f.track();
  EXPECT_EQ(f.files(s1, s2), Strings{"A.txt"});
  EXPECT_EQ(undo_all(f.l, s1, s2), std::vector<quor_remote::Lost>{});
  EXPECT_FALSE(present(f.top / "A.txt"));
  EXPECT_EQ(read(f.top / "a.txt"), "a\n");
  f.expect_git_untouched();
}

// A file that the person's git stores with LF and writes out with CRLF, by a rule from
// a place other than the work tree's own ".gitattributes": the snapshot holds CRLF,
// and restore gives CRLF back.
TEST(SealedGit, LineEndRulesFromEveryPlaceGitReads) {
  struct Case {
    const char* name;
    bool worktree;  // the folder is a linked work tree of the repository
  };
  const Case cases[] = {{"default global attributes file", false}, {"common info/attributes of a linked work tree", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Repo r;
    const std::string rule = "*.txt text eol=crlf\n";
    std::optional<EnvSet> xdg;
    if (c.worktree) {
      testing::write(r.top / ".git" / "info" / "attributes", rule);
    } else {
      testing::write(r.t / "xdg" / "git" / "attributes", rule);
      xdg.emplace("XDG_CONFIG_HOME", (r.t / "xdg").string());
    }
    r.put("base.md", "base\n");
    r.commit();
    fs::path top = r.top;
    if (c.worktree) {
      sh(r.top, "git worktree add -q ../wt");
      top = r.t / "wt";
    }
    const std::string crlf = "one\r\ntwo\r\n";
    testing::write(top / "a.txt", crlf);
    // The person's index holds the LF blob with the status of the CRLF file, old
    // enough that git trusts it.
    sh(top, "git add a.txt && git commit -q -m a && touch -d '2020-01-02 03:04:05' a.txt && git update-index -q --refresh");
    ASSERT_EQ(sh(top, "git cat-file blob :a.txt"), "one\ntwo\n");

    Local l = open_git(r.root, top);
    const std::string s1 = track(l);
    testing::write(top / "a.txt", "agent\n");
    const std::string s2 = track(l);
    auto restored = l.restore({{"a.txt", s1}});
    EXPECT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(read(top / "a.txt"), crlf);
  }
}

// A store made on another file system than the work tree starts from a copy of the
// person's index. An entry staged as "aaaa" whose file became "bbbb" (same size) in
// the second the index was written is one git must look at again; the copy must not
// make it pass for the disk.
TEST(SealedGit, CopiedIndexKeepsRacilyCleanEntriesInDoubt) {
  struct Case {
    const char* name;
    bool other_fs;  // the store on a real second file system; else links are refused
  };
  for (const Case& c : {Case{"second file system", true}, Case{"links refused", false}}) {
    SCOPED_TRACE(c.name);
    testing::Repo r;
    std::optional<ShmDir> shm;
    fs::path root = r.root;
    if (c.other_fs) {
      struct stat tmp, other;
      if (::stat("/dev/shm", &other) != 0 || ::stat(r.t.path().c_str(), &tmp) != 0 || other.st_dev == tmp.st_dev) {
        continue;  // no second file system here; the refused links stand for it
      }
      shm.emplace();
      root = shm->path / "snapshots";
    }
    r.put("base.md", "base\n");
    r.commit();
    // git compares status times in whole seconds: the entry must be staged, changed and
    // its index stamped within one second, so the steps are done again until they are.
    const fs::path file = r.top / "f.txt";
    const fs::path index = r.top / ".git" / "index";
    for (bool done = false; !done;) {
      const struct timespec past[2] = {{1577934245, 0}, {1577934245, 0}};
      testing::write(file, "aaaa");
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
      struct stat staged;
      ASSERT_EQ(::stat(file.c_str(), &staged), 0);
      sh(r.top, "git add f.txt");
      // The index gets the file's time: the entry is as new as the index, which makes
      // git look at the file's bytes whatever its status says.
      ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), past, 0), 0);
      testing::write(file, "bbbb");
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
      struct stat changed;
      ASSERT_EQ(::stat(file.c_str(), &changed), 0);
      done = changed.st_ctim.tv_sec == staged.st_ctim.tv_sec;
    }
    ASSERT_EQ(sh(r.top, "git diff --name-only"), "f.txt\n");  // the person's git sees it

    fsutil::refuse_links(!c.other_fs);
    Local l = open_git(root, r.top);
    fsutil::refuse_links(false);
    const std::string s1 = track(l);
    testing::write(file, "agent");
    const std::string s2 = track(l);
    auto restored = l.restore({{"f.txt", s1}});
    EXPECT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(read(file), "bbbb");
  }
}

// Writes `bytes` as the file `name` in the folder `levels` folders "d" down the chain
// below `top`, a folder at a time: the deep end is beyond what one path may name.
void write_in_chain(const fs::path& top, int levels, const char* name, const std::string& bytes) {
  fsutil::Fd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels; ++i) {
    ::mkdirat(dir.get(), "d", 0755);
    dir = fsutil::Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.get(), 0);
  }
  fsutil::Fd out(::openat(dir.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(out.get(), 0);
  ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string chain_path(int levels, const char* name) {
  std::string p;
  for (int i = 0; i < levels; ++i) p += "d/";
  return p + name;
}

std::string read_in_chain(const fs::path& top, int levels, const char* name) {
  auto at = fsutil::below(top, chain_path(levels, name));
  fsutil::Fd fd(::openat(at.at(), at.name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "<missing>";
  return fsutil::read_fd(fd.get()).value_or("<unreadable>");
}

// A chain of 4,000 nested folders with a file at every level and one at the bottom:
// every file is recorded, an edit anywhere along it is listed, and restore brings it
// back, far below the longest path git itself can name.
TEST(SealedGit, ADeepChainOfFoldersIsRecordedWhole) {
  constexpr int kDepth = 4000;
  GitFixture f;
  // The chain goes a folder at a time, also when the test stops early: one path could
  // not name its end.
  struct RemoveChain {
    fs::path dir;
    ~RemoveChain() { (void)std::system(("rm -rf " + testing::q(dir.string())).c_str()); }
  } remove_chain{f.top / "d"};
  f.put("top.txt", "top\n");
  f.commit();
  {
    fsutil::Fd dir(::open(f.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level <= kDepth; ++level) {
      const std::string text = level == kDepth ? "bottom\n" : "level " + std::to_string(level) + "\n";
      fsutil::Fd out(::openat(dir.get(), level == kDepth ? "bottom.txt" : "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
      if (level == kDepth) break;
      ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
      dir = fsutil::Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  f.open();
  const std::string s1 = f.track();
  auto view = f.l.view(s1);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->listing.size(), static_cast<std::size_t>(kDepth) + 2);
  EXPECT_TRUE(view->listing.count(chain_path(kDepth, "bottom.txt")));
  EXPECT_TRUE(view->listing.count(chain_path(kDepth - 1, "f.txt")));

  const int edited[] = {10, 3000};
  for (int level : edited) write_in_chain(f.top, level, "f.txt", "agent\n");
  write_in_chain(f.top, kDepth, "bottom.txt", "agent\n");
  const std::string s2 = f.track();
  // In byte order: the deeper path has "d" where the shallower has "f.txt".
  EXPECT_EQ(f.files(s1, s2), (Strings{chain_path(kDepth, "bottom.txt"), chain_path(3000, "f.txt"), chain_path(10, "f.txt")}));
  EXPECT_EQ(undo_all(f.l, s1, s2), std::vector<quor_remote::Lost>{});
  for (int level : edited) EXPECT_EQ(read_in_chain(f.top, level, "f.txt"), "level " + std::to_string(level) + "\n");
  EXPECT_EQ(read_in_chain(f.top, kDepth, "bottom.txt"), "bottom\n");
  EXPECT_EQ(f.files(s1, f.track()), Strings{});
  f.expect_git_untouched();
}

}  // namespace
}  // namespace quor_snapshot::local
