// The store's own git records the bytes on disk whatever the person's git settings
// and the runner's environment say: variables that change how git reads paths, global
// settings, line-end rules from every place git reads them, and an index copied from
// another file system.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quor_remote/snap_act.hpp"
#include "quor_snapshot/digest.hpp"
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
using testing::open_untended;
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
    Local l = open_untended(root, r.top);
    fsutil::refuse_links(false);
    const std::string s1 = track(l);
    testing::write(file, "agent");
    const std::string s2 = track(l);
    auto restored = l.restore({{"f.txt", s1}});
    EXPECT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(read(file), "bbbb");
  }
}

// Bytes as they are when short, else their size and digest, for readable failures.
std::string shown(const std::string& bytes) {
  if (bytes.size() <= 64) return bytes;
  return std::to_string(bytes.size()) + " bytes " + sha256_hex(bytes).substr(0, 16);
}

// What the work tree holds, path to kind and bytes: "file 644 <bytes>", "file 755
// <bytes>" or "link <target>"; the person's ".git" left out.
std::map<std::string, std::string> disk_state(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(top).generic_string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + shown(fs::read_symlink(it->path()).string());
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = std::string((st.st_mode & S_IXUSR) != 0 ? "file 755 " : "file 644 ") + shown(read(it->path()));
    }
  }
  return out;
}

// The snapshot holds exactly what the disk state says: every file with its bytes and
// executable bit, every link with its target, nothing else.
void expect_recorded(const Local& l, const std::string& id, const std::map<std::string, std::string>& disk) {
  auto view = l.view(id);
  ASSERT_TRUE(view) << view.error().text();
  std::map<std::string, std::string> held;
  for (const auto& [path, mode_id] : view->listing) {
    ASSERT_TRUE(view->shadow);
    auto bytes = view->shadow->blob(mode_id.second);
    ASSERT_TRUE(bytes) << bytes.error().text();
    const std::string text = shown(*bytes);
    if (mode_id.first == "120000") {
      held[path] = "link " + text;
    } else {
      held[path] = (mode_id.first == "100755" ? "file 755 " : "file 644 ") + text;
    }
  }
  EXPECT_EQ(held, disk);
}

// Runs `body` in a child process that sees its own copy of /etc, in which the test may
// write what git reads from there (the system attributes file) without touching the
// machine. False when no such copy can be made (not privileged enough): then nothing runs.
bool with_private_etc(const std::function<void()>& body) {
  // The folder of the copy's own files; a memory file system is put on it in the child
  // alone, so what stays here is the empty folder, removed at the end.
  char upper[] = "/tmp/quor-etc.XXXXXX";
  if (::mkdtemp(upper) == nullptr) return false;
  struct RemoveDir {
    const char* dir;
    ~RemoveDir() { ::rmdir(dir); }
  } remove_dir{upper};
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", upper, "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    const std::string up = std::string(upper) + "/u", work = std::string(upper) + "/w";
    const std::string options = "lowerdir=/etc,upperdir=" + up + ",workdir=" + work;
    if (::mkdir(up.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0 ||
        ::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
      ::_exit(77);
    }
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 77) return false;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in the child process (its messages above)";
  return true;
}

// Every source from which the person's git takes a conversion of file bytes on their
// way into the index, in each spelling git reads: the person's index holds bytes other
// than the disk's (LF for CRLF, a filter's output), with the status of the file on
// disk, old enough that git trusts it. A snapshot holds the disk's bytes all the same,
// sees an edit, and restore writes the disk's bytes back.
TEST(SealedGit, ConversionsFromEverySourceGitReads) {
  enum class Where { repository, linked_work_tree, private_etc };
  struct Case {
    const char* name;
    const char* setup;   // shell line in the top before the file is staged; "@T@" is a private folder
    const char* global;  // appended to the person's global configuration
    std::vector<std::pair<const char*, const char*>> env;  // "@T@" in a value is the private folder
    const char* path;    // the file git converts
    std::string disk;    // its bytes on disk
    Where where = Where::repository;
  };
  const char* crlf = "one\r\ntwo\r\n";
  const char* rot13 = "[filter \"rot\"]\n\tclean = tr a-zA-Z n-za-mN-ZA-M\n\tsmudge = tr a-zA-Z n-za-mN-ZA-M\n";
  const std::vector<Case> cases = {
      {"autocrlf TRUE", "git config core.autocrlf TRUE", "", {}, "a.txt", crlf},
      {"autocrlf yes", "git config core.autocrlf yes", "", {}, "a.txt", crlf},
      {"autocrlf on", "git config core.autocrlf on", "", {}, "a.txt", crlf},
      {"autocrlf 1", "git config core.autocrlf 1", "", {}, "a.txt", crlf},
      {"autocrlf input", "git config core.autocrlf input", "", {}, "a.txt", crlf},
      {"autocrlf with no value", "printf '[core]\\n\\tautocrlf\\n' >> .git/config", "", {}, "a.txt", crlf},
      {"autocrlf yes in the global configuration", "", "[core]\n\tautocrlf = yes\n", {}, "a.txt", crlf},
      {"autocrlf from an included file", "printf '[core]\\n\\tautocrlf = on\\n' > @T@/inc && git config include.path @T@/inc",
       "", {}, "a.txt", crlf},
      {"autocrlf through GIT_CONFIG_PARAMETERS", "", "", {{"GIT_CONFIG_PARAMETERS", "'core.autocrlf'='true'"}}, "a.txt", crlf},
      {"autocrlf through GIT_CONFIG_COUNT",
       "",
       "",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.autocrlf"}, {"GIT_CONFIG_VALUE_0", "true"}},
       "a.txt",
       crlf},
      {"eol rule in the top .gitattributes", "echo '*.txt eol=crlf' > .gitattributes", "", {}, "a.txt", crlf},
      {"text rule in the top .gitattributes", "echo '*.txt text' > .gitattributes", "", {}, "a.txt", crlf},
      {"old crlf spelling", "echo '*.txt crlf' > .gitattributes", "", {}, "a.txt", crlf},
      {"text=auto", "echo '* text=auto' > .gitattributes", "", {}, "a.txt", crlf},
      {"a macro that sets eol", "printf '[attr]ends text eol=crlf\\n*.txt ends\\n' > .gitattributes", "", {}, "a.txt", crlf},
      {"tracked .gitattributes below the top", "mkdir -p d && echo '*.txt eol=crlf' > d/.gitattributes && git add d",
       "", {}, "d/a.txt", crlf},
      {"untracked .gitattributes below the top", "mkdir -p d && echo '*.txt eol=crlf' > d/.gitattributes", "", {},
       "d/a.txt", crlf},
      {"untracked filter below the top", "mkdir -p d && echo '*.txt filter=rot' > d/.gitattributes", rot13, {},
       "d/a.txt", "hello\n"},
      {"ident", "echo '*.txt ident' > .gitattributes", "", {}, "a.txt", "$Id: 0123456789abcdef0123456789abcdef01234567 $\n"},
      {"working-tree encoding", "echo '*.txt working-tree-encoding=UTF-16LE' > .gitattributes", "", {}, "a.txt",
       std::string("h\0i\0\n\0", 6)},
      {"info/attributes", "mkdir -p .git/info && echo '*.txt eol=crlf' > .git/info/attributes", "", {}, "a.txt", crlf},
      {"common info/attributes of a linked work tree", "echo '*.txt eol=crlf' > ../repo/.git/info/attributes", "", {},
       "a.txt", crlf, Where::linked_work_tree},
      {"attributesFile in the repository", "echo '*.txt eol=crlf' > @T@/attrs && git config core.attributesFile @T@/attrs",
       "", {}, "a.txt", crlf},
      {"attributesFile through GIT_CONFIG_PARAMETERS", "echo '*.txt eol=crlf' > @T@/attrs", "",
       {{"GIT_CONFIG_PARAMETERS", "'core.attributesFile'='@T@/attrs'"}}, "a.txt", crlf},
      {"attributesFile through GIT_CONFIG_COUNT",
       "echo '*.txt eol=crlf' > @T@/attrs",
       "",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.attributesFile"}, {"GIT_CONFIG_VALUE_0", "@T@/attrs"}},
       "a.txt",
       crlf},
      {"default global attributes file", "mkdir -p @T@/xdg/git && echo '*.txt eol=crlf' > @T@/xdg/git/attributes", "",
       {{"XDG_CONFIG_HOME", "@T@/xdg"}}, "a.txt", crlf},
      {"system attributes file", "echo '*.txt eol=crlf' > /etc/gitattributes", "", {}, "a.txt", crlf, Where::private_etc},
  };
  auto run = [](const Case& c) {
    testing::Repo r;
    const std::string t = r.t.path().string();
    auto fill = [&](std::string text) {
      for (std::size_t at; (at = text.find("@T@")) != std::string::npos;) text.replace(at, 3, t);
      return text;
    };
    const fs::path global = r.t / "gitconfig";
    testing::write(global, read(std::getenv("GIT_CONFIG_GLOBAL")) + c.global);
    EnvSet global_env("GIT_CONFIG_GLOBAL", global.string());
    std::vector<std::unique_ptr<EnvSet>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<EnvSet>(name, fill(value)));
    r.put("base.md", "base\n");
    r.commit();
    fs::path top = r.top;
    if (c.where == Where::linked_work_tree) {
      sh(r.top, "git worktree add -q ../wt");
      top = r.t / "wt";
    }
    if (*c.setup != '\0') sh(top, fill(c.setup));
    const std::string& disk = c.disk;
    testing::write(top / c.path, disk);
    sh(top, "git add " + testing::q(c.path) + " && git commit -q -m a && touch -d '2020-01-02 03:04:05' " +
                testing::q(c.path) + " && git update-index -q --refresh");
    // The person's index holds other bytes than the disk: the case converts.
    ASSERT_NE(sh(top, "git cat-file blob :" + testing::q(c.path)), disk);

    Local l = open_untended(r.root, top);
    const auto disk1 = disk_state(top);
    const std::string s1 = track(l);
    expect_recorded(l, s1, disk1);
    testing::write(top / c.path, "agent\n");
    const std::string s2 = track(l);
    EXPECT_EQ(l.files(s1, s2).value_or(Strings{}), Strings{c.path});
    auto restored = l.restore({{c.path, s1}});
    EXPECT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(disk_state(top), disk1);
    EXPECT_EQ(l.files(s1, track(l)).value_or(Strings{}), Strings{});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.where == Where::private_etc) {
      if (!with_private_etc([&] { run(c); })) std::printf("no private /etc here: '%s' not run\n", c.name);
    } else {
      run(c);
    }
  }
}

// Settings from the person's global configuration that the store's git reads too.
// Whatever they say, a snapshot holds the disk's bytes, modes and links, sees every
// change (also a rewrite that keeps the file's size, inode and modification time),
// and undo and restore write the recorded bytes back.
TEST(SealedGit, GlobalSettingsLeaveRecordingsTrue) {
  struct Case {
    const char* name;
    const char* config;       // appended to the global configuration; "@T@" is a private folder
    const char* attributes;   // the work tree's committed ".gitattributes", when any
  };
  const Case cases[] = {
      {"stat data compared minimally", "[core]\n\tcheckStat = minimal\n", nullptr},
      {"change times not trusted", "[core]\n\ttrustctime = false\n", nullptr},
      {"stat data ignored", "[core]\n\tignoreStat = true\n", nullptr},
      {"file-system monitor hook that sees nothing", "[core]\n\tfsmonitor = @T@/fsmonitor\n", nullptr},
      {"no untracked cache", "[core]\n\tuntrackedCache = false\n", nullptr},
      {"line ends converted", "[core]\n\tautocrlf = true\n\tsafecrlf = true\n", nullptr},
      {"line ends converted on the way in", "[core]\n\tautocrlf = input\n\teol = crlf\n", nullptr},
      {"CRLF as the native line end", "[core]\n\teol = crlf\n\tsafecrlf = true\n", nullptr},
      {"executable bits ignored", "[core]\n\tfileMode = false\n", nullptr},
      {"links as plain files", "[core]\n\tsymlinks = false\n", nullptr},
      {"precomposed Unicode", "[core]\n\tprecomposeUnicode = true\n", nullptr},
      {"index without its checksum", "[index]\n\tskipHash = true\n", nullptr},
      {"index version 2 and many files off", "[index]\n\tversion = 2\n[feature]\n\tmanyFiles = false\n", nullptr},
      {"split index", "[core]\n\tsplitIndex = true\n[splitIndex]\n\tmaxPercentChange = 0\n", nullptr},
      {"small big-file threshold", "[core]\n\tbigFileThreshold = 1k\n\tcompression = 0\n", nullptr},
      {"sparse checkout", "[core]\n\tsparseCheckout = true\n\tsparseCheckoutCone = true\n", nullptr},
      {"another work tree", "[core]\n\tworktree = @T@\n", nullptr},
      {"every folder safe", "[safe]\n\tdirectory = *\n", nullptr},
      {"NTFS names allowed", "[core]\n\tprotectNTFS = false\n", nullptr},
      {"renames and parallel checkout", "[diff]\n\trenames = copies\n[checkout]\n\tworkers = 4\n\tthresholdForParallelism = 1\n",
       nullptr},
      {"filter and diff drivers",
       "[filter \"up\"]\n\tclean = tr a-z A-Z\n\tsmudge = tr A-Z a-z\n\trequired = true\n"
       "[diff \"up\"]\n\ttextconv = tr a-z A-Z\n\tcommand = false\n",
       "*.txt filter=up diff=up\n*.sh filter=up\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitFixture f;
    const std::string big = [] {
      std::string text;
      for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a text file\n";
      return text;
    }();
    f.put("same.txt", "aaaa\n");
    f.put("grow.txt", "one\n");
    f.put("run.sh", "echo run\n");
    f.put("gone.txt", "gone\n");
    f.put("crlf.txt", "a\r\nb\r\n");
    f.put("d/old.txt", "old\n");
    f.put("big.txt", big);
    if (c.attributes != nullptr) f.put(".gitattributes", c.attributes);
    // Old enough that git trusts the status of "same.txt" rather than looking at its bytes.
    const struct timespec past[2] = {{1577934245, 123456789}, {1577934245, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.top / "same.txt").c_str(), past, 0), 0);
    f.commit();

    testing::write(f.t / "fsmonitor", "#!/bin/sh\nprintf 'token\\0'\n");
    fs::permissions(f.t / "fsmonitor", fs::perms::owner_all);
    std::string config = c.config;
    for (std::size_t at; (at = config.find("@T@")) != std::string::npos;) config.replace(at, 3, f.t.path().string());
    const fs::path global = f.t / "gitconfig";
    testing::write(global, read(std::getenv("GIT_CONFIG_GLOBAL")) + config);
    EnvSet env("GIT_CONFIG_GLOBAL", global.string());

    f.open();
    const auto disk1 = disk_state(f.top);
    const std::string s1 = f.track();
    expect_recorded(f.l, s1, disk1);

    // "same.txt" is written in place with other bytes of the same size and gets its old
    // modification time back: only its change time tells, which git compares in whole
    // seconds, so the write waits for the second after the last change of its status.
    struct stat before;
    ASSERT_EQ(::stat((f.top / "same.txt").c_str(), &before), 0);
    // The file system stamps times from the coarse clock.
    for (struct timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && now.tv_sec <= before.st_ctim.tv_sec;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testing::write(f.top / "same.txt", "bbbb\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.top / "same.txt").c_str(), past, 0), 0);
    f.put("grow.txt", "one two\n");
    fs::permissions(f.top / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::remove(f.top / "gone.txt");
    f.put("crlf.txt", "c\r\nd\n");
    f.put("d/new.txt", "new\n");
    fs::create_symlink("grow.txt", f.top / "ln");
    f.put("big.txt", big + "one more line\n");
    const auto disk2 = disk_state(f.top);
    const std::string s2 = f.track();
    expect_recorded(f.l, s2, disk2);
    const Strings changed{"big.txt", "crlf.txt", "d/new.txt", "gone.txt", "grow.txt", "ln", "run.sh", "same.txt"};
    EXPECT_EQ(f.files(s1, s2), changed);
    // Every changed file is text: the listing counts its lines.
    for (const auto& d : f.diff(s1, s2, changed)) {
      EXPECT_FALSE(d.binary) << d.file;
      if (d.file == "big.txt") {
        EXPECT_EQ(std::pair(d.additions, d.deletions), std::pair(std::uint64_t{1}, std::uint64_t{0}));
      }
    }

    auto patch = f.l.patch(s1, s2, "big.txt");
    ASSERT_TRUE(patch) << patch.error().text();
    EXPECT_NE(patch->find("\n+one more line\n"), std::string::npos) << *patch;

    EXPECT_EQ(undo_all(f.l, s1, s2), std::vector<quor_remote::Lost>{});
    EXPECT_EQ(disk_state(f.top), disk1);
    EXPECT_EQ(f.files(s1, f.track()), Strings{});

    std::vector<std::pair<std::string, std::string>> again;
    for (const auto& p : changed) again.emplace_back(p, s2);
    auto restored = f.l.restore(again);
    EXPECT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(disk_state(f.top), disk2);
    EXPECT_EQ(f.files(s2, f.track()), Strings{});
    f.expect_git_untouched();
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
