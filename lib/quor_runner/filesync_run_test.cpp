// Sync runs against a loopback knowledge server that keeps revisions and answers 409:
// first syncs, edits on both sides, creations, deletions, resolutions, links and a
// damaged state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_detail.hpp"
#include "quor_runner/filesync_test_access.hpp"
#include "quor_runner/filesync_test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::filesync {

// Readable summaries in failure messages: every list that is not empty.
void PrintTo(const Summary& s, std::ostream* out) {
  const auto list = [&](const char* name, const std::vector<std::string>& v) {
    if (v.empty()) return;
    *out << " " << name << ":";
    for (const auto& x : v) *out << " [" << x << "]";
  };
  *out << "{";
  list("pulled", s.pulled);
  list("pushed", s.pushed);
  list("created", s.created);
  list("moved", s.moved);
  list("removed", s.removed);
  list("deleted", s.deleted);
  list("deletes", s.deletes);
  for (const auto& c : s.conflicts) *out << " conflict: [" << c.path << " " << c.why << " " << c.rev << "]";
  for (const auto& k : s.skipped) *out << " skipped: [" << k.path << ": " << k.why << "]";
  list("errors", s.errors);
  *out << " }";
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::int64_t kNs = 5;
// The status of a started run that ended the moment it set a file aside.
constexpr int kSetAsideRunEnded = 42;
const std::string kA = "개발 지침/a.md";

using quor_sys::testing::get;
using quor_sys::testing::put;

// Saved as most editors save: a new file put in the old one's place.
void save_atomically(const fs::path& at, std::string_view text) {
  const auto tmp = at.parent_path() / ("." + at.filename().string() + ".editor");
  put(tmp, text);
  fs::rename(tmp, at);
}


class SyncRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::canonical(fs::temp_directory_path()) / ("filesync-run-" + std::to_string(rd()));
    folder = base / "synced";
    fs::create_directories(folder);
    auto made = client::Api::make(server.url(), std::nullopt, std::chrono::seconds(20));
    ASSERT_TRUE(made) << made.error().text();
    api = std::make_unique<client::Api>(*made);
  }
  void TearDown() override { fs::remove_all(base); }

  Summary run(bool readonly = false, std::int64_t ns = kNs) {
    auto s = sync(*api, folder, ns, readonly);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Summary{};
  }
  std::string body_of(std::int64_t id) { return server.item(kNs, id).value()["body"].get<std::string>(); }

  // Ways a folder is put out of the scan's sight: moved away behind a link to it, or
  // closed to this user in one of several ways (the tests hold a ModesBindRoot, so
  // that modes bind the superuser too). `show` brings the folder back as it was.
  enum class Hide { kLink, kClosed, kListedOnly, kSearchOnly, kOtherUsers };
  void hide(const std::string& dir, Hide how) {
    const auto at = folder / dir;
    switch (how) {
      case Hide::kLink:
        fs::rename(at, aside(dir));
        fs::create_directory_symlink(aside(dir), at);
        break;
      case Hide::kClosed: fs::permissions(at, fs::perms::none); break;
      case Hide::kListedOnly: fs::permissions(at, static_cast<fs::perms>(0644)); break;
      case Hide::kSearchOnly: fs::permissions(at, static_cast<fs::perms>(0311)); break;
      case Hide::kOtherUsers:
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        fs::permissions(at, static_cast<fs::perms>(0700));
        break;
    }
  }
  void show(const std::string& dir, Hide how) {
    const auto at = folder / dir;
    if (how == Hide::kLink) {
      fs::remove(at);
      fs::rename(aside(dir), at);
      return;
    }
    if (how == Hide::kOtherUsers) {
      ASSERT_EQ(::chown(at.c_str(), ::geteuid(), ::getegid()), 0);
    }
    fs::permissions(at, fs::perms::owner_all);
  }
  fs::path aside(const std::string& dir) const { return base / ("aside-" + std::to_string(std::hash<std::string>{}(dir))); }

  std::int64_t rev_of(std::int64_t id) { return server.item(kNs, id).value()["rev"].get<std::int64_t>(); }

  // Every text in the removal folder.
  std::set<std::string> removed() const {
    std::set<std::string> texts;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder / ".quor/.removed", ec))
      if (e.is_regular_file()) texts.insert(get(e.path()));
    return texts;
  }

  // A run that sets the local file `path` (holding `text`) aside for a new item of the
  // server's at its place, ended right after it did, before its report or state are
  // written, as a kill would end it.
  void end_after_set_aside(std::int64_t ns, const std::string& path, const std::string& text) {
    put(folder / path, text);
    server.add_instruction(ns, "", path.substr(path.rfind('/') + 1), "server text");
    struct Ended {};
    bool ended = false;
    try {
      testing::SaveAt end(detail::Instant::kSetAside, [](std::string_view) { throw Ended{}; });
      (void)sync(*api, folder, ns, false);
    } catch (const Ended&) {
      ended = true;
    }
    ASSERT_TRUE(ended) << "the run never set the file aside";
    EXPECT_EQ(removed(), std::set<std::string>{text});
  }

  testing::KnowledgeServer server;
  std::unique_ptr<client::Api> api;
  fs::path base, folder;
};

TEST_F(SyncRunTest, FirstSyncThenQuiet) {
  auto a = server.add_instruction(kNs, "", "a.md", "\n\nalpha  \n");
  server.add_instruction(kNs, "팀/공통", "b.txt", "beta");
  server.add_skill(kNs, "g", "deploy", "ships it", "steps\n", json{{{"path", "run.sh"}, {"text", "echo hi"}}});
  auto s = run();
  EXPECT_THAT(s.pulled, ElementsAre(kA, "개발 지침/팀/공통/b.txt", "프로젝트 지식/g/deploy/SKILL.md",
                                    "프로젝트 지식/g/deploy/run.sh"));
  EXPECT_THAT(s.errors, IsEmpty());
  EXPECT_EQ(get(folder / kA), "alpha\n");
  EXPECT_EQ(get(folder / "프로젝트 지식/g/deploy/SKILL.md"),
            "---\nname: \"deploy\"\ndescription: \"ships it\"\n---\n\nsteps\n");
  EXPECT_EQ(get(folder / "프로젝트 지식/g/deploy/run.sh"), "echo hi");
  auto state = load_state(folder);
  EXPECT_EQ(state.ns, kNs);
  EXPECT_EQ(state.server, server.url());
  EXPECT_EQ(state.files.at(kA), (quor_remote::filesync::Base{a, "", 1, text_sha("", "alpha")}));

  // Nothing changed: only the listing is asked for, and nothing happens.
  server.forget_seen();
  EXPECT_EQ(run(), Summary{});
  EXPECT_THAT(server.seen(), ElementsAre("GET /api/namespaces/5/knowledge"));

  // Another project or server is refused without touching anything.
  auto other = sync(*api, folder, kNs + 1, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "이 폴더는 다른 서버나 프로젝트와 동기화한 폴더입니다. 빈 폴더를 고르십시오");
  EXPECT_EQ(load_state(folder), state);
}

TEST_F(SyncRunTest, LocalChangesGoUp) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  auto sk = server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x = 1\n"}}});
  run();
  // An edit, a new instruction, a new skill with a further file, and two edits of one
  // skill's files in the same run.
  put(folder / kA, "alpha 2\n");
  put(folder / "개발 지침/new.md", "new\n");
  put(folder / "프로젝트 지식/t/SKILL.md", "just a body\n");
  put(folder / "프로젝트 지식/t/lib.py", "lib\n");
  put(folder / "프로젝트 지식/t/README.md", "readme\n");
  put(folder / "프로젝트 지식/s/SKILL.md", "---\nname: s\ndescription: d2\n---\nbody 2\n");
  put(folder / "프로젝트 지식/s/x.py", "x = 2\n");
  put(folder / "개발 지침/data.json", "{}\n");
  put(folder / "notes.txt", "outside both folders: never looked at\n");
  auto s = run();
  EXPECT_THAT(s.errors, IsEmpty());
  EXPECT_THAT(s.pushed, ElementsAre(kA, "프로젝트 지식/s/SKILL.md", "프로젝트 지식/s/x.py"));
  // A further file that comes before the new skill's main file waits for the next run.
  EXPECT_THAT(s.created, ElementsAre("개발 지침/new.md", "프로젝트 지식/t/SKILL.md", "프로젝트 지식/t/lib.py"));
  EXPECT_THAT(s.skipped, ElementsAre(SkipLine{"개발 지침/data.json", std::string(quor_remote::filesync::kNotPlaceableNote)},
                                     SkipLine{"프로젝트 지식/t/README.md", "스킬을 먼저 올린 뒤 다음 동기화에서 올립니다"}));
  EXPECT_EQ(body_of(a), "alpha 2\n");
  auto skill = server.item(kNs, sk).value();
  EXPECT_EQ(skill["description"], "d2");
  EXPECT_EQ(skill["body"], "body 2");
  EXPECT_EQ(skill["files"], (json{{{"path", "x.py"}, {"text", "x = 2\n"}}}));
  // The server's form of the main file comes back; the further file keeps its text.
  EXPECT_EQ(get(folder / "프로젝트 지식/s/SKILL.md"), "---\nname: \"s\"\ndescription: \"d2\"\n---\n\nbody 2\n");
  EXPECT_EQ(get(folder / "프로젝트 지식/s/x.py"), "x = 2\n");
  bool described = false;
  for (const auto& [id, item] : server.items(kNs))
    if (item["name"] == "t") described = item["description"] == "t 작업에 쓰는 지식";
  EXPECT_TRUE(described);

  s = run();
  EXPECT_THAT(s.created, ElementsAre("프로젝트 지식/t/README.md"));
  s = run();
  EXPECT_EQ(s.skipped.size(), 1u);  // data.json has no place
  EXPECT_THAT(s.pushed, IsEmpty());
  EXPECT_THAT(s.created, IsEmpty());
}

TEST_F(SyncRunTest, EditsOnBothSidesMakeAConflictCopy) {
  auto a = server.add_instruction(kNs, "", "a.md", "base");
  run();
  put(folder / kA, "mine\n");
  server.change(kNs, a, {{"body", "theirs"}});
  auto s = run();
  const std::string copy = "개발 지침/a.conflict-v2.md";
  EXPECT_THAT(s.conflicts, ElementsAre(ConflictLine{kA, copy, 2, "both_changed"}));
  EXPECT_EQ(get(folder / kA), "mine\n");
  EXPECT_EQ(get(folder / copy), "theirs\n");

  // The conflict stands while the server stays; it is not uploaded meanwhile.
  s = run();
  EXPECT_THAT(s.conflicts, ElementsAre(ConflictLine{kA, copy, 2, "both_changed"}));
  EXPECT_THAT(s.pushed, IsEmpty());
  // The server moves on: a new copy replaces the old one.
  server.change(kNs, a, {{"body", "theirs 2"}});
  s = run();
  const std::string copy3 = "개발 지침/a.conflict-v3.md";
  EXPECT_THAT(s.conflicts, ElementsAre(ConflictLine{kA, copy3, 3, "both_changed"}));
  EXPECT_FALSE(fs::exists(folder / copy));
  EXPECT_EQ(get(folder / copy3), "theirs 2\n");

  auto texts = conflict_texts(folder, kA);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->dump(), json({{"mine", "mine\n"}, {"path", kA}, {"rev", 3}, {"server", "theirs 2\n"},
                                 {"why", "both_changed"}})
                               .dump());
  EXPECT_EQ(conflict_texts(folder, "개발 지침/none.md").error().message(), "충돌 기록이 없습니다");

  // Keep mine: sent against the conflict's revision, the copy goes.
  ASSERT_TRUE(resolve(*api, folder, kNs, kA, true));
  EXPECT_EQ(body_of(a), "mine\n");
  EXPECT_EQ(server.bodies().back()["base_rev"], 3);
  EXPECT_FALSE(fs::exists(folder / copy3));
  EXPECT_TRUE(load_state(folder).conflicts.empty());
  EXPECT_EQ(resolve(*api, folder, kNs, kA, true).error().message(), "충돌 기록이 없습니다");
  s = run();
  EXPECT_EQ(s, Summary{});
}

// The text the server's replaces goes where removed files go, as a removal's does: one
// saved after the look that led to the choice is not lost. One saved at the instant
// the server's text takes its place stays, and the conflict with it.
TEST_F(SyncRunTest, ResolveTakingTheServersVersion) {
  auto a = server.add_instruction(kNs, "", "a.md", "base");
  run();
  put(folder / kA, "mine\n");
  server.change(kNs, a, {{"body", "theirs"}});
  run();
  put(folder / kA, "saved after the look\n");
  {
    int saves = 0;
    testing::SaveBeforeReplacing save([&](std::string_view at) {
      if (at == kA && saves++ == 0) save_atomically(folder / kA, "saved at the instant\n");
    });
    EXPECT_FALSE(resolve(*api, folder, kNs, kA, false));
  }
  EXPECT_EQ(get(folder / kA), "saved at the instant\n");
  EXPECT_EQ(load_state(folder).conflicts.size(), 1u);
  EXPECT_EQ(removed(), std::set<std::string>{});

  ASSERT_TRUE(resolve(*api, folder, kNs, kA, false));
  EXPECT_EQ(get(folder / kA), "theirs\n");
  EXPECT_EQ(removed(), std::set<std::string>{"saved at the instant\n"});
  EXPECT_FALSE(fs::exists(folder / "개발 지침/a.conflict-v2.md"));
  EXPECT_EQ(body_of(a), "theirs");
  auto s = run();
  ASSERT_EQ(s.skipped.size(), 1u);
  EXPECT_EQ(s.skipped[0].path, kA);
  EXPECT_EQ(s, (Summary{.skipped = s.skipped}));
  EXPECT_EQ(run(), Summary{});
}

TEST_F(SyncRunTest, BothSidesCreateOneFile) {
  server.add_instruction(kNs, "", "a.md", "theirs");
  server.add_instruction(kNs, "", "same.md", "same");
  put(folder / kA, "mine\n");
  put(folder / "개발 지침/same.md", "\nsame\n\n");
  auto s = run();
  EXPECT_THAT(s.conflicts, ElementsAre(ConflictLine{kA, "개발 지침/a.conflict-v1.md", 1, "both_new"}));
  EXPECT_THAT(s.pulled, IsEmpty());
  EXPECT_EQ(get(folder / kA), "mine\n");
  EXPECT_EQ(get(folder / "개발 지침/same.md"), "\nsame\n\n");
  EXPECT_TRUE(load_state(folder).files.contains("개발 지침/same.md"));
  ASSERT_TRUE(resolve(*api, folder, kNs, kA, true));
  EXPECT_EQ(run(), Summary{});
}

TEST_F(SyncRunTest, ServerDeletesALocallyEditedFile) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  auto b = server.add_instruction(kNs, "", "b.md", "beta");
  run();
  put(folder / kA, "mine\n");
  server.remove(kNs, a);
  server.remove(kNs, b);
  auto s = run();
  // The unchanged file goes into the removal folder; the edited one stays, in conflict.
  EXPECT_THAT(s.removed, ElementsAre("개발 지침/b.md"));
  EXPECT_THAT(s.conflicts, ElementsAre(ConflictLine{kA, "", 0, "server_deleted"}));
  EXPECT_EQ(get(folder / kA), "mine\n");
  EXPECT_FALSE(fs::exists(folder / "개발 지침/b.md"));
  bool kept = false;
  for (const auto& e : fs::recursive_directory_iterator(folder / ".quor/.removed"))
    kept |= e.path().filename() == "b.md" && get(e.path()) == "beta\n";
  EXPECT_TRUE(kept);
  auto texts = conflict_texts(folder, kA);
  EXPECT_EQ((*texts)["server"], "");
  EXPECT_EQ((*texts)["rev"], 0);
  EXPECT_EQ(run().conflicts.size(), 1u);  // a server deletion never replans

  // Keeping it makes it a new file for the server.
  ASSERT_TRUE(resolve(*api, folder, kNs, kA, true));
  EXPECT_EQ(get(folder / kA), "mine\n");
  s = run();
  EXPECT_THAT(s.created, ElementsAre(kA));
  EXPECT_EQ(server.items(kNs).size(), 1u);
}

TEST_F(SyncRunTest, ServerDeletionTakenRemovesTheLocalFile) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  run();
  put(folder / kA, "mine\n");
  server.remove(kNs, a);
  run();
  ASSERT_TRUE(resolve(*api, folder, kNs, kA, false));
  EXPECT_FALSE(fs::exists(folder / kA));
  EXPECT_EQ(load_state(folder), (State{server.url(), kNs, {}, {}, {}}));
  EXPECT_EQ(removed(), std::set<std::string>{"mine\n"});
  EXPECT_EQ(run().skipped.size(), 1u);
  EXPECT_EQ(run(), Summary{});
}

TEST_F(SyncRunTest, LocalDeletionConfirmed) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  auto sk = server.add_skill(kNs, "", "s", "d", "b", json{{{"path", "x.py"}, {"text", "x"}}, {{"path", "y.py"}, {"text", "y"}}});
  run();
  fs::remove(folder / kA);
  fs::remove(folder / "프로젝트 지식/s/x.py");
  auto s = run();
  EXPECT_THAT(s.deletes, ElementsAre(kA, "프로젝트 지식/s/x.py"));
  EXPECT_TRUE(server.item(kNs, a));
  ASSERT_TRUE(decide_delete(folder, {kA, "프로젝트 지식/s/x.py", "개발 지침/unknown.md"}, true));
  EXPECT_EQ(load_state(folder).deletes, (std::set<std::string>{kA, "프로젝트 지식/s/x.py"}));
  s = run();
  EXPECT_THAT(s.deleted, ElementsAre(kA, "프로젝트 지식/s/x.py"));
  EXPECT_FALSE(server.item(kNs, a));
  EXPECT_EQ(server.item(kNs, sk).value()["files"], (json{{{"path", "y.py"}, {"text", "y"}}}));
  auto state = load_state(folder);
  EXPECT_TRUE(state.deletes.empty());
  EXPECT_FALSE(state.files.contains(kA));
  EXPECT_EQ(run(), Summary{});
}

TEST_F(SyncRunTest, LocalDeletionDeclinedBringsTheFileBack) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  run();
  fs::remove(folder / kA);
  EXPECT_THAT(run().deletes, ElementsAre(kA));
  ASSERT_TRUE(decide_delete(folder, {kA}, false));
  EXPECT_EQ(load_state(folder).files.at(kA).rev, -1);
  auto s = run();
  EXPECT_THAT(s.pulled, ElementsAre(kA));
  EXPECT_EQ(get(folder / kA), "alpha\n");
  EXPECT_EQ(load_state(folder).files.at(kA), (quor_remote::filesync::Base{a, "", 1, text_sha("", "alpha")}));
}

TEST_F(SyncRunTest, ConfirmationNotAskedAgainIsForgotten) {
  server.add_instruction(kNs, "", "a.md", "alpha");
  run();
  fs::remove(folder / kA);
  run();
  ASSERT_TRUE(decide_delete(folder, {kA}, true));
  put(folder / kA, "alpha\n");  // back before the next run
  run();
  EXPECT_TRUE(load_state(folder).deletes.empty());
  EXPECT_EQ(server.items(kNs).size(), 1u);
}

TEST_F(SyncRunTest, ConflictDuringPush) {
  auto a = server.add_instruction(kNs, "", "a.md", "base");
  run();
  put(folder / kA, "mine\n");
  // Someone else writes just before our upload is judged.
  server.before_put([&](std::int64_t id) {
    server.before_put({});
    server.change(kNs, id, {{"body", "sneaked in"}});
  });
  auto s = run();
  EXPECT_THAT(s.pushed, IsEmpty());
  EXPECT_THAT(s.errors, IsEmpty());
  EXPECT_THAT(s.conflicts, ElementsAre(ConflictLine{kA, "개발 지침/a.conflict-v2.md", 2, "both_changed"}));
  EXPECT_EQ(get(folder / kA), "mine\n");
  EXPECT_EQ(get(folder / "개발 지침/a.conflict-v2.md"), "sneaked in\n");
  EXPECT_EQ(body_of(a), "sneaked in");
  ASSERT_TRUE(resolve(*api, folder, kNs, kA, true));
  EXPECT_EQ(body_of(a), "mine\n");
}

TEST_F(SyncRunTest, ConflictDuringResolve) {
  auto a = server.add_instruction(kNs, "", "a.md", "base");
  run();
  put(folder / kA, "mine\n");
  server.change(kNs, a, {{"body", "theirs"}});
  run();
  server.change(kNs, a, {{"body", "theirs again"}});
  auto before = load_state(folder);
  auto r = resolve(*api, folder, kNs, kA, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "그사이 서버에서 또 바뀌었습니다. 다시 동기화한 뒤 고르십시오");
  EXPECT_EQ(load_state(folder), before);
  EXPECT_EQ(get(folder / kA), "mine\n");
  EXPECT_EQ(body_of(a), "theirs again");
  // The next run records the newer conflict; then keeping mine goes through.
  EXPECT_EQ(run().conflicts.at(0).rev, 3);
  ASSERT_TRUE(resolve(*api, folder, kNs, kA, true));
  EXPECT_EQ(body_of(a), "mine\n");
}

TEST_F(SyncRunTest, ResolveKeepingASkillFile) {
  auto sk = server.add_skill(kNs, "", "s", "d", "b", json{{{"path", "x.py"}, {"text", "x"}}, {{"path", "y.py"}, {"text", "y"}}});
  run();
  put(folder / "프로젝트 지식/s/x.py", "mine");
  server.change(kNs, sk, {{"files", json{{{"path", "x.py"}, {"text", "theirs"}}, {{"path", "y.py"}, {"text", "y2"}}}}});
  auto s = run();
  EXPECT_THAT(s.conflicts, ElementsAre(ConflictLine{"프로젝트 지식/s/x.py", "프로젝트 지식/s/x.conflict-v2.py", 2,
                                                    "both_changed"}));
  EXPECT_THAT(s.pulled, ElementsAre("프로젝트 지식/s/y.py"));
  ASSERT_TRUE(resolve(*api, folder, kNs, "프로젝트 지식/s/x.py", true));
  EXPECT_EQ(server.bodies().back(), (json{{"base_rev", 2}, {"files", {{{"path", "y.py"}, {"text", "y2"}},
                                                                        {{"path", "x.py"}, {"text", "mine"}}}}}));
  EXPECT_EQ(run(), Summary{});
}

TEST_F(SyncRunTest, MovesOnBothSides) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  auto b = server.add_instruction(kNs, "", "b.md", "beta");
  run();
  // Moved locally: the item follows on the server.
  fs::create_directories(folder / "개발 지침/sub");
  fs::rename(folder / kA, folder / "개발 지침/sub/a2.md");
  // Moved on the server: the local file follows.
  server.change(kNs, b, {{"folder", "old"}, {"name", "b2.md"}});
  auto s = run();
  EXPECT_THAT(s.moved, ElementsAre("개발 지침/b.md → 개발 지침/old/b2.md", "개발 지침/a.md → 개발 지침/sub/a2.md"));
  EXPECT_EQ(server.item(kNs, a).value()["folder"], "sub");
  EXPECT_EQ(server.item(kNs, a).value()["name"], "a2.md");
  EXPECT_EQ(get(folder / "개발 지침/old/b2.md"), "beta\n");
  EXPECT_EQ(run(), Summary{});
}

TEST_F(SyncRunTest, LinkedInstructionFolder) {
  server.add_instruction(kNs, "", "a.md", "alpha");
  server.add_skill(kNs, "", "s", "d", "b");
  fs::create_directories(base / "elsewhere");
  fs::create_symlink(base / "elsewhere", folder / "개발 지침");
  auto s = run();
  EXPECT_THAT(s.errors, ElementsAre("개발 지침/a.md: 개발 지침 에 링크가 있어 건드리지 않습니다"));
  EXPECT_THAT(s.pulled, ElementsAre("프로젝트 지식/s/SKILL.md"));
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
  // Files put behind the link are neither read nor uploaded.
  put(base / "elsewhere/mine.md", "mine\n");
  s = run();
  EXPECT_THAT(s.created, IsEmpty());
  EXPECT_EQ(server.items(kNs).size(), 2u);
}

// A folder the scan cannot enter hides its files; it does not delete them: a skill
// folder or the instruction folder replaced by a link to the same files, and a
// sub-folder closed to this user in every way the modes allow (see Hide). Nothing is
// asked about or deleted on the server, an earlier "yes" is not carried out, an
// earlier "no" brings no errors, and once the folder is back every file is in step
// with its text unchanged.
TEST_F(SyncRunTest, FoldersTheScanCannotEnterKeepTheirFiles) {
  const std::string inst_b = "개발 지침/d/b.md", main = "프로젝트 지식/s/SKILL.md", extra = "프로젝트 지식/s/f.txt";
  server.add_instruction(kNs, "", "a.md", "alpha");
  server.add_instruction(kNs, "d", "b.md", "beta");
  server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "f.txt"}, {"text", "f\n"}}});
  run();
  const auto items = server.items(kNs);
  std::map<std::string, std::string> texts;
  for (const auto& p : {kA, inst_b, main, extra}) texts[p] = get(folder / p);

  struct Case {
    std::string dir;
    std::vector<std::string> hidden;
    Hide how;
  };
  const std::vector<Case> cases = {
      {"프로젝트 지식/s", {main, extra}, Hide::kLink},
      {"개발 지침", {kA, inst_b}, Hide::kLink},
      {"개발 지침/d", {inst_b}, Hide::kClosed},
      {"개발 지침/d", {inst_b}, Hide::kListedOnly},
      {"개발 지침/d", {inst_b}, Hide::kSearchOnly},
      {"개발 지침/d", {inst_b}, Hide::kOtherUsers},
  };
  testing::ModesBindRoot guard;
  ASSERT_TRUE(guard.holds());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + std::to_string(static_cast<int>(c.how)));
    hide(c.dir, c.how);
    const Summary quiet{.skipped = {SkipLine{c.dir, std::string(quor_remote::filesync::kUnreadDirNote)}}};
    EXPECT_EQ(run(), quiet);
    ASSERT_TRUE(decide_delete(folder, c.hidden, true));
    EXPECT_EQ(run(), quiet);
    EXPECT_EQ(server.items(kNs), items);
    EXPECT_THAT(load_state(folder).deletes, IsEmpty());
    ASSERT_TRUE(decide_delete(folder, c.hidden, false));
    EXPECT_EQ(run(), quiet);
    EXPECT_EQ(run(), quiet);

    show(c.dir, c.how);
    EXPECT_EQ(run(), Summary{});
    for (const auto& [p, t] : texts) EXPECT_EQ(get(folder / p), t) << p;
    EXPECT_EQ(server.items(kNs), items);
  }
}

// A colleague's change made while a folder of the skill was out of sight is brought in
// once the folder is back, and is not overwritten by the older local text: whether the
// whole skill folder was hidden (its main file changed on the server), or a sub-folder
// of it (a further file changed there, while the main file was edited here and went up).
TEST_F(SyncRunTest, AColleaguesChangeBehindAHiddenFolderIsPulledWhenItIsBack) {
  struct Case {
    bool whole;  // else only the sub-folder holding the further file
    Hide how;
  };
  const std::vector<Case> cases = {
      {true, Hide::kLink}, {true, Hide::kClosed}, {false, Hide::kLink}, {false, Hide::kClosed}};
  testing::ModesBindRoot guard;
  ASSERT_TRUE(guard.holds());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string name = "s" + std::to_string(i), dir = "프로젝트 지식/" + name;
    const std::string main = dir + "/SKILL.md", extra = dir + "/sub/f.txt";
    auto id = server.add_skill(kNs, "", name, "d", "body", json{{{"path", "sub/f.txt"}, {"text", "f\n"}}});
    run();
    hide(c.whole ? dir : dir + "/sub", c.how);
    if (c.whole) {
      server.change(kNs, id, {{"body", "theirs"}});
      EXPECT_THAT(run().pulled, IsEmpty());
    } else {
      server.change(kNs, id, {{"files", json{{{"path", "sub/f.txt"}, {"text", "theirs\n"}}}}});
      put(folder / main, "---\nname: " + name + "\ndescription: d\n---\nmine\n");
      EXPECT_THAT(run().pushed, ElementsAre(main));
    }
    show(c.whole ? dir : dir + "/sub", c.how);

    auto s = run();
    EXPECT_THAT(s.pulled, ElementsAre(c.whole ? main : extra));
    EXPECT_THAT(s.pushed, IsEmpty());
    EXPECT_THAT(s.errors, IsEmpty());
    if (c.whole) {
      EXPECT_EQ(get(folder / main), "---\nname: \"" + name + "\"\ndescription: \"d\"\n---\n\ntheirs\n");
    } else {
      EXPECT_EQ(get(folder / extra), "theirs\n");
      EXPECT_EQ(server.item(kNs, id).value()["body"], "mine");
    }
    EXPECT_EQ(server.item(kNs, id).value()["files"], (json{{{"path", "sub/f.txt"}, {"text", c.whole ? "f\n" : "theirs\n"}}}));
    EXPECT_EQ(run(), Summary{});
  }
}

// "No" to the deletion of any file of a skill brings that file back in the next run,
// and the question is not asked again, wherever the file sorts among the skill's.
TEST_F(SyncRunTest, DecliningTheDeletionOfAnySkillFileBringsItBack) {
  const json files{{{"path", "A.txt"}, {"text", "a\n"}}, {{"path", "helper.py"}, {"text", "h\n"}},
                   {{"path", "lib/x.py"}, {"text", "x\n"}}};
  const std::vector<std::string> parts = {"SKILL.md", "A.txt", "helper.py", "lib/x.py"};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(parts[i]);
    const std::string name = "s" + std::to_string(i), path = "프로젝트 지식/" + name + "/" + parts[i];
    server.add_skill(kNs, "", name, "d", "body", files);
    run();
    const auto text = get(folder / path);
    fs::remove(folder / path);
    EXPECT_THAT(run().deletes, ElementsAre(path));
    ASSERT_TRUE(decide_delete(folder, {path}, false));
    auto s = run();
    EXPECT_THAT(s.pulled, ElementsAre(path));
    EXPECT_THAT(s.deletes, IsEmpty());
    EXPECT_EQ(get(folder / path), text);
    EXPECT_EQ(run(), Summary{});
  }
}

// A known file that cannot be read is not forgotten when the server deletes its item:
// its record stays while it is out of reach, and once it can be read it goes into the
// removal folder like any unchanged file whose item is gone; it is never uploaded
// again as new.
TEST_F(SyncRunTest, AnUnreadableKnownFileOutlivesTheServersDeletion) {
  struct Case {
    bool others;  // owned by another user, mode 600; else ours, mode 000
  };
  testing::ModesBindRoot guard;
  ASSERT_TRUE(guard.holds());
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.others);
    const std::string name = c.others ? "theirs.md" : "closed.md", path = "개발 지침/" + name;
    auto id = server.add_instruction(kNs, "", name, "text");
    run();
    const auto at = folder / path;
    if (c.others) {
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    }
    fs::permissions(at, c.others ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);
    server.remove(kNs, id);
    const Summary quiet{.skipped = {SkipLine{path, std::string(quor_remote::filesync::kUnreadNote)}}};
    EXPECT_EQ(run(), quiet);
    EXPECT_EQ(run(), quiet);
    EXPECT_TRUE(load_state(folder).files.contains(path));

    if (c.others) {
      ASSERT_EQ(::chown(at.c_str(), ::geteuid(), ::getegid()), 0);
    }
    fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
    auto s = run();
    EXPECT_THAT(s.removed, ElementsAre(path));
    EXPECT_THAT(s.created, IsEmpty());
    EXPECT_FALSE(fs::exists(at));
    EXPECT_TRUE(server.items(kNs).empty());
    EXPECT_EQ(run(), Summary{});
  }
}

// Folders the scan cannot enter are reported once a run even when nothing in them is
// known yet: what they hold is not uploaded, and the user is told so.
TEST_F(SyncRunTest, FoldersTheScanCannotEnterAreReportedWithNothingKnown) {
  put(base / "outside/a.md", "outside\n");
  put(folder / "개발 지침/new/work.md", "new work\n");
  fs::create_directory_symlink(base / "outside", folder / "개발 지침/linked");
  put(folder / "프로젝트 지식/t/SKILL.md", "a new skill\n");
  testing::ModesBindRoot guard;
  ASSERT_TRUE(guard.holds());
  fs::permissions(folder / "개발 지침/new", fs::perms::none);
  fs::permissions(folder / "프로젝트 지식/t", fs::perms::none);
  const std::string note(quor_remote::filesync::kUnreadDirNote);
  const Summary quiet{.skipped = {SkipLine{"개발 지침/linked", note}, SkipLine{"개발 지침/new", note},
                                  SkipLine{"프로젝트 지식/t", note}}};
  EXPECT_EQ(run(), quiet);
  EXPECT_EQ(run(), quiet);
  EXPECT_TRUE(server.items(kNs).empty());
  fs::permissions(folder / "개발 지침/new", fs::perms::owner_all);
  fs::permissions(folder / "프로젝트 지식/t", fs::perms::owner_all);
}

// A whole skill folder deleted here and every question answered "yes": the item goes
// once, and its further files count as deleted with it, with no error.
TEST_F(SyncRunTest, AWholeSkillFolderDeletedAndConfirmed) {
  server.add_skill(kNs, "", "s", "d", "body",
                   json{{{"path", "A.txt"}, {"text", "a"}}, {{"path", "b.txt"}, {"text", "b"}},
                        {{"path", "lib/c.py"}, {"text", "c"}}});
  run();
  fs::remove_all(folder / "프로젝트 지식/s");
  const std::vector<std::string> paths = {"프로젝트 지식/s/A.txt", "프로젝트 지식/s/SKILL.md", "프로젝트 지식/s/b.txt",
                                          "프로젝트 지식/s/lib/c.py"};
  EXPECT_EQ(run().deletes, paths);
  ASSERT_TRUE(decide_delete(folder, paths, true));
  auto s = run();
  EXPECT_THAT(s.errors, IsEmpty());
  EXPECT_EQ(s.deleted, paths);
  EXPECT_TRUE(server.items(kNs).empty());
  EXPECT_TRUE(load_state(folder).files.empty());
  EXPECT_EQ(run(), Summary{});
}

// A local name holding a backslash stands for no path of the sync: it is reported as
// left alone each run, never read, uploaded or turned into an error.
TEST_F(SyncRunTest, NamesWithABackslashAreLeftAlone) {
  put(folder / "개발 지침/back\\slash.md", "mine\n");
  put(folder / "프로젝트 지식/x\\y/SKILL.md", "mine\n");
  const std::string note(kBackslashNote);
  const Summary quiet{.skipped = {SkipLine{"개발 지침/back\\slash.md", note}, SkipLine{"프로젝트 지식/x\\y", note}}};
  EXPECT_EQ(run(), quiet);
  EXPECT_EQ(run(), quiet);
  EXPECT_TRUE(server.items(kNs).empty());
}

TEST_F(SyncRunTest, DamagedStateFileStartsAfresh) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  server.add_instruction(kNs, "", "b.md", "beta");
  run();
  put(folder / kA, "alpha edited\n");
  put(folder / ".quor/sync.json", "{\"server\": \"x\", \"ns\": 5, \"files\": {\"개발");
  auto s = run();
  // Nothing is lost: equal texts are adopted, the differing one is kept beside the
  // server's copy.
  EXPECT_THAT(s.conflicts, ElementsAre(ConflictLine{kA, "개발 지침/a.conflict-v1.md", 1, "both_new"}));
  EXPECT_THAT(s.pulled, IsEmpty());
  EXPECT_EQ(get(folder / kA), "alpha edited\n");
  EXPECT_EQ(body_of(a), "alpha");
  EXPECT_EQ(load_state(folder).files.size(), 2u);
  EXPECT_EQ(quor_remote::filesync::read_state(get(folder / ".quor/sync.json")), load_state(folder));
}

TEST_F(SyncRunTest, LoginEndedFailsEveryStep) {
  server.add_instruction(kNs, "", "a.md", "alpha");
  run();
  put(folder / kA, "edited\n");
  put(folder / "개발 지침/b.md", "new\n");
  server.answer_401(true);
  auto listed = sync(*api, folder, kNs, false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "로그인이 끝났습니다. 다시 로그인하십시오");
  // Logged out after the listing: each step fails on its own, naming its file, and the
  // run goes on.
  server.answer_401(false);
  server.before_list([&] { server.answer_401(true); });
  auto s = run();
  EXPECT_THAT(s.errors, ElementsAre(kA + ": 로그인이 끝났습니다. 다시 로그인하십시오",
                                    "개발 지침/b.md: 로그인이 끝났습니다. 다시 로그인하십시오"));
}

TEST_F(SyncRunTest, ReadOnlyUploadsNothing) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  run(true);
  put(folder / kA, "edited\n");
  put(folder / "개발 지침/b.md", "new\n");
  auto s = run(true);
  EXPECT_THAT(s.skipped, ElementsAre(SkipLine{kA, std::string(quor_remote::filesync::kReadOnlyNote)},
                                     SkipLine{"개발 지침/b.md", std::string(quor_remote::filesync::kReadOnlyNote)}));
  EXPECT_EQ(body_of(a), "alpha");
  EXPECT_EQ(server.items(kNs).size(), 1u);
}

// ---- What the server may not do ----

// A 200 answer to the listing that is no listing (a proxy's or a captive portal's
// page, a body cut to nothing, lists that are not lists) says nothing of what the
// server holds: the run fails saying what was wrong, and nothing is moved, removed or
// put in conflict. Once the server answers again, the unsent edit goes up.
TEST_F(SyncRunTest, AnAnswerThatIsNoListingChangesNothing) {
  struct Case {
    const char* name;
    std::string body, type;
  };
  const std::vector<Case> cases = {
      {"malformed JSON", R"({"instructions": [{"id": 1,)", "application/json"},
      {"a page of markup", "<!DOCTYPE html><html><body>Sign in to the Wi-Fi</body></html>", "text/html"},
      {"an empty body", "", "application/json"},
      {"lists that are null", R"({"instructions":null,"skills":null})", "application/json"},
      {"one list missing", R"({"instructions":[]})", "application/json"},
      {"an element without an id", R"({"instructions":[{"name":"a.md","rev":1}],"skills":[]})", "application/json"},
  };
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    folder = base / ("case" + std::to_string(i));
    run();
    const std::string edit = "unsent edit " + std::to_string(i) + "\n";
    put(folder / kA, edit);
    const auto state = load_state(folder);
    server.list_answer(testing::KnowledgeServer::Raw{c.body, c.type});
    auto s = sync(*api, folder, kNs, false);
    server.list_answer(std::nullopt);
    EXPECT_FALSE(s) << ::testing::PrintToString(*s);
    if (!s) {
      EXPECT_THAT(s.error().text(), HasSubstr("목록"));
    }
    EXPECT_EQ(load_state(folder), state);
    EXPECT_FALSE(fs::exists(folder / ".quor/.removed"));
    EXPECT_EQ(get(folder / kA), edit);
    EXPECT_EQ(get(folder / "프로젝트 지식/s/x.py"), "x\n");

    s = sync(*api, folder, kNs, false);
    ASSERT_TRUE(s);
    EXPECT_THAT(s->pushed, ElementsAre(kA));
    EXPECT_THAT(s->conflicts, IsEmpty());
    EXPECT_EQ(body_of(a), edit);
  }
}

// Items no folder can hold as the server describes them are refused one by one, each
// with an error naming it, every run, and nothing is written for them: a name that is
// an absolute path, a path longer than any the system opens, a further file of a skill
// at the place of its main file, a revision past what a revision may be (the item new
// here, or one agreed on, whose file stays), and two items at one path.
TEST_F(SyncRunTest, ItemsNoFolderCanHoldAreRefusedByName) {
  const std::string kept = "개발 지침/kept.md";
  auto known = server.add_instruction(kNs, "", "kept.md", "kept");
  run();
  std::string deep;
  while (deep.size() < 5000) deep += "d/";
  auto absolute = server.add_instruction(kNs, "", "/abs.md", "absolute");
  auto long_path = server.add_instruction(kNs, deep, "long.md", "long");
  auto shadowed = server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "SKILL.md"}, {"text", "shadow"}}});
  auto wrapped = server.add_instruction(kNs, "", "wrap.md", "wrapped");
  for (auto id : {wrapped, known}) {
    auto item = server.item(kNs, id).value();
    item["rev"] = (std::int64_t{1} << 40) + 5;
    server.replace(kNs, id, item);
  }
  auto twin1 = server.add_instruction(kNs, "", "twin.md", "one");
  auto twin2 = server.add_instruction(kNs, "", "twin.md", "two");
  const std::vector<std::int64_t> refused = {known, absolute, long_path, shadowed, wrapped, twin1, twin2};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto s = run();
    EXPECT_THAT(s.pulled, IsEmpty());
    EXPECT_THAT(s.removed, IsEmpty());
    EXPECT_EQ(s.errors.size(), refused.size());
    for (auto id : refused)
      EXPECT_THAT(s.errors, Contains(HasSubstr("서버 항목 " + std::to_string(id) + " "))) << id;
    EXPECT_FALSE(fs::exists(folder / "개발 지침/abs.md"));
    EXPECT_FALSE(fs::exists(folder / "개발 지침/d"));
    EXPECT_FALSE(fs::exists(folder / "프로젝트 지식/s"));
    EXPECT_FALSE(fs::exists(folder / "개발 지침/wrap.md"));
    EXPECT_FALSE(fs::exists(folder / "개발 지침/twin.md"));
    EXPECT_EQ(get(folder / kept), "kept\n");
    EXPECT_EQ(load_state(folder).files.at(kept).rev, 1);
  }
}

TEST_F(SyncRunTest, ServerPathsOutsideTheFoldersAreRefused) {
  server.add_instruction(kNs, "../..", "escape.md", "out");
  server.add_instruction(kNs, "", ".env", "SECRET=1");
  server.add_instruction(kNs, "ok", "fine.md", "fine");
  server.add_skill(kNs, "", "s", "d", "b", json{{{"path", "../../../x.sh"}, {"text", "evil"}}, {{"path", "ok.sh"}, {"text", "ok"}}});
  auto s = run();
  EXPECT_THAT(s.pulled, ElementsAre("개발 지침/ok/fine.md", "프로젝트 지식/s/SKILL.md", "프로젝트 지식/s/ok.sh"));
  EXPECT_THAT(s.errors, ElementsAre("개발 지침/../../escape.md 은 쓸 수 없는 경로입니다",
                                    "개발 지침/.env 은 쓸 수 없는 경로입니다",
                                    "프로젝트 지식/s/../../../x.sh 은 쓸 수 없는 경로입니다"));
  EXPECT_FALSE(fs::exists(base / "escape.md"));
  EXPECT_FALSE(fs::exists(folder / "escape.md"));
  EXPECT_FALSE(fs::exists(base / "x.sh"));
  EXPECT_FALSE(fs::exists(folder / "개발 지침/.env"));
}

TEST_F(SyncRunTest, ServerMovingAFileOutsideLeavesItInPlace) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  run();
  server.change(kNs, a, {{"folder", "../../.."}});
  auto s = run();
  EXPECT_THAT(s.errors, ElementsAre("개발 지침/../../../a.md 은 쓸 수 없는 경로입니다"));
  EXPECT_THAT(s.removed, IsEmpty());
  EXPECT_THAT(s.moved, IsEmpty());
  EXPECT_EQ(get(folder / kA), "alpha\n");
  // An accepted write whose answer names such a place writes nothing there either.
  put(folder / kA, "edited\n");
  s = run();
  EXPECT_THAT(s.pushed, ElementsAre(kA));
  EXPECT_FALSE(fs::exists(base.parent_path() / "a.md"));
}

// ---- Nothing the user wrote is overwritten ----

TEST_F(SyncRunTest, UnscannedLocalFilesSurviveAPull) {
  auto a = server.add_instruction(kNs, "", "a.md", "alpha");
  run();
  // Grown past the scan's limit, the file looks deleted while the server changes it.
  const std::string big(kMaxFileBytes + 10, 'm');
  put(folder / kA, big);
  server.add_instruction(kNs, "", "bin.md", "server text");
  put(folder / "개발 지침/bin.md", std::string("\xff\xfe binary", 9));
  server.change(kNs, a, {{"body", "alpha 2"}});
  auto s = run();
  EXPECT_THAT(s.pulled, ElementsAre(kA, "개발 지침/bin.md"));
  EXPECT_EQ(get(folder / kA), "alpha 2\n");
  std::set<std::string> kept;
  for (const auto& e : fs::recursive_directory_iterator(folder / ".quor/.removed"))
    if (e.is_regular_file()) kept.insert(get(e.path()));
  EXPECT_EQ(kept, (std::set<std::string>{big, std::string("\xff\xfe binary", 9)}));
}

// Server texts that the scan passes over (over 256 KiB, or holding a NUL) come down
// once; afterwards each run reports them as skipped, and neither asks about deleting
// them on the server nor deletes them there on an earlier confirmation.
TEST_F(SyncRunTest, ServerTextsTheScanPassesOverSettle) {
  const std::string big = "개발 지침/big.md", nul = "개발 지침/nul.md";
  auto b = server.add_instruction(kNs, "", "big.md", std::string(300 * 1024, 'x'));
  auto n = server.add_instruction(kNs, "", "nul.md", std::string("a\0b", 3));
  auto s = run();
  EXPECT_THAT(s.pulled, ElementsAre(big, nul));
  EXPECT_THAT(s.errors, IsEmpty());
  ASSERT_EQ(get(folder / big).size(), 300u * 1024 + 1);

  const Summary quiet{.skipped = {SkipLine{big, std::string(quor_remote::filesync::kUnreadNote)},
                                  SkipLine{nul, std::string(quor_remote::filesync::kUnreadNote)}}};
  for (int round = 0; round < 2; ++round) {
    server.forget_seen();
    EXPECT_EQ(run(), quiet) << round;
    EXPECT_THAT(server.seen(), ElementsAre("GET /api/namespaces/5/knowledge")) << round;
  }
  // A confirmation given to the question of an older version is not carried out.
  ASSERT_TRUE(decide_delete(folder, {big, nul}, true));
  EXPECT_EQ(run(), quiet);
  EXPECT_EQ(rev_of(b), 1);
  EXPECT_EQ(rev_of(n), 1);
  EXPECT_THAT(load_state(folder).deletes, IsEmpty());
  EXPECT_EQ(get(folder / nul), std::string("a\0b\n", 4));
}

// A further file of a skill whose own path ends in "/SKILL.md" is compared byte for
// byte on both sides, as every further file is.
TEST_F(SyncRunTest, FurtherFileNamedSkillMdSettles) {
  const std::string x = "프로젝트 지식/s/x/SKILL.md";
  auto sk = server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x/SKILL.md"}, {"text", "nested\n\n"}}});
  EXPECT_THAT(run().pulled, ElementsAre("프로젝트 지식/s/SKILL.md", x));
  EXPECT_EQ(get(folder / x), "nested\n\n");
  server.forget_seen();
  EXPECT_EQ(run(), Summary{});
  EXPECT_THAT(server.seen(), ElementsAre("GET /api/namespaces/5/knowledge"));
  EXPECT_EQ(rev_of(sk), 1);

  // Trailing line breaks alone are a change of such a file, and it goes up once.
  put(folder / x, "nested\n");
  EXPECT_THAT(run().pushed, ElementsAre(x));
  EXPECT_EQ(server.item(kNs, sk).value()["files"], (json{{{"path", "x/SKILL.md"}, {"text", "nested\n"}}}));
  EXPECT_EQ(run(), Summary{});
  EXPECT_EQ(rev_of(sk), 2);
}

TEST_F(SyncRunTest, ALocalDeletionSurvivesAWriteToItsSkill) {
  server.add_skill(kNs, "", "s", "d", "b", json{{{"path", "x.py"}, {"text", "x"}}});
  run();
  fs::remove(folder / "프로젝트 지식/s/x.py");
  put(folder / "프로젝트 지식/s/SKILL.md", "---\nname: s\ndescription: d\n---\nb 2\n");
  auto s = run();
  EXPECT_THAT(s.pushed, ElementsAre("프로젝트 지식/s/SKILL.md"));
  EXPECT_THAT(s.deletes, ElementsAre("프로젝트 지식/s/x.py"));
  EXPECT_FALSE(fs::exists(folder / "프로젝트 지식/s/x.py"));
  ASSERT_TRUE(decide_delete(folder, {"프로젝트 지식/s/x.py"}, true));
  EXPECT_THAT(run().deleted, ElementsAre("프로젝트 지식/s/x.py"));
}

TEST_F(SyncRunTest, AConflictFollowsItsFileMovedByTheServer) {
  auto a = server.add_instruction(kNs, "", "a.md", "base");
  run();
  put(folder / kA, "mine\n");
  server.change(kNs, a, {{"body", "theirs"}});
  run();
  server.change(kNs, a, {{"folder", "moved"}, {"body", "theirs 2"}});
  auto s = run();
  EXPECT_THAT(s.moved, ElementsAre("개발 지침/a.md → 개발 지침/moved/a.md"));
  EXPECT_THAT(s.conflicts,
              ElementsAre(ConflictLine{"개발 지침/moved/a.md", "개발 지침/moved/a.conflict-v3.md", 3, "both_changed"}));
  EXPECT_FALSE(fs::exists(folder / "개발 지침/a.conflict-v2.md"));
  ASSERT_TRUE(resolve(*api, folder, kNs, "개발 지침/moved/a.md", true));
  EXPECT_EQ(body_of(a), "mine\n");
}

TEST_F(SyncRunTest, KeepingMineAfterTheServerDroppedTheItem) {
  auto a = server.add_instruction(kNs, "", "a.md", "base");
  run();
  put(folder / kA, "mine\n");
  server.change(kNs, a, {{"body", "theirs"}});
  run();
  server.remove(kNs, a);
  EXPECT_EQ(run().conflicts.size(), 1u);
  ASSERT_TRUE(resolve(*api, folder, kNs, kA, true));
  EXPECT_FALSE(fs::exists(folder / "개발 지침/a.conflict-v2.md"));
  EXPECT_THAT(run().created, ElementsAre(kA));
  ASSERT_EQ(server.items(kNs).size(), 1u);
  EXPECT_EQ(server.items(kNs).begin()->second["body"], "mine\n");
}

// ---- A save at the instant the sync writes ----

// A save made after a pull read the file to judge it and before the server's text
// takes its place is not written over: the file keeps the save, the run does not count
// the file as pulled, and the next run sets the server's version beside it as a
// conflict. Saved as a new file or into the file itself; an instruction, a further
// file of a skill, a skill's main file, and a file made where the pull found none.
TEST_F(SyncRunTest, ASaveJustBeforeAPullWritesIsKept) {
  enum class File { kInstruction, kFurther, kMain, kNew };
  struct Case {
    File file;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {File::kInstruction, false}, {File::kInstruction, true}, {File::kFurther, false},
      {File::kMain, true},         {File::kNew, false},         {File::kNew, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i), skill = "s" + n;
    auto inst = server.add_instruction(kNs, "", "p" + n + ".md", "base");
    auto sk = server.add_skill(kNs, "", skill, "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
    run();
    std::string path, mine, theirs;
    switch (c.file) {
      case File::kInstruction:
        path = "개발 지침/p" + n + ".md", mine = "mine\n", theirs = "theirs\n";
        server.change(kNs, inst, {{"body", "theirs"}});
        break;
      case File::kFurther:
        path = "프로젝트 지식/" + skill + "/x.py", mine = "x mine\n", theirs = "x theirs\n";
        server.change(kNs, sk, {{"files", json{{{"path", "x.py"}, {"text", theirs}}}}});
        break;
      case File::kMain:
        path = "프로젝트 지식/" + skill + "/SKILL.md";
        mine = "---\nname: " + skill + "\ndescription: d\n---\n\nmine\n";
        theirs = "---\nname: \"" + skill + "\"\ndescription: \"d\"\n---\n\ntheirs\n";
        server.change(kNs, sk, {{"body", "theirs"}});
        break;
      case File::kNew:
        path = "개발 지침/new" + n + ".md", mine = "mine\n", theirs = "theirs\n";
        server.add_instruction(kNs, "", "new" + n + ".md", "theirs");
        break;
    }
    int saves = 0;
    Summary s;
    {
      testing::SaveBeforeReplacing saving([&](std::string_view at) {
        if (at != path || saves++ > 0) return;
        c.in_place ? put(folder / path, mine) : save_atomically(folder / path, mine);
      });
      s = run();
    }
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(get(folder / path), mine);
    EXPECT_THAT(s.pulled, IsEmpty());
    EXPECT_THAT(s.errors, IsEmpty());
    s = run();
    ASSERT_EQ(s.conflicts.size(), 1u);
    EXPECT_EQ(s.conflicts[0].path, path);
    EXPECT_EQ(get(folder / s.conflicts[0].copy), theirs);
    EXPECT_EQ(get(folder / path), mine);
    ASSERT_TRUE(resolve(*api, folder, kNs, path, true));
  }
}

// Where the report says a text was set aside: the path in the removal folder that a
// line names, or the empty text.
std::string named_place(const std::string& why) {
  static const std::regex place(R"((\.quor/\.removed/.+?) 에 )");
  std::smatch m;
  return std::regex_search(why, m, place) ? m[1].str() : std::string();
}

// Every text a run sets aside into the removal folder is named in its report, with
// where it went. Here files saved while the run's earlier requests were held at the
// server: two the run then pulls over, one whose item the server deleted, and a further
// file of a skill whose deletion the person confirmed (saved while the deletion was
// held).
TEST_F(SyncRunTest, TextSetAsideIsNamedWithWhereItWent) {
  const std::string b = "개발 지침/b.md", c = "개발 지침/c.md", main = "프로젝트 지식/s/SKILL.md",
                    s_x = "프로젝트 지식/s/x.py", t_x = "프로젝트 지식/t/x.py";
  server.add_instruction(kNs, "", "a.md", "alpha");
  auto ib = server.add_instruction(kNs, "", "b.md", "beta");
  auto ic = server.add_instruction(kNs, "", "c.md", "gamma");
  server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "s x\n"}}});
  auto t = server.add_skill(kNs, "", "t", "d", "body", json{{{"path", "x.py"}, {"text", "t x\n"}}});
  run();
  fs::remove(folder / main);
  ASSERT_THAT(run().deletes, ElementsAre(main));
  ASSERT_TRUE(decide_delete(folder, {main}, true));
  put(folder / kA, "alpha 2\n");
  server.change(kNs, ib, {{"body", "beta 2"}});
  server.remove(kNs, ic);
  server.change(kNs, t, {{"files", json{{{"path", "x.py"}, {"text", "t x 2\n"}}}}});
  const std::map<std::string, std::string> saved = {
      {b, "my b\n"}, {c, "my c\n"}, {s_x, "my s x\n"}, {t_x, "my t x\n"}};
  server.while_writing([&](const std::string& method, std::int64_t) {
    for (const auto& [p, text] : saved)
      if ((method == "DELETE") == (p == s_x)) put(folder / p, text);
  });
  auto s = run();
  server.while_writing({});
  EXPECT_THAT(s.pushed, ElementsAre(kA));
  EXPECT_THAT(s.pulled, ElementsAre(b, t_x));
  EXPECT_THAT(s.removed, ElementsAre(c));
  EXPECT_THAT(s.deleted, ElementsAre(main));
  EXPECT_THAT(s.errors, IsEmpty());
  std::map<std::string, std::string> named;  // path to the text at the place named
  for (const auto& line : s.skipped) {
    const auto place = named_place(line.why);
    EXPECT_FALSE(place.empty()) << line.path << ": " << line.why;
    named[line.path] = get(folder / place);
  }
  EXPECT_EQ(named, saved);
  EXPECT_EQ(get(folder / b), "beta 2\n");
  EXPECT_EQ(get(folder / t_x), "t x 2\n");
  EXPECT_FALSE(fs::exists(folder / c));
  EXPECT_FALSE(fs::exists(folder / s_x));
}

// A file found saved when the pull's text was to take its place goes back; a second
// save, made over the pull's text before the first goes back, is not lost with that
// text: it goes where removed files go, and the failure says where. Each save as a new
// file or into the file itself.
TEST_F(SyncRunTest, ASaveOverThePulledTextBeforeItGoesBackIsKept) {
  struct Case {
    bool first_in_place, second_in_place;
  };
  const std::vector<Case> cases = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i), path = "개발 지침/q" + n + ".md";
    auto id = server.add_instruction(kNs, "", "q" + n + ".md", "base");
    run();
    server.change(kNs, id, {{"body", "theirs"}});
    const auto save = [&](bool in_place, std::string_view text) {
      in_place ? put(folder / path, text) : save_atomically(folder / path, text);
    };
    int firsts = 0, seconds = 0;
    Summary s;
    {
      testing::SaveBeforeReplacing first([&](std::string_view at) {
        if (at == path && firsts++ == 0) save(c.first_in_place, "first\n");
      });
      testing::SaveAt second(detail::Instant::kPuttingBack, [&](std::string_view at) {
        if (at == path && seconds++ == 0) save(c.second_in_place, "second\n");
      });
      s = run();
    }
    EXPECT_EQ(seconds, 1);
    EXPECT_EQ(get(folder / path), "first\n");
    EXPECT_THAT(s.pulled, IsEmpty());
    ASSERT_THAT(s.errors, ElementsAre(HasSubstr(path)));
    const auto place = named_place(s.errors[0]);
    ASSERT_FALSE(place.empty()) << s.errors[0];
    EXPECT_EQ(get(folder / place), "second\n");
  }
}

// A confirmed deletion whose request fails (an error answer, or a connection dropped
// in the middle of the answer) is not asked about again: the answer stands until its
// step goes through. The whole item and one further file of a skill.
TEST_F(SyncRunTest, AConfirmedDeletionOutlivesAFailedRequest) {
  using Fault = testing::KnowledgeServer::Fault;
  struct Case {
    bool further;  // else an instruction
    Fault fault;
  };
  const std::vector<Case> cases = {
      {false, Fault::kError500}, {false, Fault::kDropped}, {true, Fault::kError500}, {true, Fault::kDropped}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    auto id = c.further ? server.add_skill(kNs, "", "k" + n, "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}})
                        : server.add_instruction(kNs, "", "d" + n + ".md", "text");
    const std::string path = c.further ? "프로젝트 지식/k" + n + "/x.py" : "개발 지침/d" + n + ".md";
    run();
    fs::remove(folder / path);
    ASSERT_THAT(run().deletes, ElementsAre(path));
    ASSERT_TRUE(decide_delete(folder, {path}, true));
    server.fail_next(c.further ? "PUT" : "DELETE", c.fault);
    auto s = run();
    EXPECT_THAT(s.deleted, IsEmpty());
    EXPECT_THAT(s.errors, ElementsAre(HasSubstr(path)));
    EXPECT_TRUE(server.item(kNs, id));
    EXPECT_EQ(load_state(folder).deletes, std::set<std::string>{path});
    s = run();
    EXPECT_THAT(s.deletes, IsEmpty());
    EXPECT_THAT(s.deleted, ElementsAre(path));
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_EQ(run(), Summary{});
  }
}

// The files of the folder but the sync's own, path to text.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(folder).generic_string();
    if (rel == ".quor") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out[rel] = get(it->path());
    } else if (!it->is_directory()) {
      out[rel] = "(not a file)";
    }
  }
  return out;
}

// Every request of the sync answered 2xx with something that is not the record it has
// to be (a page of markup from a proxy on the way, a body cut short or empty, an item
// with a member missing or of the wrong type, a revision lower than the list's): the
// run names the item or file in an error and nothing changes, here or on the server;
// no deletion confirmed is forgotten. Once the server answers properly, the next run
// carries out what was left.
TEST_F(SyncRunTest, AnAnswerThatIsNotItsRecordChangesNothing) {
  using Raw = testing::KnowledgeServer::Raw;
  // What is asked of the server, and what the case does to bring that request about.
  enum class Ask { kEntry, kGet, kGetBeforeDelete, kPutInstruction, kPutSkill, kPost, kDelete };
  // The answer made of the one the server would give ({"item": …}, or the listing).
  using Make = std::function<Raw(json)>;
  const auto raw = [](std::string body, std::string type = "application/json") -> Make {
    return [=](const json&) { return Raw{body, type}; };
  };
  // The item's record changed: in the answer's "item", or in the listing the skill's
  // element.
  const auto item = [](std::function<void(json&)> change) -> Make {
    return [=](json answer) {
      if (answer.contains("skills")) {
        change(answer["skills"][0]);
      } else {
        change(answer["item"]);
      }
      return Raw{answer.dump(), "application/json"};
    };
  };
  const auto drop = [&](const char* key) { return item([=](json& i) { i.erase(key); }); };
  const auto set = [&](const char* key, json value) { return item([=](json& i) { i[key] = value; }); };
  const std::vector<std::pair<const char*, Make>> not_items = {
      {"malformed JSON", raw(R"({"item": {"kind": "skill",)")},
      {"a page of markup", raw("<!DOCTYPE html><html><body>Sign in</body></html>", "text/html")},
      {"an empty body", raw("")},
      {"no item", raw(R"({"ok": true})")},
      {"a null item", raw(R"({"item": null})")},
      {"no kind", drop("kind")},
      {"no files", drop("files")},
      {"a file without a path", set("files", json::array({json{{"text", "x\n"}}}))},
      {"no body", drop("body")},
      {"no name", drop("name")},
      {"no revision", drop("rev")},
      {"a revision as text", item([](json& i) { i["rev"] = std::to_string(i["rev"].get<int>()); })},
  };
  struct Case {
    Ask ask;
    std::string name;
    Make make;
  };
  std::vector<Case> cases;
  for (auto ask : {Ask::kGet, Ask::kGetBeforeDelete, Ask::kPutInstruction, Ask::kPutSkill, Ask::kPost})
    for (const auto& [name, make] : not_items) cases.push_back({ask, name, make});
  cases.push_back({Ask::kGetBeforeDelete, "a lower revision", set("rev", 0)});
  cases.push_back({Ask::kDelete, "malformed JSON", raw(R"({"deleted": )")});
  cases.push_back({Ask::kDelete, "a page of markup", raw("<html><body>Sign in</body></html>", "text/html")});
  cases.push_back({Ask::kEntry, "no kind", drop("kind")});
  cases.push_back({Ask::kEntry, "no files", drop("files")});
  cases.push_back({Ask::kEntry, "files not a list", set("files", "x.py")});
  cases.push_back({Ask::kEntry, "a file without a path", set("files", json::array({json{{"text", "x\n"}}}))});
  cases.push_back({Ask::kEntry, "no revision", drop("rev")});
  cases.push_back({Ask::kEntry, "a revision as text", set("rev", "1")});

  const std::string a = "개발 지침/a.md", x = "프로젝트 지식/s/x.py", fresh = "개발 지침/new.md";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + ": " + c.name);
    const std::int64_t ns = 100 + static_cast<std::int64_t>(i);
    folder = base / ("case" + std::to_string(i));
    const auto sync_once = [&] { return run(false, ns); };
    const auto inst = server.add_instruction(ns, "", "a.md", "alpha");
    const auto skill = server.add_skill(ns, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
    sync_once();
    const std::string edit = "edit " + std::to_string(i) + "\n";
    std::string named = x;  // what the error names
    std::string kind = c.ask == Ask::kEntry ? "LIST" : "GET";
    switch (c.ask) {
      case Ask::kEntry:
        put(folder / x, edit);
        named = "서버 항목 " + std::to_string(skill) + " ";
        break;
      case Ask::kGet:
        // A colleague's change makes the run fetch the skill.
        server.change(ns, skill, {{"description", "d2"}});
        put(folder / x, edit);
        named = "서버 항목 " + std::to_string(skill) + " ";
        break;
      case Ask::kGetBeforeDelete:
      case Ask::kDelete:
        fs::remove(folder / a);
        ASSERT_THAT(sync_once().deletes, ElementsAre(a));
        ASSERT_TRUE(decide_delete(folder, {a}, true));
        named = a;
        kind = c.ask == Ask::kDelete ? "DELETE" : "GET";
        break;
      case Ask::kPutInstruction:
        put(folder / a, edit);
        named = a;
        kind = "PUT";
        break;
      case Ask::kPutSkill:
        put(folder / x, edit);
        kind = "PUT";
        break;
      case Ask::kPost:
        put(folder / fresh, edit);
        named = fresh;
        kind = "POST";
        break;
    }
    const auto state = load_state(folder);
    const auto local = files_of(folder);
    const auto held = server.items(ns);
    server.answer_instead(kind, c.make);
    auto s = sync_once();
    server.answer_instead(kind, nullptr);
    EXPECT_THAT(s.errors, ElementsAre(HasSubstr(named))) << ::testing::PrintToString(s);
    EXPECT_THAT(s.pulled, IsEmpty());
    EXPECT_THAT(s.pushed, IsEmpty());
    EXPECT_THAT(s.created, IsEmpty());
    EXPECT_THAT(s.removed, IsEmpty());
    EXPECT_THAT(s.deleted, IsEmpty());
    EXPECT_THAT(s.skipped, IsEmpty());
    EXPECT_THAT(s.conflicts, IsEmpty());
    EXPECT_EQ(load_state(folder), state);
    EXPECT_EQ(files_of(folder), local);
    EXPECT_FALSE(fs::exists(folder / ".quor/.removed"));
    EXPECT_EQ(server.items(ns), held);

    s = sync_once();
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_THAT(s.conflicts, IsEmpty());
    EXPECT_THAT(s.removed, IsEmpty());
    switch (c.ask) {
      case Ask::kEntry:
      case Ask::kGet:
      case Ask::kPutSkill:
        EXPECT_THAT(s.pushed, ElementsAre(x));
        EXPECT_EQ(server.item(ns, skill).value()["files"][0]["text"], edit);
        break;
      case Ask::kGetBeforeDelete:
      case Ask::kDelete:
        EXPECT_THAT(s.deleted, ElementsAre(a));
        EXPECT_FALSE(server.item(ns, inst));
        break;
      case Ask::kPutInstruction:
        EXPECT_THAT(s.pushed, ElementsAre(a));
        EXPECT_EQ(server.item(ns, inst).value()["body"], edit);
        break;
      case Ask::kPost:
        EXPECT_THAT(s.created, ElementsAre(fresh));
        EXPECT_EQ(server.items(ns).size(), 3u);
        break;
    }
    EXPECT_EQ(sync_once(), Summary{});
  }
}

// A 409 whose server side holds just what was sent (a colleague made the same change,
// or the server took the write and still answered 409 naming the revision sent, or a
// lower one) is no conflict: it settles without a question. So does a conflict already
// recorded once the server takes the local text; its copy goes.
TEST_F(SyncRunTest, AConflictAboutNothingSettles) {
  using Raw = testing::KnowledgeServer::Raw;
  enum class How { kSameChange, kTakenNamingTheSent, kTakenNamingALower };
  struct Case {
    How how;
    bool further;  // else an instruction
  };
  const std::vector<Case> cases = {{How::kSameChange, false},         {How::kSameChange, true},
                                   {How::kTakenNamingTheSent, false}, {How::kTakenNamingTheSent, true},
                                   {How::kTakenNamingALower, false},  {How::kTakenNamingALower, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i), edit = "edit " + n + "\n";
    auto id = c.further ? server.add_skill(kNs, "", "k" + n, "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}})
                        : server.add_instruction(kNs, "", "c" + n + ".md", "base");
    const std::string path = c.further ? "프로젝트 지식/k" + n + "/x.py" : "개발 지침/c" + n + ".md";
    run();
    put(folder / path, edit);
    if (c.how == How::kSameChange) {
      server.before_put([&](std::int64_t) {
        server.before_put(nullptr);
        if (c.further) {
          server.change(kNs, id, {{"files", json{{{"path", "x.py"}, {"text", edit}}}}});
        } else {
          server.change(kNs, id, {{"body", edit}});
        }
      });
    } else {
      const int back = c.how == How::kTakenNamingTheSent ? 1 : 2;
      server.answer_instead(
          "PUT",
          [back](const json& answer) {
            const auto rev = answer["item"]["rev"].get<int>();
            return Raw{json{{"detail", {{"current_rev", rev - back}}}}.dump(), "application/json", 409};
          },
          true);
    }
    auto s = run();
    server.answer_instead("PUT", nullptr);
    server.before_put(nullptr);
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_THAT(s.conflicts, IsEmpty());
    EXPECT_THAT(s.skipped, IsEmpty());
    for (const auto& [p, text] : files_of(folder)) EXPECT_EQ(p.find(".conflict-v"), std::string::npos) << p;
    EXPECT_EQ(get(folder / path), edit);
    EXPECT_EQ(run(), Summary{});
  }

  const std::string path = "개발 지침/later.md";
  auto id = server.add_instruction(kNs, "", "later.md", "base");
  run();
  put(folder / path, "mine\n");
  server.change(kNs, id, {{"body", "theirs"}});
  ASSERT_EQ(run().conflicts.size(), 1u);
  server.change(kNs, id, {{"body", "mine"}});
  auto s = run();
  EXPECT_THAT(s.errors, IsEmpty());
  EXPECT_THAT(s.conflicts, IsEmpty());
  for (const auto& [p, text] : files_of(folder)) EXPECT_EQ(p.find(".conflict-v"), std::string::npos) << p;
  EXPECT_EQ(run(), Summary{});
}

// The places a report names for a file's text set aside: path to place, for every
// line that names one.
std::multimap<std::string, std::string> set_aside_places(const Summary& s) {
  std::multimap<std::string, std::string> out;
  for (const auto& line : s.skipped)
    if (auto place = named_place(line.why); !place.empty()) out.emplace(line.path, place);
  return out;
}

// Text the person wrote into a conflict copy is not lost with the copy: when the
// server moves on and a newer copy takes its place, or when the conflict is settled by
// keeping the local version, a copy that changed since the sync wrote it goes where
// removed files go and the report names it; one that did not is dropped.
TEST_F(SyncRunTest, AnEditedConflictCopyIsNeverDropped) {
  enum class Then { kServerMovesOn, kKeepMine };
  struct Case {
    Then then;
    bool edited;
  };
  const std::vector<Case> cases = {
      {Then::kServerMovesOn, true}, {Then::kServerMovesOn, false}, {Then::kKeepMine, true}, {Then::kKeepMine, false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i), path = "개발 지침/c" + n + ".md";
    const std::string copy = "개발 지침/c" + n + ".conflict-v2.md";
    auto id = server.add_instruction(kNs, "", "c" + n + ".md", "base");
    run();
    put(folder / path, "mine\n");
    server.change(kNs, id, {{"body", "theirs"}});
    ASSERT_THAT(run().conflicts, Contains(ConflictLine{path, copy, 2, "both_changed"}));
    if (c.edited) put(folder / copy, "theirs, merged by hand with mine\n");
    if (c.then == Then::kServerMovesOn) {
      server.change(kNs, id, {{"body", "theirs 2"}});
    } else {
      ASSERT_TRUE(resolve(*api, folder, kNs, path, true));
    }
    auto s = run();
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_FALSE(fs::exists(folder / copy));
    auto places = set_aside_places(s);
    if (!c.edited) {
      EXPECT_THAT(places, IsEmpty());
      continue;
    }
    ASSERT_EQ(places.count(copy), 1u);
    EXPECT_EQ(get(folder / places.find(copy)->second), "theirs, merged by hand with mine\n");
  }
}

// Taking the server's version sets the local text aside, and the run that follows the
// choice names where it went: a file both sides changed, and a file whose item the
// server deleted while it was edited here.
TEST_F(SyncRunTest, TakingTheServersVersionNamesTheTextSetAside) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted);
    const std::string n = deleted ? "d" : "c", path = "개발 지침/t" + n + ".md", mine = "mine " + n + "\n";
    auto id = server.add_instruction(kNs, "", "t" + n + ".md", "base");
    run();
    put(folder / path, mine);
    if (deleted) {
      server.remove(kNs, id);
    } else {
      server.change(kNs, id, {{"body", "theirs"}});
    }
    ASSERT_EQ(run().conflicts.size(), 1u);
    ASSERT_TRUE(resolve(*api, folder, kNs, path, false));
    auto s = run();
    auto places = set_aside_places(s);
    ASSERT_EQ(places.count(path), 1u) << ::testing::PrintToString(s);
    EXPECT_EQ(get(folder / places.find(path)->second), mine);
    EXPECT_EQ(run(), Summary{});
  }
}

// A run that ends right after it set a text aside (killed, or the computer turned off)
// does not take the only line naming it along: the next run names it, once.
TEST_F(SyncRunTest, ARunKilledRightAfterASetAsideLeavesItsLine) {
  if (const char* asked = std::getenv("QUOR_TEST_SET_ASIDE_RUN")) {
    // The started process: one run against the parent's server and folder, ended on the
    // spot once it has set the file aside.
    const std::string_view place(asked);
    const auto cut = place.find('\n');
    ASSERT_NE(cut, std::string_view::npos);
    testing::SaveAt kill(detail::Instant::kSetAside, [](std::string_view) { ::_exit(kSetAsideRunEnded); });
    if (auto made = client::Api::make(std::string(place.substr(0, cut)), std::nullopt, std::chrono::seconds(20)))
      (void)sync(*made, fs::path(place.substr(cut + 1)), kNs, false);
    ::_exit(1);
  }
  // A file too large for the scan stands where the server has a new item: the pull
  // sets it aside.
  const std::string path = "개발 지침/big.md", big(kMaxFileBytes + 1, 'm');
  put(folder / path, big);
  server.add_instruction(kNs, "", "big.md", "server text");
  // The run that ends is a process of its own, started afresh from this program: a fork
  // of this one, whose test server runs threads, could stop on a lock a thread held.
  const std::string place = "QUOR_TEST_SET_ASIDE_RUN=" + server.url() + "\n" + folder.string();
  std::vector<std::string> words = {"/proc/self/exe",
                                    "--gtest_filter=SyncRunTest.ARunKilledRightAfterASetAsideLeavesItsLine"};
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {place};
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("QUOR_TEST_SET_ASIDE_RUN=")) env.emplace_back(*e);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kSetAsideRunEnded) << "the run never set the file aside";
  EXPECT_EQ(removed(), std::set<std::string>{big});

  auto s = run();
  auto places = set_aside_places(s);
  ASSERT_EQ(places.count(path), 1u) << ::testing::PrintToString(s);
  EXPECT_EQ(get(folder / places.find(path)->second), big);
  EXPECT_EQ(get(folder / path), "server text\n");
  EXPECT_EQ(run(), Summary{});
}

// The file of lines a run ended early leaves damaged in any way: the run says it cannot be
// read and names every text in the removal folder, as it cannot tell which of them an
// earlier report named. While it cannot be written (a folder in its place), no text is
// set aside at all.
TEST_F(SyncRunTest, ADamagedFileOfLinesHidesNoTextSetAside) {
  enum class Damage { kCut, kEmpty, kGarbled, kObject, kNoAt, kClosed, kFolder, kLink };
  const std::vector<std::pair<const char*, Damage>> cases = {
      {"cut short", Damage::kCut},   {"empty", Damage::kEmpty},        {"garbled", Damage::kGarbled},
      {"an object", Damage::kObject}, {"lines without at", Damage::kNoAt}, {"mode 000", Damage::kClosed},
      {"a folder", Damage::kFolder}, {"a link", Damage::kLink}};
  const std::string big(kMaxFileBytes + 1, 'm');
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto [name, damage] = cases[i];
    SCOPED_TRACE(name);
    const std::int64_t ns = 200 + static_cast<std::int64_t>(i);
    folder = base / ("case" + std::to_string(i));
    const std::string path = "개발 지침/big.md";
    end_after_set_aside(ns, path, big);
    const auto lines = folder / ".quor/set-aside.json";
    const std::string text = get(lines);
    auto doc = json::parse(text);
    ASSERT_EQ(doc.size(), 1u);
    testing::ModesBindRoot bound;
    ASSERT_TRUE(bound.holds());
    switch (damage) {
      case Damage::kCut: put(lines, text.substr(0, text.size() / 2)); break;
      case Damage::kEmpty: put(lines, ""); break;
      case Damage::kGarbled: put(lines, "\x01\x02 not a list {"); break;
      case Damage::kObject: put(lines, doc[0].dump()); break;
      case Damage::kNoAt: doc[0].erase("at"); put(lines, doc.dump()); break;
      case Damage::kClosed: fs::permissions(lines, fs::perms::none); break;
      case Damage::kFolder: fs::remove(lines); fs::create_directory(lines); break;
      case Damage::kLink:
        put(base / ("lines" + std::to_string(i)), text);
        fs::remove(lines);
        fs::create_symlink(base / ("lines" + std::to_string(i)), lines);
        break;
    }
    const auto sync_once = [&] { return run(false, ns); };
    auto s = sync_once();
    EXPECT_THAT(s.errors, Contains(HasSubstr(".quor/set-aside.json")));
    auto places = set_aside_places(s);
    ASSERT_EQ(places.count(path), 1u) << ::testing::PrintToString(s);
    EXPECT_EQ(get(folder / places.find(path)->second), big);
    EXPECT_EQ(get(folder / path), "server text\n");
    if (damage == Damage::kFolder) continue;
    EXPECT_EQ(sync_once(), Summary{});
  }

  // A folder in the file's place before the run: the text the pull would set aside
  // stays where it is, and the error names it.
  folder = base / "folder-first";
  const std::string path = "개발 지침/big2.md";
  put(folder / path, big);
  fs::create_directories(folder / ".quor/set-aside.json");
  server.add_instruction(kNs, "", "big2.md", "server text");
  auto s = run();
  EXPECT_THAT(s.errors, Contains(HasSubstr(path)));
  EXPECT_THAT(s.pulled, IsEmpty());
  EXPECT_EQ(get(folder / path), big);
  EXPECT_THAT(removed(), IsEmpty());
  fs::remove(folder / ".quor/set-aside.json");
  s = run();
  auto places = set_aside_places(s);
  ASSERT_EQ(places.count(path), 1u) << ::testing::PrintToString(s);
  EXPECT_EQ(get(folder / places.find(path)->second), big);
  EXPECT_EQ(get(folder / path), "server text\n");
}

// A pull keeps the mode of the file it replaces.
TEST_F(SyncRunTest, APullKeepsTheFilesMode) {
  for (auto mode : {0755, 0700, 0640, 0600}) {
    SCOPED_TRACE(mode);
    const std::string name = "m" + std::to_string(mode), path = "프로젝트 지식/" + name + "/run.sh";
    auto id = server.add_skill(kNs, "", name, "d", "body", json{{{"path", "run.sh"}, {"text", "echo 1\n"}}});
    run();
    fs::permissions(folder / path, static_cast<fs::perms>(mode));
    server.change(kNs, id, {{"files", json{{{"path", "run.sh"}, {"text", "echo 2\n"}}}}});
    EXPECT_THAT(run().pulled, ElementsAre(path));
    EXPECT_EQ(get(folder / path), "echo 2\n");
    EXPECT_EQ(fs::status(folder / path).permissions(), static_cast<fs::perms>(mode));
  }
}

// ---- One folder, one writer ----

TEST_F(SyncRunTest, ResolveWaitsForARunOfTheSameFolder) {
  auto a = server.add_instruction(kNs, "", "a.md", "base");
  run();
  put(folder / kA, "mine\n");
  server.change(kNs, a, {{"body", "theirs"}});
  run();

  // A run holds its listing at the server while a resolution of the same folder, named
  // through a link, starts.
  std::promise<void> listing, go;
  auto go_future = go.get_future().share();
  server.before_list([&] {
    server.before_list({});
    listing.set_value();
    go_future.wait();
  });
  auto running = std::async(std::launch::async, [&] { return sync(*api, folder, kNs, false); });
  listing.get_future().wait();
  fs::create_symlink(folder, base / "link");
  auto resolving = std::async(std::launch::async, [&] { return resolve(*api, base / "link", kNs, kA, true); });
  EXPECT_EQ(resolving.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  go.set_value();
  ASSERT_TRUE(running.get());
  ASSERT_TRUE(resolving.get());
  // The resolution came after the run and its result stands.
  auto state = load_state(folder);
  EXPECT_TRUE(state.conflicts.empty());
  EXPECT_EQ(body_of(a), "mine\n");
  EXPECT_EQ(run(), Summary{});
}

// ---- Links swapped in while a run goes on ----

// A folder and a link to a folder outside are swapped back and forth while runs go on.
// The scan and every read and write go through descriptors opened one folder at a time
// without following a link, so no text from outside ever reaches the server and
// nothing is written outside, whichever name stands for which at any moment.
TEST_F(SyncRunTest, ALinkSwappedInNeverLeadsOutside) {
  put(folder / "개발 지침/sub/a.md", "inside\n");
  put(base / "outside/a.md", "OUTSIDE\n");
  fs::create_directory_symlink(base / "outside", folder / "개발 지침/sub-lnk");
  server.add_instruction(kNs, "sub", "b.md", "server b");
  server.add_instruction(kNs, "sub-lnk", "c.md", "server c");
  const auto sub = folder / "개발 지침/sub", lnk = folder / "개발 지침/sub-lnk";
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 150; ++i) {
    auto s = sync(*api, folder, kNs, false);
    // Deletions asked about are confirmed, so that removals run into the swap as well.
    if (s && !s->deletes.empty()) (void)decide_delete(folder, s->deletes, true);
  }
  stop = true;
  swapper.join();
  for (const auto& revision : server.history()) EXPECT_EQ(revision.find("OUTSIDE"), std::string::npos) << revision;
  std::vector<fs::path> outside;
  for (const auto& e : fs::recursive_directory_iterator(base / "outside")) outside.push_back(e.path());
  EXPECT_EQ(outside, std::vector<fs::path>{base / "outside/a.md"});
  EXPECT_EQ(get(base / "outside/a.md"), "OUTSIDE\n");
}

}  // namespace
}  // namespace quor_runner::filesync
