// Random edits, creations and deletions on both sides over several rounds, with the
// user's answers to conflicts and deletions chosen at random too. After every round
// each text that either side wrote still exists somewhere: in a file of the folder
// (conflict copies and the removal folder included) or in a revision the server kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>

#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::filesync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kNs = 9;
constexpr int kInstructions = 5;
constexpr int kSkillFiles = 3;
const std::string kSkillDir = "프로젝트 지식/s";

using quor_sys::testing::get;
using quor_sys::testing::put;

std::set<std::string> tokens_in(const std::string& text) {
  static const std::regex token(R"(<[LS]\d+-\d+>)");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

std::string skill_main(const std::string& body) { return "---\nname: s\ndescription: d\n---\n\n" + body + "\n"; }

class SyncRounds {
 public:
  explicit SyncRounds(unsigned seed) : rng_(seed) {
    std::random_device rd;
    base_ = fs::canonical(fs::temp_directory_path()) / ("filesync-prop-" + std::to_string(rd()));
    folder_ = base_ / "synced";
    fs::create_directories(folder_);
    api_ = std::make_unique<client::Api>(*client::Api::make(server_.url(), std::nullopt, std::chrono::seconds(30)));
    server_.add_instruction(kNs, "", "n0.md", "first <S0-0>");
    server_.add_skill(kNs, "", "s", "d", "body <S0-1>", json{{{"path", "f0.py"}, {"text", "f0 <S0-2>\n"}}});
    watch_ = {"<S0-0>", "<S0-1>", "<S0-2>"};
  }
  ~SyncRounds() { fs::remove_all(base_); }

  void round(int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    round_ = r;
    local_changes();
    server_changes();
    auto s = sync(*api_, folder_, kNs, false);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->errors.empty()) << s->errors.front();
    if (std::getenv("QUOR_SYNC_TRACE")) {  // what each round did, when a seed needs looking into
      auto& e = std::cerr;
      e << "== round " << r << "\n";
      for (auto& x : s->pulled) e << " pulled " << x << "\n";
      for (auto& x : s->pushed) e << " pushed " << x << "\n";
      for (auto& x : s->created) e << " created " << x << "\n";
      for (auto& x : s->removed) e << " removed " << x << "\n";
      for (auto& x : s->deleted) e << " deleted " << x << "\n";
      for (auto& x : s->deletes) e << " ask " << x << "\n";
      for (auto& x : s->moved) e << " moved " << x << "\n";
      for (auto& x : s->conflicts) e << " conflict " << x.path << " " << x.copy << " " << x.rev << " " << x.why << "\n";
      for (auto& x : s->skipped) e << " skipped " << x.path << " " << x.why << "\n";
      for (auto& x : s->errors) e << " error " << x << "\n";
    }
    answer(*s);
    check();
  }

 private:
  std::string token(char side) { return "<" + std::string(1, side) + std::to_string(round_) + "-" + std::to_string(++count_) + ">"; }
  bool chance(double p) { return std::uniform_real_distribution<>(0, 1)(rng_) < p; }

  // Tokens on the server now or in any revision it kept.
  std::set<std::string> on_server() {
    std::set<std::string> out;
    for (const auto& rev : server_.history())
      for (const auto& t : tokens_in(rev)) out.insert(t);
    return out;
  }

  // A file the user may delete: everything in it is safe on the server already.
  bool deletable(const std::string& rel) {
    if (load_state(folder_).conflicts.contains(rel)) return false;
    auto known = on_server();
    for (const auto& t : tokens_in(get(folder_ / rel)))
      if (!known.contains(t)) return false;
    return true;
  }

  // Every token found outside the one file.
  std::set<std::string> found_besides(const fs::path& skip) {
    std::set<std::string> found = on_server();
    for (const auto& e : fs::recursive_directory_iterator(folder_))
      if (e.is_regular_file() && e.path() != skip)
        for (const auto& t : tokens_in(get(e.path()))) found.insert(t);
    return found;
  }

  void write_local(const std::string& rel, const std::string& text) {
    // What the user overwrites is theirs to lose.
    if (fs::exists(folder_ / rel)) {
      auto elsewhere = found_besides(folder_ / rel);
      for (const auto& t : tokens_in(get(folder_ / rel)))
        if (!elsewhere.contains(t)) watch_.erase(t);
    }
    for (const auto& t : tokens_in(text)) watch_.insert(t);
    put(folder_ / rel, text);
  }

  void local_changes() {
    for (int i = 0; i < kInstructions; ++i) {
      auto rel = "개발 지침/n" + std::to_string(i) + ".md";
      bool there = fs::exists(folder_ / rel);
      if (chance(0.35)) {
        write_local(rel, "local " + token('L') + "\n");
      } else if (there && chance(0.15) && deletable(rel)) {
        fs::remove(folder_ / rel);
      } else if (there && chance(0.1) && !load_state(folder_).conflicts.contains(rel)) {
        // Moved to a free name, possibly into a sub-folder.
        auto to = "개발 지침/" + std::string(chance(0.5) ? "sub/" : "") + "n" + std::to_string(i) + "-" +
                  std::to_string(round_) + ".md";
        fs::create_directories((folder_ / to).parent_path());
        fs::rename(folder_ / rel, folder_ / to);
      }
    }
    if (fs::exists(folder_ / kSkillDir / "SKILL.md") && chance(0.3))
      write_local(kSkillDir + "/SKILL.md", skill_main("body " + token('L')));
    for (int i = 0; i < kSkillFiles; ++i) {
      auto rel = kSkillDir + "/f" + std::to_string(i) + ".py";
      if (!fs::exists(folder_ / kSkillDir / "SKILL.md")) break;
      if (chance(0.3)) {
        write_local(rel, "f" + std::to_string(i) + " " + token('L') + "\n");
      } else if (fs::exists(folder_ / rel) && chance(0.1) && deletable(rel)) {
        fs::remove(folder_ / rel);
      }
    }
  }

  void server_changes() {
    std::set<std::string> names;
    std::int64_t skill = 0;
    for (const auto& [id, item] : server_.items(kNs)) {
      if (item["kind"] == "skill") {
        skill = id;
        continue;
      }
      names.insert(item["name"].get<std::string>());
      if (chance(0.3)) {
        auto t = token('S');
        watch_.insert(t);
        server_.change(kNs, id, {{"body", "server " + t}});
      } else if (chance(0.1)) {
        server_.remove(kNs, id);
      } else if (chance(0.1)) {
        server_.change(kNs, id, {{"folder", "moved"}, {"name", "m" + std::to_string(round_) + "-" + std::to_string(id) + ".md"}});
      }
    }
    for (int i = 0; i < kInstructions; ++i) {
      auto name = "n" + std::to_string(i) + ".md";
      if (!names.contains(name) && chance(0.2)) {
        auto t = token('S');
        watch_.insert(t);
        server_.add_instruction(kNs, "", name, "server new " + t);
      }
    }
    if (skill && chance(0.3)) {
      auto t = token('S');
      watch_.insert(t);
      server_.change(kNs, skill, {{"body", "server body " + t}});
    }
    if (skill && chance(0.3)) {
      auto files = server_.item(kNs, skill).value()["files"];
      auto i = std::uniform_int_distribution<int>(0, kSkillFiles - 1)(rng_);
      auto path = "f" + std::to_string(i) + ".py";
      auto t = token('S');
      watch_.insert(t);
      json out = json::array();
      for (const auto& f : files)
        if (f["path"] != path) out.push_back(f);
      out.push_back({{"path", path}, {"text", "server " + t + "\n"}});
      server_.change(kNs, skill, {{"files", out}});
    }
  }

  void answer(const Summary& s) {
    for (const auto& c : s.conflicts) {
      if (chance(0.4)) continue;  // left open for now
      bool keep = chance(0.5);
      if (!keep && c.why != "server_deleted") {
        // The user throws the local version away on purpose.
        for (const auto& t : tokens_in(get(folder_ / c.path))) watch_.erase(t);
      }
      auto r = resolve(*api_, folder_, kNs, c.path, keep);
      // A skill's revision also moves when the run wrote another of its files after
      // the conflict was recorded; then the answer waits for the next run.
      if (!r) {
        EXPECT_EQ(r.error().text(), "그사이 서버에서 또 바뀌었습니다. 다시 동기화한 뒤 고르십시오") << c.path;
        EXPECT_TRUE(load_state(folder_).conflicts.contains(c.path));
      }
    }
    if (!s.deletes.empty()) {
      auto r = decide_delete(folder_, s.deletes, chance(0.5));
      EXPECT_TRUE(r);
    }
  }

  void check() {
    std::set<std::string> found = found_besides({});
    for (const auto& t : watch_) EXPECT_TRUE(found.contains(t)) << t << " was lost";
  }

  testing::KnowledgeServer server_;
  std::unique_ptr<client::Api> api_;
  fs::path base_, folder_;
  std::mt19937 rng_;
  std::set<std::string> watch_;
  int round_ = 0;
  int count_ = 0;
};

TEST(SyncPropertyTest, NothingWrittenIsLost) {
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
