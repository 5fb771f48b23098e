// Two folders of one project, mine and a colleague's, with random edits, creations,
// moves and deletions in both and on the server's page (renamed, moved and deleted
// items among them), some saved while the server holds an upload or at the instant a
// run is about to write over the file, and the users' answers to conflicts and
// deletions chosen at random too; now and then a request of the first run after the
// answers fails (an error answer, a connection dropped, or an answer lost after the
// server acted). After every round each text that anyone wrote still exists somewhere:
// in a file of either folder (conflict copies and the removal folders included) or in a
// revision the server kept; a text that only the removal folder holds is one a run
// named there; and no conflict sets a text beside the server's form of itself. With no
// new edits and no new answers, both folders then settle within two runs each besides
// the one a fault cut short: nothing more is moved, written, sent or reported as
// failed, and no answered question comes back while its item stays as it was when the
// question was answered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>

#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_test_access.hpp"
#include "quor_runner/filesync_test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::filesync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kNs = 9;
constexpr int kInstructions = 5;
constexpr int kSkillFiles = 3;
const std::string kInst = "개발 지침";
const std::string kSkills = "프로젝트 지식";

using quor_sys::testing::get;
using quor_sys::testing::put;

std::set<std::string> tokens_in(const std::string& text) {
  static const std::regex token(R"(<[ABS]\d+-\d+>)");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

std::string skill_main(const std::string& name, const std::string& body, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: d\n" + extra + "---\n\n" + body + "\n";
}

// One synced folder and its user, who marks what they write with their letter.
struct Side {
  char mark;
  fs::path folder;
  // Deletion questions answered in this round, with the revision of the item at the
  // answer: a "yes" holds for that revision alone.
  std::map<std::string, std::int64_t> answered{};
  std::set<std::string> named{};     // places in the removal folder its runs named
};

class SyncRounds {
 public:
  explicit SyncRounds(unsigned seed) : rng_(seed) {
    base_ = dir_.path;
    sides_ = {Side{'A', base_ / "mine"}, Side{'B', base_ / "theirs"}};
    for (const auto& s : sides_) fs::create_directories(s.folder);
    api_ = std::make_unique<client::Api>(*client::Api::make(server_.url(), std::nullopt, std::chrono::seconds(30)));
    server_.add_instruction(kNs, "", "n0.md", "first <S0-0>");
    server_.add_skill(kNs, "", "s", "d", "body <S0-1>", json{{{"path", "f0.py"}, {"text", "f0 <S0-2>\n"}}});
    watch_ = {"<S0-0>", "<S0-1>", "<S0-2>"};
  }

  void round(int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    round_ = r;
    for (auto& side : sides_) local_changes(side);
    server_changes();
    for (auto& side : sides_) {
      side.answered.clear();
      // While my folder runs, a file of an item being written is now and then saved
      // again before the server answers.
      bool saved = side.mark != 'A';
      server_.while_writing([&](const std::string&, std::int64_t id) {
        if (!saved && chance(0.5)) {
          saved = true;
          save_during_upload(side, id);
        }
      });
      // Now and then a file is saved just as the run is about to write over it.
      bool instant = false;
      auto s = [&] {
        testing::SaveBeforeReplacing saving([&](std::string_view path) {
          if (instant || quor_remote::filesync::is_conflict_copy(path) || !chance(0.15)) return;
          instant = true;
          const std::string rel(path);
          write_local(side, rel, new_text(side.mark, rel), chance(0.5));
        });
        return sync(*api_, side.folder, kNs, false);
      }();
      server_.while_writing({});
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_TRUE(s->errors.empty()) << side.mark << ": " << s->errors.front();
      trace(side, *s);
      note_named(side, *s);
      answer(side, *s);
    }
    check(true);
    settle();
    check(false);
  }

 private:
  std::string token(char side) {
    return "<" + std::string(1, side) + std::to_string(round_) + "-" + std::to_string(++count_) + ">";
  }
  bool chance(double p) { return std::uniform_real_distribution<>(0, 1)(rng_) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }

  void trace(const Side& side, const Summary& s) {
    if (!std::getenv("QUOR_SYNC_TRACE")) return;  // what each run did, when a seed needs looking into
    auto& e = std::cerr;
    e << "== round " << round_ << " " << side.mark << "\n";
    for (auto& x : s.pulled) e << " pulled " << x << "\n";
    for (auto& x : s.pushed) e << " pushed " << x << "\n";
    for (auto& x : s.created) e << " created " << x << "\n";
    for (auto& x : s.removed) e << " removed " << x << "\n";
    for (auto& x : s.deleted) e << " deleted " << x << "\n";
    for (auto& x : s.deletes) e << " ask " << x << "\n";
    for (auto& x : s.moved) e << " moved " << x << "\n";
    for (auto& x : s.conflicts) e << " conflict " << x.path << " " << x.copy << " " << x.rev << " " << x.why << "\n";
    for (auto& x : s.skipped) e << " skipped " << x.path << " " << x.why << "\n";
    for (auto& x : s.errors) e << " error " << x << "\n";
  }

  // Tokens on the server now or in any revision it kept.
  const std::set<std::string>& on_server() {
    auto history = server_.history();
    for (; seen_revisions_ < history.size(); ++seen_revisions_)
      for (const auto& t : tokens_in(history[seen_revisions_])) server_tokens_.insert(t);
    return server_tokens_;
  }

  // Every token found outside the one file.
  std::set<std::string> found_besides(const fs::path& skip) {
    std::set<std::string> found = on_server();
    for (const auto& side : sides_)
      for (const auto& e : fs::recursive_directory_iterator(side.folder))
        if (e.is_regular_file() && e.path() != skip)
          for (const auto& t : tokens_in(get(e.path()))) found.insert(t);
    return found;
  }

  // A file the user may delete: everything in it is safe on the server already.
  bool deletable(const Side& side, const std::string& rel) {
    if (load_state(side.folder).conflicts.contains(rel)) return false;
    const auto& known = on_server();
    for (const auto& t : tokens_in(get(side.folder / rel)))
      if (!known.contains(t)) return false;
    return true;
  }

  // Saved into the file, or (`atomically`) as a new file put in its place.
  void write_local(const Side& side, const std::string& rel, const std::string& text, bool atomically = false) {
    // What the user overwrites is theirs to lose.
    if (fs::exists(side.folder / rel)) {
      auto elsewhere = found_besides(side.folder / rel);
      for (const auto& t : tokens_in(get(side.folder / rel)))
        if (!elsewhere.contains(t)) watch_.erase(t);
    }
    for (const auto& t : tokens_in(text)) watch_.insert(t);
    const auto at = side.folder / rel;
    if (!atomically) return put(at, text);
    const auto tmp = at.parent_path() / ("." + at.filename().string() + ".editor");
    put(tmp, text);
    fs::rename(tmp, at);
  }

  // The skill folders of a folder, as paths relative to it.
  std::vector<std::string> skill_dirs(const Side& side) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(side.folder / kSkills, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "SKILL.md")
        out.push_back(it->path().parent_path().lexically_relative(side.folder).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A new text for a file, marked with a fresh token of the side.
  std::string new_text(char mark, const std::string& rel) {
    const auto t = token(mark);
    if (rel.ends_with("/SKILL.md") && rel.starts_with(kSkills + "/")) {
      const auto name = fs::path(rel).parent_path().filename().string();
      // Now and then with a line the server does not keep.
      return chance(0.3) ? skill_main(name, "body " + t, "license: L" + token(mark) + "\n") : skill_main(name, "body " + t);
    }
    return "text " + t + "\n";
  }

  void local_changes(const Side& side) {
    for (int i = 0; i < kInstructions; ++i) {
      auto rel = kInst + "/n" + std::to_string(i) + ".md";
      bool there = fs::exists(side.folder / rel);
      if (chance(0.3)) {
        write_local(side, rel, new_text(side.mark, rel));
      } else if (there && chance(0.1) && deletable(side, rel)) {
        fs::remove(side.folder / rel);
      } else if (there && chance(0.08) && !load_state(side.folder).conflicts.contains(rel)) {
        // Moved to a free name, possibly into a sub-folder.
        auto to = kInst + "/" + std::string(chance(0.5) ? "sub/" : "") + "n" + std::to_string(i) + "-" +
                  std::string(1, side.mark) + std::to_string(round_) + ".md";
        fs::create_directories((side.folder / to).parent_path());
        fs::rename(side.folder / rel, side.folder / to);
      }
    }
    for (const auto& dir : skill_dirs(side)) {
      if (chance(0.25)) write_local(side, dir + "/SKILL.md", new_text(side.mark, dir + "/SKILL.md"));
      for (int i = 0; i < kSkillFiles; ++i) {
        auto rel = dir + "/f" + std::to_string(i) + ".py";
        if (chance(0.25)) {
          write_local(side, rel, new_text(side.mark, rel));
        } else if (fs::exists(side.folder / rel) && chance(0.08) && deletable(side, rel)) {
          fs::remove(side.folder / rel);
        }
      }
    }
    if (chance(0.1)) {
      // A new skill of this user, with a further file that sorts before its main file.
      const auto dir = kSkills + "/" + std::string(1, side.mark) + "new" + std::to_string(round_);
      write_local(side, dir + "/SKILL.md", new_text(side.mark, dir + "/SKILL.md"));
      write_local(side, dir + "/A.txt", new_text(side.mark, dir + "/A.txt"));
    }
  }

  // What the colleague does on the server's page.
  void server_changes() {
    std::set<std::string> names;
    int skills = 0;
    for (const auto& [id, item] : server_.items(kNs)) {
      if (item["kind"] == "skill") {
        ++skills;
        skill_change(id, item);
        continue;
      }
      names.insert(item["name"].get<std::string>());
      if (chance(0.25)) {
        auto t = token('S');
        watch_.insert(t);
        server_.change(kNs, id, {{"body", "server " + t}});
      } else if (chance(0.08)) {
        server_.remove(kNs, id);
      } else if (chance(0.1)) {
        server_.change(kNs, id, {{"folder", "moved"}, {"name", "m" + std::to_string(round_) + "-" + std::to_string(id) + ".md"}});
      }
    }
    for (int i = 0; i < kInstructions; ++i) {
      auto name = "n" + std::to_string(i) + ".md";
      if (!names.contains(name) && chance(0.15)) {
        auto t = token('S');
        watch_.insert(t);
        server_.add_instruction(kNs, "", name, "server new " + t);
      }
    }
    if (skills == 0 && chance(0.3)) {
      auto t = token('S');
      watch_.insert(t);
      server_.add_skill(kNs, "", "s" + std::to_string(round_), "d", "body " + t,
                        json{{{"path", "f0.py"}, {"text", "f0 " + t + "\n"}}});
    }
  }

  void skill_change(std::int64_t id, const json& item) {
    if (chance(0.04)) {
      server_.remove(kNs, id);
      return;
    }
    if (chance(0.2)) {
      auto t = token('S');
      watch_.insert(t);
      server_.change(kNs, id, {{"body", "server body " + t}});
    }
    if (chance(0.2)) {
      auto path = "f" + std::to_string(std::uniform_int_distribution<int>(0, kSkillFiles - 1)(rng_)) + ".py";
      auto t = token('S');
      watch_.insert(t);
      json out = json::array();
      for (const auto& f : item["files"])
        if (f["path"] != path) out.push_back(f);
      out.push_back({{"path", path}, {"text", "server " + t + "\n"}});
      server_.change(kNs, id, {{"files", out}});
    }
    if (chance(0.06)) {
      server_.change(kNs, id, {{"name", "r" + std::to_string(round_) + "-" + std::to_string(id)}});
    } else if (chance(0.06)) {
      server_.change(kNs, id, {{"folder", item["folder"] == "" ? "g" : ""}});
    }
  }

  // A file of the item being written is saved again, as the user goes on editing.
  void save_during_upload(const Side& side, std::int64_t id) {
    auto item = server_.item(kNs, id);
    if (!item) return;
    std::vector<std::string> paths;
    for (const auto& f : item_files(item_from_json(*item)))
      if (fs::exists(side.folder / f.path)) paths.push_back(f.path);
    if (paths.empty()) return;
    const auto& rel = pick(paths);
    write_local(side, rel, new_text(side.mark, rel));
  }

  // The places in the removal folder that the run's report names.
  static void note_named(Side& side, const Summary& s) {
    static const std::regex place(R"((\.quor/\.removed/.+?) 에 )");
    std::smatch m;
    for (const auto& line : s.skipped)
      if (std::regex_search(line.why, m, place)) side.named.insert(m[1].str());
  }

  void answer(Side& side, const Summary& s) {
    for (const auto& c : s.conflicts) {
      if (chance(0.4)) continue;  // left open for now
      // Either way nothing is lost: the version not chosen goes where removed files go,
      // and the next run names it.
      auto r = resolve(*api_, side.folder, kNs, c.path, chance(0.5));
      if (!r) {
        // A skill's revision also moves when the run wrote another of its files after
        // the conflict was recorded; then the answer waits for the next run. A file
        // moved away, or a further file without its skill's main file, is refused with
        // what to do.
        const auto& m = r.error().message();
        EXPECT_TRUE(m == "그사이 서버에서 또 바뀌었습니다. 다시 동기화한 뒤 고르십시오" ||
                    m.ends_with("을 만든 뒤 다시 고르십시오") || m.ends_with("서버 것을 고르십시오"))
            << c.path << ": " << r.error().text();
        EXPECT_TRUE(load_state(side.folder).conflicts.contains(c.path));
      }
    }
    if (!s.deletes.empty()) {
      EXPECT_TRUE(decide_delete(side.folder, s.deletes, chance(0.5)));
      for (const auto& p : s.deletes) side.answered[p] = item_rev(side, p);
    }
  }

  // A fault for the next run of the side, now and then: mostly on the request that
  // carries out a confirmed deletion, when one waits.
  bool maybe_fault(const Side& side) {
    using Fault = testing::KnowledgeServer::Fault;
    if (!chance(0.4)) return false;
    const Fault fault = pick(std::vector<Fault>{Fault::kError500, Fault::kDropped, Fault::kAnswerLost});
    const bool deleting = !load_state(side.folder).deletes.empty() && chance(0.6);
    server_.fail_next(pick(deleting ? std::vector<std::string>{"DELETE", "PUT"}
                                    : std::vector<std::string>{"GET", "PUT", "POST", "DELETE"}),
                      fault);
    return true;
  }

  // With nothing new from anyone, a pass of runs over both folders that changes
  // nothing comes at the latest after two that did, not counting the first pass when a
  // server fault cut one of its runs short.
  void settle() {
    auto revisions = server_.history().size();
    bool settled = false, faulted = false;
    for (int pass = 0; pass < (faulted ? 4 : 3) && !settled; ++pass) {
      settled = true;
      for (auto& side : sides_) {
        const bool armed = pass == 0 && !faulted && maybe_fault(side);
        auto s = sync(*api_, side.folder, kNs, false);
        const bool met = armed && !server_.forget_faults();
        faulted = faulted || met;
        if (!s && met) {
          settled = false;  // the listing or an item fetch failed: nothing was done
          continue;
        }
        ASSERT_TRUE(s) << s.error().text();
        trace(side, *s);
        note_named(side, *s);
        EXPECT_TRUE(met || s->errors.empty()) << side.mark << ": " << s->errors.front();
        for (const auto& p : s->deletes) {
          auto a = side.answered.find(p);
          EXPECT_FALSE(a != side.answered.end() && a->second == item_rev(side, p)) << side.mark << ": asked again " << p;
        }
        settled = settled && s->pulled.empty() && s->pushed.empty() && s->created.empty() && s->moved.empty() &&
                  s->removed.empty() && s->deleted.empty() && s->errors.empty();
      }
      settled = settled && server_.history().size() == revisions;
      revisions = server_.history().size();
    }
    EXPECT_TRUE(settled) << "still changing after two runs of each folder";
  }

  // The revision of the item whose file the folder last agreed on at `path`; -1 for none.
  std::int64_t item_rev(const Side& side, const std::string& path) {
    const auto state = load_state(side.folder);
    auto b = state.files.find(path);
    auto item = b == state.files.end() ? std::nullopt : server_.item(kNs, b->second.id);
    return item ? (*item)["rev"].get<std::int64_t>() : -1;
  }

  // `pending`: a line written down for the next run's report counts as said (a choice
  // made after the side's run is named by its next one).
  void check(bool pending) {
    std::set<std::string> found = found_besides({});
    for (const auto& t : watch_) EXPECT_TRUE(found.contains(t)) << t << " was lost";
    // A text set aside into a removal folder is one a run named there.
    std::set<std::string> in_sight = on_server();
    for (const auto& side : sides_) {
      std::set<std::string> said = side.named;
      if (pending)
        for (const auto& n : detail::noted(side.folder).value_or(std::vector<detail::Noted>{})) said.insert(n.at);
      for (const auto& e : fs::recursive_directory_iterator(side.folder)) {
        if (!e.is_regular_file()) continue;
        const auto rel = e.path().lexically_relative(side.folder).generic_string();
        if (rel.starts_with(".quor/.removed/") && !said.contains(rel)) continue;
        for (const auto& t : tokens_in(get(e.path()))) in_sight.insert(t);
      }
    }
    for (const auto& t : watch_) EXPECT_TRUE(in_sight.contains(t)) << t << " was set aside without a word";
    // A conflict sets two versions side by side, never a text beside the server's form
    // of itself: the server's version holds a text the local file does not.
    for (const auto& side : sides_) {
      for (const auto& [path, c] : load_state(side.folder).conflicts) {
        if (c.copy.empty()) continue;
        const auto mine = tokens_in(get(side.folder / path));
        const auto theirs = tokens_in(get(side.folder / c.copy));
        EXPECT_FALSE(!theirs.empty() && std::includes(mine.begin(), mine.end(), theirs.begin(), theirs.end()))
            << side.mark << ": " << path << " is in conflict with its own text";
      }
    }
  }

  testing::KnowledgeServer server_;
  quor_sys::testing::TempDir dir_;
  std::unique_ptr<client::Api> api_;
  fs::path base_;
  std::vector<Side> sides_;
  std::mt19937 rng_;
  std::set<std::string> watch_;
  std::set<std::string> server_tokens_;
  std::size_t seen_revisions_ = 0;
  int round_ = 0;
  int count_ = 0;
};

TEST(SyncPropertyTest, NothingWrittenIsLostAndRunsSettle) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SyncRounds rounds(seed);
    for (int r = 1; r <= 8; ++r) {
      rounds.round(r);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quor_runner::filesync
