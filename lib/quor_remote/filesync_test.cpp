#include "quor_remote/filesync.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quor_remote::filesync {

// Readable steps in failure messages.
void PrintTo(const Action& a, std::ostream* out) {
  auto& os = *out;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (requires { s.from; }) {
          os << "move " << s.from << " -> " << s.to;
        } else {
          os << typeid(T).name() << " " << s.path;
          if constexpr (requires { s.why; }) os << " " << s.why;
          if constexpr (requires { s.rev; }) os << " rev " << s.rev;
        }
      },
      a.kind);
}

namespace {

using A = Action;
const std::string kA = "개발 지침/a.md";
const std::string kB = "개발 지침/b.md";
const std::string kRO(kReadOnlyNote);


Remote remote(std::string path, std::optional<std::string> sha, std::int32_t rev = 2, std::int64_t id = 1,
              std::string part = "") {
  return Remote{std::move(path), std::move(part), std::move(sha), id, rev};
}

// One row of the decision table: the three views of a single instruction and the
// step they give.
struct Row {
  const char* name;
  std::optional<Base> base;
  std::optional<Remote> server;
  std::optional<std::string> local;
  std::optional<Conflict> conflict;
  bool confirmed;  // the local deletion was confirmed
  bool readonly;
  std::vector<Action> want;
};

TEST(PlanTest, DecisionTable) {
  const Base base{1, "", 2, "h0"};
  const Conflict changed{1, "", 3, "개발 지침/a.conflict-v3.md", std::string(kBothChanged)};
  const Conflict fresh{1, "", 3, "개발 지침/a.conflict-v3.md", std::string(kBothNew)};
  const Conflict gone{1, "", 0, "", std::string(kServerDeleted)};
  const std::vector<Row> rows = {
      {"conflict, server not past it", base, remote(kA, "h9", 3), "h1", changed, false, false, {}},
      {"conflict, server gone", base, std::nullopt, "h1", changed, false, false, {}},
      {"server_deleted never replanned", base, remote(kA, "h9", 9), "h1", gone, false, false, {}},
      {"conflict, server moved on", base, remote(kA, "h9", 4), "h1", changed, false, false,
       {A{A::Conflict{kA, "", "both_changed", 1, 4}}}},
      {"both_new stays both_new", base, remote(kA, "h9", 4), "h1", fresh, false, false,
       {A{A::Conflict{kA, "", "both_new", 1, 4}}}},
      {"new on server", std::nullopt, remote(kA, "h1"), std::nullopt, std::nullopt, false, false,
       {A{A::Pull{kA, "", 1}}}},
      {"same text on both, no base", std::nullopt, remote(kA, "h1"), "h1", std::nullopt, false, false,
       {A{A::SetBase{kA, "", "h1", 1, 2}}}},
      {"both created, texts differ", std::nullopt, remote(kA, "h1"), "h2", std::nullopt, false, false,
       {A{A::Conflict{kA, "", "both_new", 1, 2}}}},
      {"no base and no hash counts as different", std::nullopt, remote(kA, std::nullopt), "h2", std::nullopt, false,
       false, {A{A::Conflict{kA, "", "both_new", 1, 2}}}},
      {"new local, read-only", std::nullopt, std::nullopt, "h1", std::nullopt, false, true, {A{A::Skip{kA, kRO}}}},
      {"new local", std::nullopt, std::nullopt, "h1", std::nullopt, false, false, {A{A::Create{kA}}}},
      {"gone on both sides", base, std::nullopt, std::nullopt, std::nullopt, false, false, {A{A::Forget{kA}}}},
      {"server deleted, local unchanged", base, std::nullopt, "h0", std::nullopt, false, false,
       {A{A::RemoveLocal{kA}}}},
      {"server deleted, local changed", base, std::nullopt, "h1", std::nullopt, false, false,
       {A{A::ServerDeleted{kA}}}},
      {"confirmed deletion, read-only", base, remote(kA, "h0"), std::nullopt, std::nullopt, true, true,
       {A{A::Pull{kA, "", 1}}}},
      {"confirmed deletion", base, remote(kA, "h0", 2), std::nullopt, std::nullopt, true, false,
       {A{A::DeleteOnServer{kA, "", 1, 2}}}},
      {"confirmed deletion, the file changed since", base, remote(kA, "h5", 3), std::nullopt, std::nullopt, true,
       false, {A{A::Pull{kA, "", 1}}}},
      {"confirmed deletion, the item moved on since", base, remote(kA, std::nullopt, 3), std::nullopt, std::nullopt,
       true, false, {A{A::AskDelete{kA}}}},
      {"confirmed deletion of a further file, another file changed", Base{1, "x.py", 2, "h0"},
       remote(kA, "h0", 3, 1, "x.py"), std::nullopt, std::nullopt, true, false,
       {A{A::DeleteOnServer{kA, "x.py", 1, 3}}}},
      {"confirmed deletion of a further file, the file changed since", Base{1, "x.py", 2, "h0"},
       remote(kA, "h5", 3, 1, "x.py"), std::nullopt, std::nullopt, true, false, {A{A::Pull{kA, "x.py", 1}}}},
      {"deleted locally, server changed", base, remote(kA, "h5", 3), std::nullopt, std::nullopt, false, false,
       {A{A::Pull{kA, "", 1}}}},
      {"deleted locally, read-only", base, remote(kA, "h0"), std::nullopt, std::nullopt, false, true,
       {A{A::Pull{kA, "", 1}}}},
      {"deleted locally, server unchanged", base, remote(kA, "h0"), std::nullopt, std::nullopt, false, false,
       {A{A::AskDelete{kA}}}},
      {"in step", base, remote(kA, "h0", 2), "h0", std::nullopt, false, false, {}},
      {"in step, not fetched", base, remote(kA, std::nullopt, 2), "h0", std::nullopt, false, false, {}},
      {"only the revision moved", base, remote(kA, "h0", 5), "h0", std::nullopt, false, false,
       {A{A::SetBase{kA, "", "h0", 1, 5}}}},
      {"both made the same change", base, remote(kA, "h1", 3), "h1", std::nullopt, false, false,
       {A{A::SetBase{kA, "", "h1", 1, 3}}}},
      {"server changed", base, remote(kA, "h1", 3), "h0", std::nullopt, false, false, {A{A::Pull{kA, "", 1}}}},
      {"both changed", base, remote(kA, "h1", 3), "h2", std::nullopt, false, false,
       {A{A::Conflict{kA, "", "both_changed", 1, 3}}}},
      {"local changed, read-only", base, remote(kA, "h0"), "h2", std::nullopt, false, true, {A{A::Skip{kA, kRO}}}},
      {"local changed", base, remote(kA, std::nullopt, 2), "h2", std::nullopt, false, false,
       {A{A::Push{kA, "", 1, 2}}}},
  };
  for (const auto& row : rows) {
    State state;
    if (row.base) state.files[kA] = *row.base;
    if (row.conflict) state.conflicts[kA] = *row.conflict;
    if (row.confirmed) state.deletes.insert(kA);
    std::map<std::string, std::string> locals;
    if (row.local) locals[kA] = *row.local;
    std::vector<Remote> remotes;
    if (row.server) remotes.push_back(*row.server);
    const State before = state;
    EXPECT_EQ(plan(state, locals, remotes, row.readonly), row.want) << row.name;
    EXPECT_EQ(state, before);
  }
}

TEST(PlanTest, EmptyAndFirstSync) {
  EXPECT_TRUE(plan({}, {}, {}, false).empty());
  std::vector<Remote> server = {remote(kA, "ha", 1, 1), remote(kB, "hb", 4, 2)};
  EXPECT_EQ(plan({}, {{kA, "ha"}, {kB, "hx"}}, server, false),
            (std::vector<Action>{A{A::SetBase{kA, "", "ha", 1, 1}}, A{A::Conflict{kB, "", "both_new", 2, 4}}}));
}

TEST(PlanTest, ConflictCopiesTakeNoPart) {
  EXPECT_TRUE(plan({}, {{"개발 지침/규칙.conflict-v3.md", "h"}}, {}, false).empty());
  EXPECT_EQ(plan({}, {{"개발 지침/규칙.conflict-vx.md", "h"}}, {}, false),
            std::vector<Action>{A{A::Create{"개발 지침/규칙.conflict-vx.md"}}});
}

TEST(PlanTest, LocalMoves) {
  State state;
  state.files[kA] = Base{1, "", 2, "h0"};
  std::vector<Remote> server = {remote(kA, std::nullopt, 2)};
  // Same text under a new name, server unchanged: the item follows on the server.
  EXPECT_EQ(plan(state, {{"개발 지침/sub/b.md", "h0"}}, server, false),
            (std::vector<Action>{A{A::MoveOnServer{kA, "개발 지침/sub/b.md", 1, 2}}}));
  // Another text: a new file and a deletion to ask about.
  EXPECT_EQ(plan(state, {{kB, "h1"}}, server, false),
            (std::vector<Action>{A{A::Create{kB}}, A{A::AskDelete{kA}}}));
  // A skill's further file is never taken as moved.
  State skill;
  const std::string main = "프로젝트 지식/s/SKILL.md", x = "프로젝트 지식/s/x.py", y = "프로젝트 지식/s/y.py";
  skill.files[main] = Base{5, "SKILL.md", 1, "hm"};
  skill.files[x] = Base{5, "x.py", 1, "hx"};
  std::vector<Remote> sk = {remote(main, std::nullopt, 1, 5, "SKILL.md"), remote(x, std::nullopt, 1, 5, "x.py")};
  EXPECT_EQ(plan(skill, {{main, "hm"}, {y, "hx"}}, sk, false),
            (std::vector<Action>{A{A::Create{y}}, A{A::AskDelete{x}}}));
  // Read-only: the deletion is undone by a pull and nothing goes up.
  EXPECT_EQ(plan(state, {{"개발 지침/sub/b.md", "h0"}}, server, true),
            (std::vector<Action>{A{A::Pull{kA, "", 1}}, A{A::Skip{"개발 지침/sub/b.md", kRO}}}));
}

TEST(PlanTest, ServerMoves) {
  State state;
  state.files[kA] = Base{1, "", 2, "h0"};
  std::vector<Remote> server = {remote(kB, "h0", 3)};
  // The local file follows first, then is judged at its new path.
  EXPECT_EQ(plan(state, {{kA, "h0"}}, server, false),
            (std::vector<Action>{A{A::MoveLocal{kA, kB}}, A{A::SetBase{kB, "", "h0", 1, 3}}}));
  // A local file in the way: no move; the old path keeps its base, the server's path
  // meets the local file there.
  EXPECT_EQ(plan(state, {{kA, "h0"}, {kB, "hz"}}, server, false),
            (std::vector<Action>{A{A::RemoveLocal{kA}}, A{A::Conflict{kB, "", "both_new", 1, 3}}}));
  // The local file is gone: the base moves along and the deletion is asked about there.
  EXPECT_EQ(plan(state, {}, server, false), (std::vector<Action>{A{A::AskDelete{kB}}}));
}

// A skill the server moved: files added here to its folder move along with its main
// file and are uploaded into it; one whose place in the new folder is taken stays and
// is reported as left behind, one inside a skill folder of its own stays in that, and
// nothing moves along with a main file that does not move here.
TEST(PlanTest, NewFilesFollowTheirSkillFolder) {
  const std::string from = "프로젝트 지식/s", to = "프로젝트 지식/g/t";
  State state;
  state.files[from + "/SKILL.md"] = Base{1, "SKILL.md", 2, "hm"};
  state.files[from + "/x.py"] = Base{1, "x.py", 2, "hx"};
  std::vector<Remote> server = {remote(to + "/SKILL.md", "hm", 3, 1, "SKILL.md"), remote(to + "/x.py", "hx", 3, 1, "x.py"),
                                remote(to + "/taken.py", "ht", 3, 1, "taken.py")};
  std::map<std::string, std::string> locals = {{from + "/SKILL.md", "hm"},
                                               {from + "/x.py", "hx"},
                                               {from + "/lib/new.py", "hn"},
                                               {from + "/taken.py", "mine"},
                                               {from + "/inner/SKILL.md", "hi"},
                                               {from + "/inner/own.py", "ho"}};
  auto steps = plan(state, locals, server, false);
  const std::vector<Action> moves(steps.begin(), steps.begin() + 3);
  EXPECT_EQ(moves, (std::vector<Action>{A{A::MoveLocal{from + "/SKILL.md", to + "/SKILL.md"}},
                                         A{A::MoveLocal{from + "/x.py", to + "/x.py"}},
                                         A{A::MoveLocal{from + "/lib/new.py", to + "/lib/new.py"}}}));
  EXPECT_NE(std::find(steps.begin(), steps.end(), A{A::Create{to + "/lib/new.py"}}), steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(), A{A::Skip{from + "/taken.py", left_behind_note(to)}}), steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(), A{A::Create{from + "/inner/own.py"}}), steps.end());

  locals.erase(from + "/SKILL.md");
  steps = plan(state, locals, server, false);
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                          [](const Action& a) { return std::holds_alternative<A::MoveLocal>(a.kind); }),
            1);
}

// A file added here to a skill folder whose main file only the server has yet (a skill
// made again elsewhere) goes up in the run that pulls the main file.
TEST(PlanTest, AFileAddedToASkillTheServerHasGoesUpWithIt) {
  const std::string main = "프로젝트 지식/s/SKILL.md", added = "프로젝트 지식/s/f.py";
  EXPECT_EQ(plan({}, {{added, "hf"}}, {remote(main, "hm", 1, 1, "SKILL.md")}, false),
            (std::vector<Action>{A{A::Pull{main, "SKILL.md", 1}}, A{A::Create{added}}}));
}

// The server deleted a skill while one of its files here holds work of its own (a
// change, or an open conflict): the main file stays with it rather than going into the
// removal folder, so that the skill can be made again from the folder; with nothing
// left open, it goes like the rest.
TEST(PlanTest, AMainFileStaysWithWorkOfItsDeletedSkill) {
  const std::string main = "프로젝트 지식/s/SKILL.md", x = "프로젝트 지식/s/x.py", y = "프로젝트 지식/s/y.py";
  State state;
  state.files[main] = Base{1, "SKILL.md", 2, "hm"};
  state.files[x] = Base{1, "x.py", 2, "hx"};
  state.files[y] = Base{1, "y.py", 2, "hy"};
  const std::map<std::string, std::string> unchanged = {{main, "hm"}, {x, "hx"}, {y, "hy"}};
  auto changed = unchanged;
  changed[x] = "mine";
  EXPECT_EQ(plan(state, changed, {}, false), (std::vector<Action>{A{A::ServerDeleted{x}}, A{A::RemoveLocal{y}}}));
  state.conflicts[x] = Conflict{1, "x.py", 0, "", std::string(kServerDeleted)};
  EXPECT_EQ(plan(state, changed, {}, false), (std::vector<Action>{A{A::RemoveLocal{y}}}));
  state.conflicts.clear();
  EXPECT_EQ(plan(state, unchanged, {}, false),
            (std::vector<Action>{A{A::RemoveLocal{main}}, A{A::RemoveLocal{x}}, A{A::RemoveLocal{y}}}));
  // Another item's work keeps nothing of this one.
  state.files["프로젝트 지식/t/SKILL.md"] = Base{2, "SKILL.md", 1, "ht"};
  auto other = unchanged;
  other["프로젝트 지식/t/SKILL.md"] = "mine";
  EXPECT_EQ(plan(state, other, {}, false),
            (std::vector<Action>{A{A::RemoveLocal{main}}, A{A::RemoveLocal{x}}, A{A::RemoveLocal{y}},
                                 A{A::ServerDeleted{"프로젝트 지식/t/SKILL.md"}}}));
}

TEST(PlanTest, OrderOfSteps) {
  State state;
  state.files["개발 지침/z.md"] = Base{1, "", 1, "hz"};
  state.files["개발 지침/c.md"] = Base{2, "", 1, "hc"};
  state.files["개발 지침/d.md"] = Base{3, "", 1, "hd"};
  std::vector<Remote> server = {remote("개발 지침/y.md", "hz", 2, 1), remote("개발 지침/c.md", "hc2", 2, 2),
                                remote("개발 지침/d.md", "hd", 1, 3)};
  std::map<std::string, std::string> locals = {
      {"개발 지침/z.md", "hz"}, {"개발 지침/c.md", "hc"}, {"개발 지침/a.md", "new"}, {"notes.md", "n"}};
  EXPECT_EQ(plan(state, locals, server, false), (std::vector<Action>{
                                                    A{A::MoveLocal{"개발 지침/z.md", "개발 지침/y.md"}},
                                                    A{A::Pull{"개발 지침/c.md", "", 2}},
                                                    A{A::SetBase{"개발 지침/y.md", "", "hz", 1, 2}},
                                                    A{A::Skip{"notes.md", std::string(kNotPlaceableNote)}},
                                                    A{A::Create{"개발 지침/a.md"}},
                                                    A{A::AskDelete{"개발 지침/d.md"}},
                                                }));
}

TEST(PlanTest, DuplicateServerKeysLastWins) {
  std::vector<Remote> server = {remote(kA, "h1", 1, 1), remote(kA, "h2", 2, 1)};
  EXPECT_EQ(plan({}, {}, server, false), (std::vector<Action>{A{A::Pull{kA, "", 1}}}));
  EXPECT_EQ(plan({}, {{kA, "h2"}}, server, false), (std::vector<Action>{A{A::SetBase{kA, "", "h2", 1, 2}}}));
}

// A file the folder holds but whose text was not read is neither deleted nor new: it
// is reported, or brought up to date when the server changed it, never deleted on the
// server however the user answered before, and not forgotten when the server deleted
// its item (its text may be the user's own).
TEST(PlanTest, UnreadFilesAreNotDeletions) {
  const Base base{1, "", 2, "h0"};
  const std::string kUR(kUnreadNote);
  struct Case {
    const char* name;
    std::optional<Base> base;
    std::optional<Remote> server;
    bool confirmed;
    bool readonly;
    std::vector<Action> want;
  };
  const std::vector<Case> cases = {
      {"server unchanged", base, remote(kA, std::nullopt, 2), false, false, {A{A::Skip{kA, kUR}}}},
      {"deletion confirmed earlier", base, remote(kA, "h0", 2), true, false, {A{A::Skip{kA, kUR}}}},
      {"read-only", base, remote(kA, "h0", 2), false, true, {A{A::Skip{kA, kUR}}}},
      {"only the revision moved", base, remote(kA, "h0", 5), false, false,
       {A{A::SetBase{kA, "", "h0", 1, 5}}, A{A::Skip{kA, kUR}}}},
      {"server changed", base, remote(kA, "h1", 3), true, false, {A{A::Pull{kA, "", 1}}}},
      {"new on server", std::nullopt, remote(kA, "h1"), false, false, {A{A::Pull{kA, "", 1}}}},
      {"server deleted", base, std::nullopt, false, false, {A{A::Skip{kA, kUR}}}},
  };
  for (const auto& c : cases) {
    State state;
    if (c.base) state.files[kA] = *c.base;
    if (c.confirmed) state.deletes.insert(kA);
    std::vector<Remote> remotes;
    if (c.server) remotes.push_back(*c.server);
    EXPECT_EQ(plan(state, {}, remotes, c.readonly, {kA}), c.want) << c.name;
  }

  // The server moved the item: the file follows and is judged at its new path.
  State state;
  state.files[kA] = base;
  EXPECT_EQ(plan(state, {}, {remote(kB, std::nullopt, 2)}, false, {kA}),
            (std::vector<Action>{A{A::MoveLocal{kA, kB}}, A{A::Skip{kB, kUR}}}));
  // An unread file in the way of such a move keeps the moved file where it is.
  EXPECT_EQ(plan(state, {{kA, "h0"}}, {remote(kB, std::nullopt, 2)}, false, {kB}),
            (std::vector<Action>{A{A::RemoveLocal{kA}}, A{A::Pull{kB, "", 1}}}));
}

// Files agreed on below a folder the scan did not enter (a link, a folder it could not
// list) are out of sight, not deleted: nothing is asked, deleted, written or moved for
// them, whatever the user answered before, and the folder is reported once a run.
TEST(PlanTest, FoldersNotEnteredHoldTheirFiles) {
  const std::string kD = "개발 지침/d", kIn = "개발 지침/d/b.md", kIn2 = "개발 지침/d/e/c.md";
  const std::string kDN(kUnreadDirNote);
  const Base base{1, "", 2, "h0"};
  const Base declined{1, "", -1, ""};  // the user answered "no" to deleting it
  const A told{A::Skip{kD, kDN}};
  struct Case {
    const char* name;
    Base base;
    std::optional<Remote> server;
    bool confirmed;
    bool readonly;
    std::vector<Action> want;
  };
  const std::vector<Case> cases = {
      {"server unchanged", base, remote(kIn, std::nullopt, 2), false, false, {told}},
      {"deletion confirmed earlier", base, remote(kIn, "h0", 2), true, false, {told}},
      {"deletion declined earlier", declined, remote(kIn, "h0", 2), false, false, {told}},
      {"read-only", base, remote(kIn, "h0", 2), true, true, {told}},
      {"server changed", base, remote(kIn, "h1", 3), false, false, {told}},
      {"only the revision moved", base, remote(kIn, "h0", 5), false, false, {told, A{A::SetBase{kIn, "", "h0", 1, 5}}}},
      {"server deleted", base, std::nullopt, false, false, {told}},
      // The server's copy comes down at its new place; the old one stays agreed.
      {"server moved it", base, remote(kA, "h0", 3), false, false, {A{A::Pull{kA, "", 1}}, told}},
  };
  for (const auto& c : cases) {
    State state;
    state.files[kIn] = c.base;
    if (c.confirmed) state.deletes.insert(kIn);
    std::vector<Remote> remotes;
    if (c.server) remotes.push_back(*c.server);
    EXPECT_EQ(plan(state, {}, remotes, c.readonly, {}, {kD}), c.want) << c.name;
    // The same with the whole instruction folder out of sight.
    auto top = plan(state, {}, remotes, c.readonly, {}, {std::string(kInstDir)});
    EXPECT_EQ(std::count(top.begin(), top.end(), A{A::Skip{std::string(kInstDir), kDN}}), 1) << c.name;
    EXPECT_EQ(top.size(), c.want.size()) << c.name;
  }

  // Two files below one folder: one report; files beside it, and a new server file in
  // it, are planned as ever.
  State state;
  state.files[kIn] = base;
  state.files[kIn2] = Base{2, "", 2, "h2"};
  state.files[kB] = Base{3, "", 2, "h3"};
  const std::vector<Remote> server = {remote(kIn, "h0", 2, 1), remote(kIn2, "h2", 2, 2), remote(kB, "h3", 2, 3),
                                      remote("개발 지침/d/new.md", "h4", 1, 4)};
  EXPECT_EQ(plan(state, {}, server, false, {}, {kD}),
            (std::vector<Action>{told, A{A::Pull{"개발 지침/d/new.md", "", 4}},
                                 A{A::AskDelete{kB}}}));
  // A file that was read there after all is judged as any other.
  EXPECT_EQ(plan(state, {{kIn, "h9"}, {kIn2, "h2"}, {kB, "h3"}}, server, false, {}, {kD}),
            (std::vector<Action>{told, A{A::Push{kIn, "", 1, 2}}, A{A::Pull{"개발 지침/d/new.md", "", 4}}}));
  // A folder holding no known file is reported all the same, once, where it sorts.
  EXPECT_EQ(plan({}, {{kA, "h1"}}, {}, false, {}, {kD, "프로젝트 지식/t"}),
            (std::vector<Action>{told, A{A::Skip{"프로젝트 지식/t", kDN}}, A{A::Create{kA}}}));
}

TEST(PlaceTest, Layout) {
  const std::set<std::string> skills = {"프로젝트 지식/s", "프로젝트 지식/s/inner"};
  using P = Place;
  struct Case {
    const char* path;
    std::optional<Place> want;
  };
  const std::vector<Case> cases = {
      {"개발 지침/README.MD", P{P::Instruction{"", "README.MD"}}},
      {"개발 지침/팀/공통/a.markdown", P{P::Instruction{"팀/공통", "a.markdown"}}},
      {"개발 지침/a.TXT", P{P::Instruction{"", "a.TXT"}}},
      {"개발 지침/a.json", std::nullopt},
      {"개발 지침/.x/a.md", std::nullopt},
      {"개발 지침//a.md", std::nullopt},
      {"a.md", std::nullopt},
      {"프로젝트 지식/SKILL.md", std::nullopt},
      {"프로젝트 지식/g/s/SKILL.md", P{P::Skill{"g", "s"}}},
      {"프로젝트 지식/s/SKILL.md", P{P::Skill{"", "s"}}},
      {"프로젝트 지식/s/lib/x.py", P{P::SkillFile{"프로젝트 지식/s", "lib/x.py"}}},
      {"프로젝트 지식/s/inner/x.py", P{P::SkillFile{"프로젝트 지식/s/inner", "x.py"}}},
      {"프로젝트 지식/t/lib/x.py", std::nullopt},
      {"프로젝트 지식/s", std::nullopt},
      {"기타/a.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(place(c.path, skills), c.want) << c.path;
  EXPECT_EQ(place("프로젝트 지식/s/lib/x.py", {}), std::nullopt);
}

TEST(PathTest, ItemPaths) {
  EXPECT_EQ(inst_path("", "규칙.md"), "개발 지침/규칙.md");
  EXPECT_EQ(inst_path("팀//공통/", "a.md"), "개발 지침/팀/공통/a.md");
  EXPECT_EQ(inst_path("..", "a"), "개발 지침/../a");
  EXPECT_EQ(skill_path("", "deploy", "SKILL.md"), "프로젝트 지식/deploy/SKILL.md");
  EXPECT_EQ(skill_path("g", "s", "lib/x.py"), "프로젝트 지식/g/s/lib/x.py");
  EXPECT_EQ(skill_dir_of("프로젝트 지식/g/s/SKILL.md"), "프로젝트 지식/g/s");
  EXPECT_EQ(skill_dir_of("프로젝트 지식/s/skill.md"), std::nullopt);
  EXPECT_EQ(skill_dir_of("개발 지침/s/SKILL.md"), std::nullopt);
  EXPECT_EQ(skill_dir_of("프로젝트 지식/SKILL.md"), std::nullopt);
}

TEST(ConflictCopyTest, NamesAndRecognition) {
  EXPECT_EQ(conflict_copy("개발 지침/규칙.md", 7), "개발 지침/규칙.conflict-v7.md");
  EXPECT_EQ(conflict_copy("프로젝트 지식/s/Makefile", 3), "프로젝트 지식/s/Makefile.conflict-v3");
  EXPECT_EQ(conflict_copy("개발 지침/.hidden", 2), "개발 지침/.hidden.conflict-v2");
  EXPECT_EQ(conflict_copy("a.tar.gz", -1), "a.tar.conflict-v-1.gz");
  EXPECT_TRUE(is_conflict_copy("개발 지침/규칙.conflict-v3.md"));
  EXPECT_TRUE(is_conflict_copy("Makefile.conflict-v0"));
  EXPECT_FALSE(is_conflict_copy("개발 지침/규칙.conflict-vx.md"));
  EXPECT_FALSE(is_conflict_copy("개발 지침/규칙.conflict-v"));
  EXPECT_FALSE(is_conflict_copy("a.conflict-v1/b.md"));
  EXPECT_FALSE(is_conflict_copy(conflict_copy("개발 지침/a.md", -4)));  // "-" is no digit
}

TEST(CanonTest, Texts) {
  EXPECT_EQ(canon(""), "\n");
  EXPECT_EQ(canon("\r\n  hello \t\r\n\r\n"), "  hello\n");
  EXPECT_EQ(canon("a"), "a\n");
  EXPECT_EQ(canon("a\n"), "a\n");
  EXPECT_EQ(canon("a\u3000\u00a0\n\n"), "a\n");
  EXPECT_EQ(canon(" \n a"), " \n a\n");
}

TEST(SkillTextTest, RenderAndParse) {
  auto text = render_skill("a\"b", "", "body\n\n");
  EXPECT_EQ(text, "---\nname: \"a\\\"b\"\ndescription: \"\"\n---\n\nbody\n");
  EXPECT_EQ(parse_skill(text), (Skill{"a\"b", std::nullopt, "body"}));
  EXPECT_EQ(yaml_quote("t\tn\n\\\r"), "\"t\\tn\\n\\\\\r\"");
  auto multi = render_skill("deploy", "line1\nline2", "\r\n# Title\n\ntext  \n\n");
  EXPECT_EQ(parse_skill(multi), (Skill{"deploy", "line1\nline2", "# Title\n\ntext"}));
  EXPECT_EQ(parse_skill("  no front matter \n\n"), (Skill{std::nullopt, std::nullopt, "no front matter"}));
  EXPECT_EQ(parse_skill("---\nname: \nname: second\ndescription: d\n---\nb\n"), (Skill{std::nullopt, "d", "b"}));
}

// What the server's copy of a skill's main file leaves out: every front-matter line but
// the first name and description entries, each left-out entry named by its first line.
TEST(SkillTextTest, LinesTheServerDoesNotKeep) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"---\nname: s\ndescription: d\n---\n\nbody\n", {}},
      {"no front matter\nlicense: MIT\n", {}},
      {"---\nname: s\nlicense: MIT\n", {}},  // never closed: all of it is the body
      {"---\r\nname: s\r\nlicense: MIT  \r\ndescription: >\r\n  folded\r\n\r\n  on\r\n---\r\nbody", {"license: MIT"}},
      {"---\nname: s\nallowed-tools:\n  - Bash\n  - Read\ndescription: d\nname: again\n# a note\nstray line\n  "
       "indented after it\n---\nbody\n",
       {"allowed-tools:", "name: again", "# a note", "stray line", "  indented after it"}},
      {"\xEF\xBB\xBF---\ndescription: |\n  one\n  two\nmetadata: {a: 1}\n---\n", {"metadata: {a: 1}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unkept_lines(c.text), c.want) << c.text;
}

TEST(StateTextTest, ExactBytesAndRoundTrip) {
  State s;
  EXPECT_EQ(state_text(s), "{\n  \"server\": \"\",\n  \"ns\": 0,\n  \"files\": {},\n  \"conflicts\": {},\n  \"deletes\": []\n}");
  s.server = "https://host";
  s.ns = 7;
  s.files["개발 지침/b.md"] = Base{2, "", 3, "bb"};
  s.files["개발 지침/a.md"] = Base{1, "", -1, ""};
  s.conflicts["개발 지침/a.md"] = Conflict{1, "", 4, "개발 지침/a.conflict-v4.md", "both_changed", "cc"};
  s.deletes = {"z", "y"};
  EXPECT_EQ(state_text(s), R"({
  "server": "https://host",
  "ns": 7,
  "files": {
    "개발 지침/a.md": {
      "id": 1,
      "part": "",
      "rev": -1,
      "sha": ""
    },
    "개발 지침/b.md": {
      "id": 2,
      "part": "",
      "rev": 3,
      "sha": "bb"
    }
  },
  "conflicts": {
    "개발 지침/a.md": {
      "id": 1,
      "part": "",
      "rev": 4,
      "copy": "개발 지침/a.conflict-v4.md",
      "why": "both_changed",
      "copy_sha": "cc"
    }
  },
  "deletes": [
    "y",
    "z"
  ]
})");
  EXPECT_EQ(read_state(state_text(s)), s);
}

TEST(StateTextTest, ReadingRules) {
  EXPECT_EQ(read_state(R"({"ns": 3, "server": "s", "other": [1]})"), (State{"s", 3, {}, {}, {}}));
  EXPECT_TRUE(read_state("{\"server\":\"\",\"ns\":0} \r\n\t"));
  for (const char* bad : {
           "", "{}", "[", "null", R"({"server": "s"})", R"({"ns": 1})", R"({"server": 1, "ns": 1})",
           R"({"server": "s", "ns": 1.0})", R"({"server": "s", "ns": 9223372036854775808})",
           R"({"server": "s", "ns": 1} x)", R"({"server": "s", "ns": 1, "files": null})",
           R"({"server": "s", "ns": 1, "files": {"a": {"id": 1, "part": "", "rev": 1}}})",
           R"({"server": "s", "ns": 1, "files": {"a": {"id": 1, "part": "", "rev": 2147483648, "sha": ""}}})",
           R"({"server": "s", "ns": 1, "conflicts": {"a": {"id": 1, "part": "", "rev": 1, "copy": ""}}})",
           R"({"server": "s", "ns": 1, "conflicts": {"a": {"id": 1, "part": "", "rev": 1, "copy": "", "why": "",
               "copy_sha": 1}}})",
           R"({"server": "s", "ns": 1, "deletes": [1]})", R"({"server": "s", "ns": 1, "deletes": {}})",
       })
    EXPECT_EQ(read_state(bad), std::nullopt) << bad;
  // Nothing may follow the value but white space: not after a NUL byte either.
  EXPECT_EQ(read_state(std::string("{\"server\":\"\",\"ns\":1}\0garbage", 28)), std::nullopt);
  auto s = read_state(R"({"server": "s", "ns": -9223372036854775808,
    "files": {"a": {"id": 9223372036854775807, "part": "", "rev": -2147483648, "sha": "", "extra": 1}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->files.at("a").rev, -2147483648);
  // A conflict written before the copy's hash was kept reads with none.
  s = read_state(R"({"server": "s", "ns": 1,
    "conflicts": {"a": {"id": 1, "part": "", "rev": 2, "copy": "c", "why": "both_changed"}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->conflicts.at("a"), (Conflict{1, "", 2, "c", "both_changed", ""}));
}

}  // namespace
}  // namespace quor_remote::filesync
