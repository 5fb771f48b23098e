// The git runner, the path checks and the making of a shadow store, against real git.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "quor_snapshot/git.hpp"
#include "quor_snapshot/git_test_util.hpp"
#include "quor_snapshot/key.hpp"

namespace quor_snapshot {
namespace {

using testing::Repo;
using testing::sh;
using testing::TempDir;
namespace fs = std::filesystem;

GitCommand subcommand(const std::string& name) {
  GitCommand cmd = git_command();
  cmd.arg(name);
  return cmd;
}

TEST(RunOk, ExitCodesOutputAndFirstErrorLine) {
  TempDir t;
  testing::git_env();
  // "check-ignore" exits 1 when nothing is ignored.
  sh(t.path(), "git init -q r");
  auto ci = [&] {
    GitCommand c = git_command();
    c.arg("-C").path(t / "r").arg("check-ignore").arg("--stdin").arg("-z");
    return c;
  };
  auto both = run_ok(ci(), std::string("a\0", 2), {0, 1});
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(*both, "");
  auto only0 = run_ok(ci(), std::string("a\0", 2));
  ASSERT_FALSE(only0);
  EXPECT_EQ(only0.error().message(), "git 실패: ");

  // Several lines on standard error: only the first, without its line end.
  auto bad = run_ok(subcommand("no-such-subcommand"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "git 실패: git: 'no-such-subcommand' is not a git command. See 'git --help'.");

  // A child that exits without reading its input: no SIGPIPE, the exit code decides.
  auto early = run_ok(subcommand("--version"), std::string(8 << 20, 'x'));
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_TRUE(early->starts_with("git version"));

  // Standard output comes back unchanged; big input and output pass without blocking.
  std::string big(3 << 20, 'x');
  GitCommand h = git_command();
  h.arg("hash-object").arg("--stdin");
  auto id = run_ok(std::move(h), big);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 41u);
  EXPECT_EQ(id->back(), '\n');
}

TEST(RunOk, GitFromAbsoluteSearchPathOnly) {
  TempDir t;
  testing::git_env();
  sh(t.path(), "git init -q r");
  // A "git" in the work tree, reachable through a relative search-path entry, is not run.
  testing::write(t / "r" / "git", "#!/bin/sh\ntouch " + (t / "ran").string() + "\n");
  ::chmod((t / "r" / "git").c_str(), 0755);
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", ".", 1);
  GitCommand c = git_command();
  c.arg("status");
  c.cwd = t / "r";
  auto none = run_ok(std::move(c));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "git 을 실행하지 못했다");
  EXPECT_FALSE(none.error().context().empty());
  EXPECT_FALSE(fs::exists(t / "ran"));
}

TEST(RunOk, EnvironmentIsCleaned) {
  TempDir t;
  testing::git_env();
  sh(t.path(), "git init -q r");
  // A GIT_DIR or injected setting of the caller must not steer the command.
  ::setenv("GIT_DIR", "/nonexistent", 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/tmp/evil'", 1);
  GitCommand c = git_command();
  c.arg("-C").path(t / "r").arg("rev-parse").arg("--absolute-git-dir");
  auto out = run_ok(std::move(c));
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, (t / "r" / ".git").string() + "\n");
  auto prompt = git_text(t / "r", {"config", "--get", "core.hooksPath"});
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, "/dev/null");
  EXPECT_FALSE(git_text(t / "r", {"config", "--get", "no.such"}));
  EXPECT_FALSE(git_text(t / "nowhere", {"status"}));
}

TEST(GitNames, SafeRel) {
  for (const char* ok : {"a", "a/b.txt", "x", "-", "ab:c", ":", "a/.b", "..a"}) EXPECT_TRUE(safe_rel(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "a\\b", "C:x", "x:y", "/", ".", "\\", "..", "a/."}) {
    EXPECT_FALSE(safe_rel(bad)) << bad;
  }
  EXPECT_FALSE(safe_rel(std::string_view("\0", 1)));
  EXPECT_FALSE(safe_rel(std::string_view("a\0b", 3)));
  for (int c = 1; c < 128; ++c) {
    std::string one(1, static_cast<char>(c));
    EXPECT_EQ(safe_rel(one), one != "/" && one != "." && one != "\\") << c;
  }
}

TEST(GitNames, NulListTreeIdAndKey) {
  EXPECT_EQ(nul_list(std::string_view("a\0\0b c\0\xff\0", 8)), (std::vector<std::string>{"a", "b c", "\xEF\xBF\xBD"}));
  EXPECT_TRUE(nul_list("").empty());
  EXPECT_EQ(nul_list("tail"), std::vector<std::string>{"tail"});
  EXPECT_TRUE(tree_id_ok(std::string(40, 'a')));
  EXPECT_TRUE(tree_id_ok(std::string(64, 'F')));
  EXPECT_FALSE(tree_id_ok(std::string(39, 'a')));
  EXPECT_FALSE(tree_id_ok(std::string(65, 'a')));
  EXPECT_FALSE(tree_id_ok(std::string(39, 'a') + "g"));
  EXPECT_FALSE(tree_id_ok(std::string(38, 'a') + "\xC3\xA9"));
  EXPECT_EQ(literal("a b"), ":(literal)a b");
}

TEST(ForGitFolder, TopSubfolderLinkAndOutside) {
  Repo r;
  fs::create_directories(r.top / "a" / "b");
  auto top = Snapshots::for_git_folder(r.root, r.top);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->folder, ".");
  EXPECT_EQ(top->top, r.top);
  EXPECT_EQ(top->user_top, r.top);
  EXPECT_EQ(top->store, r.root / key(r.top));
  EXPECT_EQ(key(r.top).size(), 20u);
  auto sub = Snapshots::for_git_folder(r.root, r.top / "a" / "b");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->folder, "a/b");
  EXPECT_EQ(sub->store, top->store);
  fs::create_directory_symlink(r.top, r.t / "alias");
  auto linked = Snapshots::for_git_folder(r.root, r.t / "alias" / "a");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->store, top->store);
  EXPECT_EQ(linked->folder, "a");
  fs::create_directories(r.t / "plain");
  EXPECT_FALSE(Snapshots::for_git_folder(r.root, r.t / "plain"));
  EXPECT_FALSE(Snapshots::for_git_folder(r.root, r.t / "missing"));
  EXPECT_FALSE(fs::exists(r.root));  // nothing is made on disk
}

TEST(OpenStore, UserTopOnlyWithGit) {
  Repo r;
  auto with = Snapshots::open_store(r.root / "s", r.top, "x");
  EXPECT_EQ(with.user_top, r.top);
  EXPECT_EQ(with.folder, "x");
  auto without = Snapshots::open_store(r.root / "s", r.t / "gone", ".");
  EXPECT_FALSE(without.user_top);
}

TEST(InitStore, MakesAPrivateStoreReadingTheUsersObjects) {
  Repo r;
  r.put("a.txt", "a\n");
  r.put(".env", "KEY=1\n");
  r.put("sub/b.txt", "b\n");
  r.commit();
  const std::string before = r.git_sum();
  Snapshots s = r.snaps();
  ASSERT_TRUE(s.init_store()) << s.init_store().error().text();
  EXPECT_EQ(testing::read(s.store / "info" / "attributes"), "* -text -filter -ident !eol !working-tree-encoding\n");
  EXPECT_EQ(fs::file_size(s.store / "info" / "attributes"), 51u);
  EXPECT_TRUE(fs::is_regular_file(s.store / "quor-raw"));
  EXPECT_EQ(testing::read(s.store / "objects" / "info" / "alternates"), (r.top / ".git" / "objects").string() + "\n");
  struct stat st;
  ASSERT_EQ(::stat(r.root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string config = testing::read(s.store / "config");
  for (const char* line : {"bare = false", "autocrlf = false", "longpaths = true", "symlinks = true",
                           "fsmonitor = false", "untrackedCache = true", "splitIndex = false", "manyFiles = true",
                           "version = 4", "threads = true", "auto = 0"}) {
    EXPECT_NE(config.find(line), std::string::npos) << line;
  }
  // The index starts from the user's, without the secret entry.
  EXPECT_EQ(sh(r.top, "git --git-dir " + testing::q(s.store.string()) + " ls-files"), "a.txt\nsub/b.txt\n");
  // No leftovers beside it, and the user's repository untouched.
  for (auto& e : fs::directory_iterator(r.root)) EXPECT_EQ(e.path().filename().string().find(".init-"), std::string::npos);
  EXPECT_EQ(r.git_sum(), before);
  // An existing store is not rebuilt.
  testing::write(s.store / "marker", "x");
  ASSERT_TRUE(s.init_store());
  EXPECT_TRUE(fs::exists(s.store / "marker"));
}

// Whether a new store starts from the person's index. The sources of conversions
// are tried one by one, with their bytes, in SealedGit.ConversionsFromEverySourceGitReads.
TEST(InitStore, TakesThePersonsIndexOnlyWhenNothingConverts) {
  struct Case {
    const char* name;
    const char* setup;
    bool index;  // the store starts from the person's index
  };
  const Case cases[] = {
      {"shared index", "touch .git/sharedindex.0123", false},
      {"an eol rule on a tracked file", "echo '*.txt eol=crlf' > .gitattributes", false},
      {"autocrlf false", "git config core.autocrlf false", true},
      {"attributes that change no bytes", "echo '*.txt diff=cpp -text' > .gitattributes && git add .gitattributes", true},
      {"a conversion for files nobody tracks", "echo '*.md eol=crlf' > .gitattributes", true},
      {"an attributes file that is not there", "git config core.attributesFile /nowhere", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    r.put("a.txt", "a\n");
    r.commit();
    sh(r.top, c.setup);
    Snapshots s = r.snaps();
    ASSERT_TRUE(s.init_store());
    EXPECT_EQ(fs::exists(s.store / "index"), c.index);
  }
}

TEST(InitStore, OlderStoreGetsAttributesAndLosesIndex) {
  Repo r;
  r.put("a.txt", "a\n");
  r.commit();
  Snapshots s = r.snaps();
  ASSERT_TRUE(s.init_store());
  // Made before the marker, and made under an earlier, weaker judgement of conversions
  // (an empty marker).
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    fs::remove(s.store / "quor-raw");
    if (marked) testing::write(s.store / "quor-raw", "");
    fs::remove(s.store / "info" / "attributes");
    sh(r.top, "git config core.autocrlf false");
    // A file of its own: the store's index may be a link to the person's.
    fs::remove(s.store / "index");
    testing::write(s.store / "index", "x");
    ASSERT_TRUE(s.init_store());
    EXPECT_TRUE(fs::exists(s.store / "index"));
    fs::remove(s.store / "quor-raw");
    sh(r.top, "git config core.autocrlf true");
    if (marked) testing::write(s.store / "quor-raw", "");
    ASSERT_TRUE(s.init_store());
    EXPECT_TRUE(fs::exists(s.store / "info" / "attributes"));
    EXPECT_FALSE(fs::exists(s.store / "index"));
  }
  // Once marked, nothing more happens.
  testing::write(s.store / "index", "x");
  ASSERT_TRUE(s.init_store());
  EXPECT_TRUE(fs::exists(s.store / "index"));
}

TEST(InitStore, RacingMakersLeaveOneStore) {
  Repo r;
  r.put("a.txt", "a\n");
  r.commit();
  Snapshots s = r.snaps();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (s.init_store()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  int entries = 0;
  for (auto& e : fs::directory_iterator(r.root)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(fs::exists(s.store / "HEAD"));
}

TEST(InitStore, NoParentAndHooksDoNotRun) {
  Snapshots none = Snapshots::open_store("/", "/", ".");
  auto r = none.init_store();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "스냅숏 폴더 자리가 없다");

  // A template folder with a hook configured by the user never reaches the store.
  Repo repo;
  fs::path tpl = repo.t / "tpl";
  testing::write(tpl / "hooks" / "post-checkout", "#!/bin/sh\ntouch \"$HOME_MARK\"\n");
  sh(repo.t.path(), "chmod +x tpl/hooks/post-checkout && git config --global init.templateDir " +
                        testing::q(tpl.string()));
  Snapshots s = repo.snaps();
  ASSERT_TRUE(s.init_store());
  sh(repo.t.path(), "git config --global --unset init.templateDir");
  EXPECT_FALSE(fs::exists(s.store / "hooks" / "post-checkout"));
}

}  // namespace
}  // namespace quor_snapshot
