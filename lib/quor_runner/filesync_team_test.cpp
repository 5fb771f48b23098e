// Two folders of one project on the loopback knowledge server, the second a
// colleague's on another computer: what either side writes reaches the other or stays
// where the person can find it, and every question a run asks is settled by its answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>

#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_test_access.hpp"
#include "quor_runner/filesync_test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::filesync {

void PrintTo(const Summary& s, std::ostream* out);

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using quor_sys::testing::get;
using quor_sys::testing::put;

constexpr std::int64_t kNs = 7;
const std::string kA = "개발 지침/a.md";
const std::string kMain = "프로젝트 지식/s/SKILL.md";
const std::string kX = "프로젝트 지식/s/x.py";

// One project on its own server, synced into my folder and into a colleague's.
struct Team {
  testing::KnowledgeServer server;
  quor_sys::testing::TempDir dir;
  fs::path mine = dir.path / "mine", theirs = dir.path / "theirs";
  std::unique_ptr<client::Api> api;

  Team() {
    fs::create_directories(mine);
    fs::create_directories(theirs);
    auto made = client::Api::make(server.url(), std::nullopt, std::chrono::seconds(20));
    EXPECT_TRUE(made) << made.error().text();
    if (made) api = std::make_unique<client::Api>(*made);
  }

  Summary run(const fs::path& folder) {
    auto s = sync(*api, folder, kNs, false);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Summary{};
  }
  // Each folder runs once, mine first.
  void both() {
    run(mine);
    run(theirs);
  }
  json item(std::int64_t id) { return server.item(kNs, id).value(); }
  std::int64_t rev(std::int64_t id) { return item(id)["rev"].get<std::int64_t>(); }

  // Every text in the folder's removal folder.
  std::vector<std::string> removed(const fs::path& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder / ".quor/.removed", ec))
      if (e.is_regular_file()) out.push_back(get(e.path()));
    return out;
  }
};

std::string rendered(const std::string& name, const std::string& description, const std::string& body) {
  return "---\nname: \"" + name + "\"\ndescription: \"" + description + "\"\n---\n\n" + body + "\n";
}

// An edit saved while the server holds the upload of the file's earlier text is not
// written over by the server's copy of what went up: the file keeps it, the next run
// sends it, and the colleague gets it.
TEST(TeamSyncTest, AnEditSavedWhileItsFileIsSentIsKept) {
  enum class Step { kRun, kResolve };
  struct Case {
    const char* name;
    std::string path;
    std::string sent, later;  // the texts saved before the run and while it sends
    std::string arrived;      // the later text as the colleague's folder gets it
    Step step;
  };
  const std::string main_sent = "---\nname: s\ndescription: d\n---\n\nsent body\n";
  const std::string main_later = "---\nname: s\ndescription: d\n---\n\nlater body\n";
  const std::vector<Case> cases = {
      {"push of an instruction", kA, "sent\n", "later\n", "later\n", Step::kRun},
      {"push of a further file", kX, "x sent\n", "x later\n", "x later\n", Step::kRun},
      {"push of a main file", kMain, main_sent, main_later, rendered("s", "d", "later body"), Step::kRun},
      {"creation", "개발 지침/new.md", "sent\n", "later\n", "later\n", Step::kRun},
      {"keeping mine", kA, "mine\n", "later\n", "later\n", Step::kResolve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team t;
    auto a = t.server.add_instruction(kNs, "", "a.md", "alpha");
    t.server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
    t.both();
    put(t.mine / c.path, c.sent);
    if (c.step == Step::kResolve) {
      t.server.change(kNs, a, {{"body", "theirs"}});
      ASSERT_THAT(t.run(t.mine).conflicts, ElementsAre(ConflictLine{kA, "개발 지침/a.conflict-v2.md", 2, "both_changed"}));
    }
    std::atomic<int> held = 0;
    t.server.while_writing([&](const std::string&, std::int64_t) {
      if (held++ == 0) put(t.mine / c.path, c.later);
    });
    if (c.step == Step::kResolve) {
      ASSERT_TRUE(resolve(*t.api, t.mine, kNs, c.path, true));
      EXPECT_EQ(t.item(a)["body"], "mine\n");
    } else {
      auto s = t.run(t.mine);
      EXPECT_THAT(s.errors, IsEmpty());
      EXPECT_EQ(s.pushed.size() + s.created.size(), 1u);
    }
    ASSERT_EQ(held, 1);
    t.server.while_writing({});
    EXPECT_EQ(get(t.mine / c.path), c.later);

    auto s = t.run(t.mine);
    EXPECT_THAT(s.pushed, ElementsAre(c.path));
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_EQ(t.run(t.mine), Summary{});
    t.run(t.theirs);
    EXPECT_EQ(get(t.theirs / c.path), c.arrived);
    EXPECT_EQ(t.run(t.mine), Summary{});
  }
}

// The answer to the upload of a skill's main file lost after the server took it (the
// run killed, the connection dropped), so that the folder did not take the server's
// form of it: the server's copy is the rendering of what the folder holds, and the next
// run settles without a conflict; the colleague gets the text. Lines of the front
// matter the server does not keep are set aside and named, as after any upload.
TEST(TeamSyncTest, AMainFileWhoseUploadAnswerWasLostSettlesWithoutAConflict) {
  using Fault = testing::KnowledgeServer::Fault;
  struct Case {
    const char* name;
    bool created;  // else pushed over the skill the server has
    std::string text;
    std::string expected;  // the server's form of it
  };
  const std::vector<Case> cases = {
      {"push", false, "---\nname: s\ndescription: d2\n---\nmine\n\n", rendered("s", "d2", "mine")},
      {"push with a line the server drops", false, "---\nname: s\ndescription: d2\nlicense: MIT\n---\nmine\n",
       rendered("s", "d2", "mine")},
      {"creation", true, "no front matter, mine\n", rendered("s", "s 작업에 쓰는 지식", "no front matter, mine")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team t;
    if (!c.created) t.server.add_skill(kNs, "", "s", "d", "body");
    t.both();
    put(t.mine / kMain, c.text);
    t.server.fail_next(c.created ? "POST" : "PUT", Fault::kAnswerLost);
    auto s = t.run(t.mine);
    ASSERT_THAT(s.errors, ElementsAre(HasSubstr(kMain)));
    ASSERT_EQ(t.server.items(kNs).size(), 1u);
    EXPECT_EQ(t.server.items(kNs).begin()->second["body"], quor_remote::filesync::parse_skill(c.text).body);

    s = t.run(t.mine);
    EXPECT_THAT(s.conflicts, IsEmpty());
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_EQ(get(t.mine / kMain), c.expected);
    if (c.text.find("license") != std::string::npos) {
      ASSERT_EQ(s.skipped.size(), 1u);
      EXPECT_THAT(s.skipped[0].why, AllOf(HasSubstr("license: MIT"), HasSubstr(".quor/.removed/")));
      EXPECT_THAT(t.removed(t.mine), ElementsAre(c.text));
    } else {
      EXPECT_THAT(s.skipped, IsEmpty());
    }
    EXPECT_EQ(t.run(t.mine), Summary{});
    t.run(t.theirs);
    EXPECT_EQ(get(t.theirs / kMain), c.expected);
    EXPECT_EQ(t.run(t.mine), Summary{});
  }
}

// A file deleted here while the colleague moves or renames its item: the question is
// asked at the item's new place, and either answer settles it there.
TEST(TeamSyncTest, ADeletionQuestionIsSettledWhereverTheItemWent) {
  struct Case {
    const char* name;
    std::string deleted, asked;  // my deleted file, and where its item went
    std::function<void(Team&, std::int64_t inst, std::int64_t skill)> move;
  };
  const auto move_here = [](const std::string& to) {
    return [to](Team& t, std::int64_t, std::int64_t) {
      fs::create_directories((t.theirs / to).parent_path());
      fs::rename(t.theirs / kA, t.theirs / to);
      ASSERT_THAT(t.run(t.theirs).moved, ElementsAre(kA + " → " + to));
    };
  };
  const std::vector<Case> cases = {
      {"instruction renamed", kA, "개발 지침/b.md", move_here("개발 지침/b.md")},
      {"instruction moved", kA, "개발 지침/sub/a.md", move_here("개발 지침/sub/a.md")},
      {"skill renamed", kX, "프로젝트 지식/t/x.py",
       [](Team& t, std::int64_t, std::int64_t skill) { t.server.change(kNs, skill, {{"name", "t"}}); }},
      {"skill moved", kX, "프로젝트 지식/g/s/x.py",
       [](Team& t, std::int64_t, std::int64_t skill) { t.server.change(kNs, skill, {{"folder", "g"}}); }},
  };
  for (const auto& c : cases) {
    for (bool yes : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (yes ? ", yes" : ", no"));
      Team t;
      auto a = t.server.add_instruction(kNs, "", "a.md", "alpha");
      auto sk = t.server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
      t.both();
      const auto text = get(t.mine / c.deleted);
      fs::remove(t.mine / c.deleted);
      c.move(t, a, sk);

      auto s = t.run(t.mine);
      EXPECT_THAT(s.deletes, ElementsAre(c.asked));
      ASSERT_TRUE(decide_delete(t.mine, s.deletes, yes));
      s = t.run(t.mine);
      EXPECT_THAT(s.deletes, IsEmpty());
      EXPECT_THAT(s.errors, IsEmpty());
      if (yes) {
        EXPECT_THAT(s.deleted, ElementsAre(c.asked));
      } else {
        EXPECT_THAT(s.pulled, ElementsAre(c.asked));
        EXPECT_EQ(get(t.mine / c.asked), text);
      }
      EXPECT_EQ(t.run(t.mine), Summary{});
      t.run(t.theirs);
      EXPECT_EQ(fs::exists(t.theirs / c.asked), !yes);
      EXPECT_EQ(t.run(t.theirs), Summary{});
      EXPECT_EQ(t.run(t.mine), Summary{});
    }
  }
}

// Lines of a skill's front matter that the server does not keep are not lost when the
// folder takes the server's copy: the text as it was goes into the removal folder, and
// the run says which lines and where.
TEST(TeamSyncTest, FrontMatterLinesTheServerDoesNotKeepAreKept) {
  const std::string text =
      "---\nname: s\ndescription: d\nlicense: MIT\nallowed-tools: Bash, Read\n---\n\nmy body\n";
  for (bool created : {true, false}) {
    SCOPED_TRACE(created ? "creation" : "push");
    Team t;
    if (!created) t.server.add_skill(kNs, "", "s", "d", "body");
    t.both();
    put(t.mine / kMain, text);
    auto s = t.run(t.mine);
    EXPECT_THAT(created ? s.created : s.pushed, ElementsAre(kMain));
    EXPECT_THAT(s.errors, IsEmpty());
    ASSERT_EQ(s.skipped.size(), 1u);
    EXPECT_EQ(s.skipped[0].path, kMain);
    EXPECT_THAT(s.skipped[0].why,
                AllOf(HasSubstr("license: MIT"), HasSubstr("allowed-tools: Bash, Read"), HasSubstr(".quor/.removed/")));
    EXPECT_THAT(t.removed(t.mine), Contains(text));
    EXPECT_EQ(get(t.mine / kMain), rendered("s", "d", "my body"));
    EXPECT_EQ(t.run(t.mine), Summary{});
    t.run(t.theirs);
    EXPECT_EQ(get(t.theirs / kMain), rendered("s", "d", "my body"));
    EXPECT_EQ(t.run(t.mine), Summary{});
  }
}

// Keeping mine in a conflict of a skill's main file whose front matter has lines the
// server does not keep: a resolution has no report that could name a file set aside, so
// the file stays as written, agreed as it is, and nothing goes up again; the colleague
// gets the server's form.
TEST(TeamSyncTest, KeepingAMainFileWithLinesTheServerDropsLeavesItAsWritten) {
  Team t;
  t.server.add_skill(kNs, "", "s", "d", "body");
  t.both();
  const std::string mine = "---\nname: s\ndescription: d\nlicense: MIT\n---\n\nmine\n";
  put(t.mine / kMain, mine);
  put(t.theirs / kMain, rendered("s", "d", "theirs"));
  ASSERT_THAT(t.run(t.theirs).pushed, ElementsAre(kMain));
  ASSERT_EQ(t.run(t.mine).conflicts.size(), 1u);
  ASSERT_TRUE(resolve(*t.api, t.mine, kNs, kMain, true));
  EXPECT_EQ(get(t.mine / kMain), mine);
  EXPECT_THAT(t.removed(t.mine), IsEmpty());
  EXPECT_EQ(t.run(t.mine), Summary{});
  EXPECT_THAT(t.run(t.theirs).pulled, ElementsAre(kMain));
  EXPECT_EQ(get(t.theirs / kMain), rendered("s", "d", "mine"));
  EXPECT_EQ(t.run(t.mine), Summary{});
}

// A main file in another form than the server's, in a skill folder this user cannot
// write: it goes up once; the server's copy cannot be written, so the folder's own text
// stays agreed and is not sent again. Once the folder can be written, a colleague's
// change comes in, and the lines the server does not keep go where removed files go.
TEST(TeamSyncTest, AMainFileThatCannotBeRewrittenGoesUpOnce) {
  Team t;
  auto sk = t.server.add_skill(kNs, "", "s", "d", "body");
  t.both();
  testing::ModesBindRoot guard;
  ASSERT_TRUE(guard.holds());
  const std::string mine = "---\nname: s\ndescription: d\nlicense: MIT\n---\n\nmine\n";
  put(t.mine / kMain, mine);
  fs::permissions(t.mine / "프로젝트 지식/s", static_cast<fs::perms>(0555));
  auto s = t.run(t.mine);
  EXPECT_THAT(s.pushed, ElementsAre(kMain));
  EXPECT_THAT(s.errors, ElementsAre(HasSubstr(kMain)));
  EXPECT_EQ(t.rev(sk), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(t.run(t.mine), Summary{}) << i;
    EXPECT_EQ(t.run(t.theirs).pulled, i == 0 ? std::vector<std::string>{kMain} : std::vector<std::string>{}) << i;
  }
  EXPECT_EQ(t.rev(sk), 2);
  EXPECT_EQ(get(t.mine / kMain), mine);
  EXPECT_EQ(get(t.theirs / kMain), rendered("s", "d", "mine"));
  EXPECT_THAT(t.removed(t.mine), IsEmpty());

  fs::permissions(t.mine / "프로젝트 지식/s", fs::perms::owner_all);
  put(t.theirs / kMain, rendered("s", "d", "theirs"));
  ASSERT_THAT(t.run(t.theirs).pushed, ElementsAre(kMain));
  EXPECT_THAT(t.run(t.mine).pulled, ElementsAre(kMain));
  EXPECT_EQ(get(t.mine / kMain), rendered("s", "d", "theirs"));
  EXPECT_THAT(t.removed(t.mine), ElementsAre(mine));
}

// The colleague deletes a skill while I edit one of its files (or hold it in conflict
// with the colleague's edit), and I keep mine: the skill is made again from my folder,
// with my file, and the colleague gets it back. A file I add to the skill meanwhile
// waits for that choice and goes up with it. Without its main file the choice is
// refused with what to do.
TEST(TeamSyncTest, KeepingAFileOfADeletedSkillMakesTheSkillAgain) {
  struct Case {
    const char* name;
    bool main_kept;
    bool in_conflict;  // both of us changed the file before the skill was deleted
    bool added;        // and I add a file to the skill
  };
  const std::vector<Case> cases = {{"edited", true, false, false},
                                   {"edited, a file added", true, false, true},
                                   {"main file deleted here", false, false, false},
                                   {"in conflict", true, true, false}};
  const std::string added = "프로젝트 지식/s/new.py";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team t;
    t.server.add_skill(kNs, "", "s", "d", "body",
                       json{{{"path", "x.py"}, {"text", "x\n"}}, {{"path", "y.py"}, {"text", "y\n"}}});
    t.both();
    put(t.mine / kX, "mine\n");
    ConflictLine open{kX, "", 0, "server_deleted"};
    if (c.in_conflict) {
      put(t.theirs / kX, "theirs\n");
      ASSERT_THAT(t.run(t.theirs).pushed, ElementsAre(kX));
      open = ConflictLine{kX, "프로젝트 지식/s/x.conflict-v2.py", 2, "both_changed"};
      ASSERT_THAT(t.run(t.mine).conflicts, ElementsAre(open));
    }
    fs::remove_all(t.theirs / "프로젝트 지식/s");
    auto asked = t.run(t.theirs).deletes;
    ASSERT_TRUE(decide_delete(t.theirs, asked, true));
    ASSERT_THAT(t.run(t.theirs).deleted, Contains(kMain));
    ASSERT_TRUE(t.server.items(kNs).empty());

    if (!c.main_kept) fs::remove(t.mine / kMain);
    if (c.added) put(t.mine / added, "new\n");
    auto s = t.run(t.mine);
    EXPECT_THAT(s.conflicts, ElementsAre(open));
    EXPECT_THAT(s.removed, ElementsAre("프로젝트 지식/s/y.py"));
    EXPECT_THAT(s.errors, IsEmpty());
    if (c.added) {
      EXPECT_THAT(s.skipped, ElementsAre(SkipLine{added, "스킬이 서버에서 지워져 올리지 않았습니다. " + kX +
                                                             " 의 충돌에서 내 것을 고르면 스킬을 다시 만든 뒤 올립니다"}));
      EXPECT_EQ(t.run(t.mine), (Summary{.conflicts = {open}, .skipped = s.skipped}));
    }
    EXPECT_EQ(fs::exists(t.mine / kMain), c.main_kept);
    if (!c.main_kept) {
      auto refused = resolve(*t.api, t.mine, kNs, kX, true);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                kMain + " 이 없어 스킬을 다시 만들 수 없습니다. " + kMain + " 을 만든 뒤 다시 고르십시오");
      EXPECT_EQ(t.run(t.mine).conflicts.size(), 1u);
      put(t.mine / kMain, "---\nname: s\ndescription: d\n---\n\nbody\n");
    }
    ASSERT_TRUE(resolve(*t.api, t.mine, kNs, kX, true));
    const auto made = c.added ? std::vector<std::string>{kMain, added, kX} : std::vector<std::string>{kMain, kX};
    s = t.run(t.mine);
    EXPECT_EQ(s.created, made);
    EXPECT_THAT(s.skipped, IsEmpty());
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_THAT(s.conflicts, IsEmpty());
    EXPECT_EQ(t.run(t.mine), Summary{});
    EXPECT_EQ(t.run(t.theirs).pulled, made);
    EXPECT_EQ(get(t.theirs / kX), "mine\n");
    EXPECT_EQ(t.run(t.mine), Summary{});
  }
}

// A skill folder renamed here, its main file still naming the skill it was: the
// folder's new name becomes a skill of its own at once, and the question about the old
// folder's files settles with the answer: "yes" deletes the old skill, "no" brings its
// folder back. Either way the run after the one that carries the answer out changes
// nothing, here or at the colleague's.
TEST(TeamSyncTest, ASkillFolderRenamedHereSettlesWithTheAnswer) {
  const std::string main_t = "프로젝트 지식/t/SKILL.md", x_t = "프로젝트 지식/t/x.py";
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    Team t;
    t.server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
    t.both();
    fs::rename(t.mine / "프로젝트 지식/s", t.mine / "프로젝트 지식/t");
    auto s = t.run(t.mine);
    EXPECT_THAT(s.created, ElementsAre(main_t, x_t));
    EXPECT_THAT(s.deletes, ElementsAre(kMain, kX));
    EXPECT_THAT(s.errors, IsEmpty());
    EXPECT_EQ(get(t.mine / main_t), rendered("t", "d", "body"));
    ASSERT_TRUE(decide_delete(t.mine, s.deletes, yes));

    s = t.run(t.mine);
    EXPECT_THAT(yes ? s.deleted : s.pulled, ElementsAre(kMain, kX));
    EXPECT_THAT(s.deletes, IsEmpty());
    EXPECT_THAT(s.errors, IsEmpty());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(t.run(t.mine), Summary{}) << i;
      for (const auto& f : t.removed(t.mine)) ADD_FAILURE() << "set aside: " << f;
      t.run(t.theirs);
    }
    EXPECT_EQ(t.run(t.theirs), Summary{});
    for (const auto& folder : {t.mine, t.theirs}) {
      EXPECT_EQ(get(folder / x_t), "x\n");
      EXPECT_EQ(get(folder / main_t), rendered("t", "d", "body"));
      EXPECT_EQ(fs::exists(folder / kMain), !yes);
    }
    EXPECT_EQ(t.server.items(kNs).size(), yes ? 1u : 2u);
  }
}

// A deletion I confirmed is carried out only while the server still holds what I
// confirmed. A colleague's later change to the file comes back into my folder; one to
// another file of a skill whose main file I deleted (which deletes the whole skill)
// comes back too and makes the deletion a question again. The change made before my
// run, or after my run read the list and before it deleted.
TEST(TeamSyncTest, AConfirmedDeletionYieldsToAColleaguesLaterChange) {
  struct Case {
    const char* name;
    std::string deleted, changed;  // my deleted file, and the colleague's changed one
  };
  const std::vector<Case> cases = {
      {"instruction", kA, kA}, {"main file", kMain, kX}, {"further file", kX, kX}};
  for (const auto& c : cases) {
    for (bool meanwhile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (meanwhile ? ", after the listing" : ", before the run"));
      Team t;
      auto a = t.server.add_instruction(kNs, "", "a.md", "alpha");
      auto sk = t.server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
      t.both();
      fs::remove(t.mine / c.deleted);
      ASSERT_THAT(t.run(t.mine).deletes, ElementsAre(c.deleted));
      ASSERT_TRUE(decide_delete(t.mine, {c.deleted}, true));
      const std::string theirs = "the colleague's later text\n";
      const auto change = [&] {
        if (c.changed == kA) {
          t.server.change(kNs, a, {{"body", theirs}});
        } else {
          t.server.change(kNs, sk, {{"files", json{{{"path", "x.py"}, {"text", theirs}}}}});
        }
      };
      if (meanwhile) {
        t.server.after_list([&] {
          t.server.after_list({});
          change();
        });
      } else {
        change();
      }
      std::vector<std::string> asked;
      for (int i = 0; i < 2; ++i) {
        auto s = t.run(t.mine);
        EXPECT_THAT(s.deleted, IsEmpty()) << i;
        EXPECT_THAT(s.errors, IsEmpty()) << i;
        asked.insert(asked.end(), s.deletes.begin(), s.deletes.end());
      }
      EXPECT_EQ(get(t.mine / c.changed), theirs);
      EXPECT_EQ(t.server.items(kNs).size(), 2u);
      if (c.deleted != kMain) {
        EXPECT_THAT(asked, IsEmpty());
        EXPECT_EQ(t.run(t.mine), Summary{});
        continue;
      }
      // Asked again, and answered again: now the whole skill goes.
      ASSERT_THAT(asked, Contains(kMain));
      ASSERT_TRUE(decide_delete(t.mine, {kMain}, true));
      auto s = t.run(t.mine);
      EXPECT_THAT(s.deleted, ElementsAre(kMain));
      EXPECT_EQ(t.server.items(kNs).size(), 1u);
      EXPECT_EQ(t.run(t.mine), Summary{});
    }
  }
}

// A file added here to a skill that the colleague renames meanwhile goes along with the
// skill and up into it.
TEST(TeamSyncTest, AFileAddedHereFollowsItsSkillMovedByTheColleague) {
  Team t;
  auto sk = t.server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
  t.both();
  put(t.mine / "프로젝트 지식/s/lib/new.py", "new\n");
  t.server.change(kNs, sk, {{"name", "t"}});
  auto s = t.run(t.mine);
  EXPECT_THAT(s.moved, ElementsAre("프로젝트 지식/s/SKILL.md → 프로젝트 지식/t/SKILL.md",
                                   "프로젝트 지식/s/x.py → 프로젝트 지식/t/x.py",
                                   "프로젝트 지식/s/lib/new.py → 프로젝트 지식/t/lib/new.py"));
  EXPECT_THAT(s.created, ElementsAre("프로젝트 지식/t/lib/new.py"));
  EXPECT_THAT(s.skipped, IsEmpty());
  EXPECT_FALSE(fs::exists(t.mine / "프로젝트 지식/s/lib/new.py"));
  EXPECT_EQ(t.run(t.mine), Summary{});
  t.run(t.theirs);
  EXPECT_EQ(get(t.theirs / "프로젝트 지식/t/lib/new.py"), "new\n");
}

// A skill folder renamed here while one of its files was in conflict: taking the
// server's version still works, and keeping mine says what to do.
TEST(TeamSyncTest, AConflictOfASkillFolderRenamedHereCanStillBeSettled) {
  Team t;
  t.server.add_skill(kNs, "", "s", "d", "body", json{{{"path", "x.py"}, {"text", "x\n"}}});
  t.both();
  put(t.theirs / kX, "theirs\n");
  ASSERT_THAT(t.run(t.theirs).pushed, ElementsAre(kX));
  put(t.mine / kX, "mine\n");
  ASSERT_EQ(t.run(t.mine).conflicts.size(), 1u);
  fs::rename(t.mine / "프로젝트 지식/s", t.mine / "프로젝트 지식/t");

  auto kept = resolve(*t.api, t.mine, kNs, kX, true);
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().message(), HasSubstr(kX));
  EXPECT_THAT(kept.error().text(), HasSubstr("서버 것을 고르십시오"));
  ASSERT_TRUE(resolve(*t.api, t.mine, kNs, kX, false));
  EXPECT_EQ(get(t.mine / kX), "theirs\n");
  EXPECT_TRUE(load_state(t.mine).conflicts.empty());
}

}  // namespace
}  // namespace quor_runner::filesync
