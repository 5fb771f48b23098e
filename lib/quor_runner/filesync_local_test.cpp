#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_test_access.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::filesync {
namespace {

namespace fs = std::filesystem;
using quor_remote::filesync::Base;
using quor_remote::filesync::Conflict;

using quor_sys::testing::get;
using quor_sys::testing::put;

class SyncFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::canonical(fs::temp_directory_path()) / ("filesync-" + std::to_string(rd()));
    folder = base / "synced";
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(base); }

  fs::path base, folder;
};

TEST_F(SyncFolderTest, StateFileLoadsAndSaves) {
  EXPECT_EQ(load_state(folder), State{});
  for (const char* unreadable : {"{}", "[", "null", "{\"server\": \"s\"}"}) {
    put(folder / ".quor/sync.json", unreadable);
    EXPECT_EQ(load_state(folder), State{}) << unreadable;
    EXPECT_EQ(get(folder / ".quor/sync.json"), unreadable);  // left as it was
  }
  put(folder / ".quor/sync.json", R"({"server":"https://h","ns":4})");
  auto s = load_state(folder);
  EXPECT_EQ(s, (State{"https://h", 4, {}, {}, {}}));
  ASSERT_TRUE(save_state(folder, s));
  EXPECT_EQ(get(folder / ".quor/sync.json"),
            "{\n  \"server\": \"https://h\",\n  \"ns\": 4,\n  \"files\": {},\n  \"conflicts\": {},\n  \"deletes\": []\n}");
  EXPECT_FALSE(fs::exists(folder / ".quor/sync.json.tmp"));

  s.files["개발 지침/a.md"] = Base{3, "", 2, std::string(64, 'a')};
  s.conflicts["개발 지침/b.md"] = Conflict{4, "", 5, "개발 지침/b.conflict-v5.md", "both_new"};
  s.deletes.insert("개발 지침/c.md");
  ASSERT_TRUE(save_state(folder, s));
  EXPECT_EQ(load_state(folder), s);
  EXPECT_EQ(get(folder / ".quor/sync.json"), quor_remote::filesync::state_text(s));

  // A failed save leaves the old file whole.
  fs::create_directories(folder / "blocked");
  put(folder / "blocked/.quor", "a file where the folder should be");
  EXPECT_FALSE(save_state(folder / "blocked", s));
}

// A ".quor" that is a link leads nowhere: the state is not read through it, and
// neither the state nor a removed file is written through it.
TEST_F(SyncFolderTest, LinkedStateFolderIsRefused) {
  const std::string theirs = R"({"server":"https://other","ns":9})";
  put(base / "elsewhere/sync.json", theirs);
  fs::create_directory_symlink(base / "elsewhere", folder / ".quor");
  EXPECT_EQ(load_state(folder), State{});
  auto saved = save_state(folder, State{"https://h", 4, {}, {}, {}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), ".quor 에 링크가 있어 건드리지 않습니다");
  put(folder / "개발 지침/a.md", "a\n");
  EXPECT_FALSE(remove_local(folder, "개발 지침/a.md"));
  EXPECT_EQ(get(folder / "개발 지침/a.md"), "a\n");
  EXPECT_EQ(get(base / "elsewhere/sync.json"), theirs);
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "elsewhere"), fs::directory_iterator()), 1);
}

// A ".quor" swapped back and forth with a link while the state is saved and files are
// removed: every refusal names the link, and nothing ever lands where the link points.
TEST_F(SyncFolderTest, StateFolderRacedWithALink) {
  const std::string link = ".quor 에 링크가 있어 건드리지 않습니다";
  fs::create_directories(base / "elsewhere");
  ASSERT_TRUE(save_state(folder, State{}));
  fs::create_directory_symlink(base / "elsewhere", folder / ".swap");
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, (folder / ".quor").c_str(), AT_FDCWD, (folder / ".swap").c_str(), RENAME_EXCHANGE);
  });
  std::map<std::string, int> answers;
  for (int i = 0; i < 3000; ++i) {
    auto saved = save_state(folder, State{"https://h", 4, {}, {}, {}});
    ++answers[saved ? "" : saved.error().text()];
    if (i % 10 == 0) {
      // A name of its own each time: hundreds of removals of one path within a second
      // would only test how many copies of it one second can hold.
      const std::string name = "개발 지침/a" + std::to_string(i) + ".md";
      put(folder / name, "a");
      auto removed = remove_local(folder, name);
      ++answers[removed ? "" : removed.error().text()];
    }
  }
  stop = true;
  swapper.join();
  for (const auto& [answer, n] : answers) EXPECT_TRUE(answer.empty() || answer == link) << answer << " x" << n;
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
}

TEST_F(SyncFolderTest, ScanTakesOnlySuitableFiles) {
  const std::string big(kMaxFileBytes, 'x');
  put(folder / "개발 지침/a.md", "a\n");
  put(folder / "개발 지침/sub/data.json", "{}");
  put(folder / "개발 지침/exact.txt", big);
  put(folder / "개발 지침/over.txt", big + "x");
  put(folder / "개발 지침/.drafts/a.md", "hidden\n");
  put(folder / "개발 지침/.hidden.md", "hidden\n");
  put(folder / "개발 지침/a.conflict-v3.md", "copy\n");
  put(folder / "개발 지침/nul.md", std::string("a\0b", 3));
  put(folder / "개발 지침/latin1.md", "caf\xe9\n");
  put(folder / "개발 지침/.env", "K=v\n");
  put(folder / "프로젝트 지식/s/SKILL.md", "---\nname: s\n---\nbody\n");
  put(folder / "프로젝트 지식/s/lib/x.py", "print(1)\n");
  put(folder / "elsewhere/z.md", "z\n");
  put(folder / "개발 지침/back\\slash.md", "a name the sync cannot carry\n");
  put(folder / "프로젝트 지식/x\\y/SKILL.md", "in a folder it cannot carry\n");
  fs::create_symlink(folder / "개발 지침/a.md", folder / "개발 지침/link.md");
  fs::create_symlink(folder / "elsewhere", folder / "개발 지침/linked-dir");
  Passed passed;
  auto got = scan(folder, &passed);
  std::vector<std::string> paths;
  for (const auto& [p, t] : got) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"개발 지침/a.md", "개발 지침/exact.txt", "개발 지침/sub/data.json",
                                             "프로젝트 지식/s/SKILL.md", "프로젝트 지식/s/lib/x.py"}));
  EXPECT_EQ(got["개발 지침/a.md"], "a\n");
  // What the folder holds at a path the sync could use, but was not read, is named.
  EXPECT_EQ(passed.files, (std::set<std::string>{"개발 지침/latin1.md", "개발 지침/link.md", "개발 지침/linked-dir",
                                                 "개발 지침/nul.md", "개발 지침/over.txt"}));
  // A link may stand for a folder, unless it plainly leads to a file; names with a
  // backslash are named as they are.
  EXPECT_EQ(passed.folders, (std::set<std::string>{"개발 지침/linked-dir"}));
  EXPECT_EQ(passed.backslash, (std::set<std::string>{"개발 지침/back\\slash.md", "프로젝트 지식/x\\y"}));

  // A linked instruction folder is passed over whole, and named.
  fs::rename(folder / "개발 지침", base / "real");
  fs::create_symlink(base / "real", folder / "개발 지침");
  passed = {};
  EXPECT_EQ(scan(folder, &passed).size(), 2u);
  EXPECT_EQ(passed, (Passed{{}, {"개발 지침"}, {"프로젝트 지식/x\\y"}}));
}

// A folder that cannot be listed or entered is named, at the top as below it; a
// missing one is simply empty. The folders are closed by their modes or owner, and the
// superuser gives up the rights that would open them anyway (ModesBindRoot).
TEST_F(SyncFolderTest, ScanNamesFoldersItCannotEnter) {
  put(folder / "개발 지침/a.md", "a\n");
  put(folder / "개발 지침/closed/b.md", "b\n");
  put(folder / "프로젝트 지식/s/SKILL.md", "s\n");
  testing::ModesBindRoot guard;
  ASSERT_TRUE(guard.holds());
  struct Case {
    fs::path closed;
    int mode;
    bool others;  // owned by another user
    std::vector<std::string> read;
    std::set<std::string> folders;
  };
  const std::vector<std::string> all_but_closed = {"개발 지침/a.md", "프로젝트 지식/s/SKILL.md"};
  const std::vector<Case> cases = {
      {folder / "개발 지침/closed", 0, false, all_but_closed, {"개발 지침/closed"}},
      // Listed but not entered, entered but not listed, another user's.
      {folder / "개발 지침/closed", 0644, false, all_but_closed, {"개발 지침/closed"}},
      {folder / "개발 지침/closed", 0311, false, all_but_closed, {"개발 지침/closed"}},
      {folder / "개발 지침/closed", 0700, true, all_but_closed, {"개발 지침/closed"}},
      {folder / "프로젝트 지식", 0, false, {"개발 지침/a.md", "개발 지침/closed/b.md"}, {"프로젝트 지식"}},
      {folder / "프로젝트 지식", 0644, false, {"개발 지침/a.md", "개발 지침/closed/b.md"}, {"프로젝트 지식"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closed.string() + " " + std::to_string(c.mode));
    if (c.others) {
      ASSERT_EQ(::chown(c.closed.c_str(), 65534, 65534), 0);
    }
    fs::permissions(c.closed, static_cast<fs::perms>(c.mode));
    Passed passed;
    auto got = scan(folder, &passed);
    if (c.others) {
      ASSERT_EQ(::chown(c.closed.c_str(), ::geteuid(), ::getegid()), 0);
    }
    fs::permissions(c.closed, fs::perms::owner_all);
    std::vector<std::string> paths;
    for (const auto& [p, t] : got) paths.push_back(p);
    EXPECT_EQ(paths, c.read);
    EXPECT_EQ(passed, (Passed{{}, c.folders, {}}));
  }
  fs::remove_all(folder / "프로젝트 지식");
  Passed passed;
  EXPECT_EQ(scan(folder, &passed).size(), 2u);
  EXPECT_EQ(passed, Passed{});
}

// A sub-folder and a link to a folder outside swapped back and forth while the folder
// is scanned, read, written and cleared: no text from outside is ever read, nothing
// lands outside, and every refusal is the link message or a plain miss.
TEST_F(SyncFolderTest, OperationsRacedWithASwappedLink) {
  put(folder / "개발 지침/sub/a.md", "inside\n");
  put(base / "outside/a.md", "OUTSIDE\n");
  fs::create_directory_symlink(base / "outside", folder / "개발 지침/sub-lnk");
  const auto sub = folder / "개발 지침/sub", lnk = folder / "개발 지침/sub-lnk";
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 1000; ++i) {
    for (const auto& [p, text] : scan(folder)) EXPECT_EQ(text.find("OUTSIDE"), std::string::npos) << p;
    for (const std::string dir : {"개발 지침/sub", "개발 지침/sub-lnk"}) {
      auto text = read_local(folder, dir + "/a.md");
      EXPECT_EQ(text.value_or("").find("OUTSIDE"), std::string::npos) << dir;
      (void)write_file(folder, dir + "/w.md", "written\n");
    }
    if (i % 25 == 0) {
      (void)remove_local(folder, "개발 지침/sub-lnk/w.md");
      (void)move_file(folder, "개발 지침/sub/w.md", folder / "개발 지침/sub-lnk/moved.md");
    }
  }
  stop = true;
  swapper.join();
  std::vector<fs::path> outside;
  for (const auto& e : fs::recursive_directory_iterator(base / "outside")) outside.push_back(e.path());
  EXPECT_EQ(outside, std::vector<fs::path>{base / "outside/a.md"});
  EXPECT_EQ(get(base / "outside/a.md"), "OUTSIDE\n");
}

TEST_F(SyncFolderTest, ScanStopsAtTheFileLimit) {
  for (int i = 0; i < 2500; ++i) put(folder / "개발 지침" / (std::to_string(i) + ".md"), "x");
  Passed passed;
  EXPECT_EQ(scan(folder, &passed).size(), kMaxFiles);
  EXPECT_EQ(passed.files.size(), 500u);
}

TEST(SyncHashTest, CanonicalForInstructionsOnly) {
  const std::string plain = "x", padded = "\r\n\r\nx  \n\n";
  EXPECT_EQ(local_sha("개발 지침/a.md", plain), local_sha("개발 지침/a.md", padded));
  EXPECT_EQ(local_sha("프로젝트 지식/s/SKILL.md", plain), local_sha("프로젝트 지식/s/SKILL.md", padded));
  EXPECT_NE(local_sha("프로젝트 지식/s/a.py", plain), local_sha("프로젝트 지식/s/a.py", padded));
  EXPECT_EQ(text_sha("", padded), local_sha("개발 지침/a.md", plain));
  EXPECT_EQ(text_sha("SKILL.md", padded), text_sha("SKILL.md", plain));
  EXPECT_EQ(text_sha("a.py", plain), sha("x"));
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SyncItemFilesTest, InstructionAndSkill) {
  Item inst{"instruction", "규칙.md", "팀", "", "\n\nbody  \n", {}, 3};
  EXPECT_EQ(item_files(inst), (std::vector<LocalFile>{{"개발 지침/팀/규칙.md", "", "body\n"}}));
  Item skill{"skill", "deploy", "", "ships it", "steps\n", {{"run.sh", "echo\n"}, {"lib/x.py", "x"}}, 4};
  EXPECT_EQ(item_files(skill), (std::vector<LocalFile>{
                                   {"프로젝트 지식/deploy/SKILL.md", "SKILL.md",
                                    "---\nname: \"deploy\"\ndescription: \"ships it\"\n---\n\nsteps\n"},
                                   {"프로젝트 지식/deploy/run.sh", "run.sh", "echo\n"},
                                   {"프로젝트 지식/deploy/lib/x.py", "lib/x.py", "x"},
                               }));
  inst.kind = "Skill";  // any other kind is an instruction
  EXPECT_EQ(item_files(inst).size(), 1u);
}

TEST(SyncPathTest, SafeRelativePaths) {
  for (const char* bad : {"", "/a", "a//b", "a/./b", "a/../b", "..", ".quor/sync.json", "개발 지침/.env", "a\\b",
                          "a/", "개발 지침/id_rsa", "개발 지침/.ssh/x.md"})
    EXPECT_FALSE(safe_rel_path(bad)) << bad;
  EXPECT_FALSE(safe_rel_path(std::string("a\0b", 3)));
  for (const char* good : {"a", "개발 지침/규칙.md", "프로젝트 지식/s/lib/x.py", "a..b/c"})
    EXPECT_TRUE(safe_rel_path(good)) << good;
}

TEST_F(SyncFolderTest, WritesReadsAndMoves) {
  ASSERT_TRUE(write_file(folder, "개발 지침/new/a.md", "hello\n"));
  EXPECT_EQ(get(folder / "개발 지침/new/a.md"), "hello\n");
  EXPECT_FALSE(fs::exists(folder / "개발 지침/new/.a.md.quor-sync"));
  // A leftover temporary file is replaced, and a link there is not followed.
  fs::create_symlink(base / "victim", folder / "개발 지침/new/.a.md.quor-sync");
  ASSERT_TRUE(write_file(folder, "개발 지침/new/a.md", "again\n"));
  EXPECT_EQ(get(folder / "개발 지침/new/a.md"), "again\n");
  EXPECT_FALSE(fs::exists(base / "victim"));

  EXPECT_EQ(write_file(folder, "../out.md", "x").error().message(), "../out.md 은 쓸 수 없는 경로입니다");
  EXPECT_EQ(write_file(folder, "개발 지침/.env", "x").error().message(), "개발 지침/.env 은 쓸 수 없는 경로입니다");

  EXPECT_EQ(*read_local(folder, "개발 지침/new/a.md"), "again\n");
  EXPECT_EQ(read_local(folder, "개발 지침/none.md").error().text().rfind("개발 지침/none.md 을 읽지 못했습니다: ", 0), 0u);
  put(folder / "개발 지침/big.md", std::string(kMaxFileBytes + 1, 'x'));
  EXPECT_EQ(read_local(folder, "개발 지침/big.md").error().text(), "개발 지침/big.md 이 너무 큽니다");
  put(folder / "개발 지침/bin.md", "ab\xff");
  EXPECT_EQ(read_local(folder, "개발 지침/bin.md").error().text(),
            "개발 지침/bin.md 은 글 파일이 아닙니다: invalid utf-8 sequence from index 2");

  // A move never replaces a file at its destination.
  put(folder / "개발 지침/b.md", "b\n");
  EXPECT_FALSE(move_file(folder, "개발 지침/new/a.md", folder / "개발 지침/b.md"));
  EXPECT_EQ(get(folder / "개발 지침/b.md"), "b\n");
  ASSERT_TRUE(move_file(folder, "개발 지침/new/a.md", folder / "개발 지침/c/d.md"));
  EXPECT_EQ(get(folder / "개발 지침/c/d.md"), "again\n");
}

// A name as long as a name may be is written through a shorter temporary name of the
// same folder; the usual one would be too long.
TEST_F(SyncFolderTest, LongNamesAreWritten) {
  for (std::size_t bytes : {245u, 252u, 255u}) {
    std::string name;
    while (name.size() + 3 + 3 <= bytes) name += "가";
    name += std::string(bytes - 3 - name.size(), 'x') + ".md";
    ASSERT_EQ(name.size(), bytes);
    const std::string path = "개발 지침/" + name;
    ASSERT_TRUE(write_file(folder, path, "long\n")) << bytes;
    ASSERT_TRUE(write_file(folder, path, "again\n")) << bytes;
    EXPECT_EQ(get(folder / path), "again\n");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "개발 지침"), fs::directory_iterator()), 3);
}

// A failure of the system names the path it met, not the system's words alone.
TEST_F(SyncFolderTest, SystemErrorsNameThePath) {
  put(folder / "개발 지침/file", "a file where a folder would be\n");
  put(folder / "개발 지침/closed/a.md", "a\n");
  testing::ModesBindRoot guard;
  ASSERT_TRUE(guard.holds());
  fs::permissions(folder / "개발 지침/closed", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string too_long = "개발 지침/" + std::string(256, 'n') + ".md";
  struct Case {
    quor_remote::Result<void> got;
    std::string text;
  };
  const std::vector<Case> cases = {
      {write_file(folder, "개발 지침/file/a.md", "x"), "개발 지침/file/a.md: Not a directory"},
      {write_file(folder, "개발 지침/closed/b.md", "x"), "개발 지침/closed/b.md: Permission denied"},
      {write_file(folder, too_long, "x"), too_long + ": File name too long"},
      {remove_local(folder, "개발 지침/closed/a.md"), "개발 지침/closed/a.md: Permission denied"},
      {move_file(folder, "개발 지침/closed/a.md", folder / "개발 지침/b.md"), "개발 지침/closed/a.md: Permission denied"},
  };
  fs::permissions(folder / "개발 지침/closed", fs::perms::owner_all);
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.text;
    EXPECT_EQ(c.got.error().text(), c.text);
  }
}

TEST_F(SyncFolderTest, LinksAreNotPassed) {
  fs::create_directories(base / "other");
  fs::create_symlink(base / "other", folder / "개발 지침");
  auto w = write_file(folder, "개발 지침/a.md", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "개발 지침 에 링크가 있어 건드리지 않습니다");
  EXPECT_TRUE(fs::is_empty(base / "other"));
  EXPECT_FALSE(read_local(folder, "개발 지침/a.md"));
  EXPECT_FALSE(remove_local(folder, "개발 지침/a.md"));

  fs::remove(folder / "개발 지침");
  put(folder / "개발 지침/real.md", "r");
  fs::create_symlink(folder / "개발 지침/real.md", folder / "개발 지침/a.md");
  EXPECT_EQ(guarded_path(folder, "개발 지침/a.md").error().message(), "개발 지침/a.md 에 링크가 있어 건드리지 않습니다");
  EXPECT_EQ(*guarded_path(folder, "개발 지침/missing/x.md"), folder / "개발 지침/missing/x.md");

  // The synced folder itself may be reached through a link.
  fs::create_symlink(folder, base / "via-link");
  EXPECT_EQ(*read_local(base / "via-link", "개발 지침/real.md"), "r");
}

TEST_F(SyncFolderTest, RemovalKeepsTheFile) {
  put(folder / "개발 지침/a.md", "a");
  put(folder / "개발 지침/b.md", "b");
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  ASSERT_TRUE(remove_local(folder, "개발 지침/a.md"));
  ASSERT_TRUE(remove_local(folder, "개발 지침/b.md"));
  EXPECT_FALSE(fs::exists(folder / "개발 지침/a.md"));
  // The same path again (within the second, most likely) does not replace the first.
  put(folder / "개발 지침/a.md", "a2");
  ASSERT_TRUE(remove_local(folder, "개발 지침/a.md"));
  std::map<std::string, fs::path> kept;  // text to place in the removal folder
  for (const auto& e : fs::recursive_directory_iterator(folder / ".quor/.removed"))
    if (e.is_regular_file()) kept[get(e.path())] = fs::relative(e.path(), folder / ".quor/.removed");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept["a"].filename(), "a.md");
  EXPECT_EQ(kept["b"].filename(), "b.md");
  EXPECT_EQ(kept["a2"].filename(), "a.md");
  EXPECT_EQ(kept["a"].parent_path().filename(), "개발 지침");
  EXPECT_GE(std::stoll(kept["a"].begin()->string()), before.count());
}

TEST(SyncDeletesTest, KeepOnlyListed) {
  std::set<std::string> d = {"a", "b", "c"};
  keep_deletes(d, {"b", "z"});
  EXPECT_EQ(d, std::set<std::string>{"b"});
  keep_deletes(d, {});
  EXPECT_TRUE(d.empty());
}

}  // namespace
}  // namespace quor_runner::filesync
