#include "filesync.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "quor_runner/filesync_test_server.hpp"

namespace quor_app::filesync {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class SyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("quor-sync-app-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "config");
    fs::create_directories(root / "folder");
    server_url = server.url();
  }
  void TearDown() override {
    if (sync)
      sync->wait_idle();
    fs::remove_all(root);
  }
  std::shared_ptr<Sync> make(fs::path config = {}) {
    Env env;
    env.config_dir = config.empty() ? root / "config" : config;
    env.session = [this]() -> std::expected<host::Session, std::string> {
      if (!logged_in)
        return std::unexpected(std::string("먼저 로그인하십시오."));
      return host::Session{server_url, "s=1", "u"};
    };
    env.post = [this](const json &m) {
      std::lock_guard lock(mutex);
      posted.push_back(m);
    };
    env.send = [this](UserEvent e) {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(e));
    };
    env.reveal = [this](const fs::path &p) {
      std::lock_guard lock(mutex);
      revealed.push_back(p);
      return std::string();
    };
    sync = Sync::create(std::move(env));
    return sync;
  }
  std::vector<json> take() {
    std::lock_guard lock(mutex);
    return std::exchange(posted, {});
  }

  quor_runner::filesync::testing::KnowledgeServer server;
  std::string server_url;
  bool logged_in = true;
  fs::path root;
  std::shared_ptr<Sync> sync;
  std::mutex mutex;
  std::vector<json> posted;
  std::vector<UserEvent> sent;
  std::vector<fs::path> revealed;
};

TEST_F(SyncTest, TheMappingFileKeepsOnlyWellFormedEntries) {
  std::ofstream(root / "config" / "desktop-sync.json")
      << R"([{"server":"https://a","ns":3,"folder":"/f","readonly":true},
            {"server":"https://a","ns":4,"folder":"/g","readonly":"yes"},
            {"server":"https://a","ns":"5","folder":"/h"},
            {"server":"https://a","ns":18446744073709551615,"folder":"/i"},
            {"ns":6,"folder":"/j"}, 7])";
  auto list = read_mappings(root / "config");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Mapping{"https://a", "/f", 3, true}));
  EXPECT_EQ(list[1], (Mapping{"https://a", "/g", 4, false}));

  ASSERT_TRUE(write_mappings(root / "config" / "new", list));
  std::ifstream in(root / "config" / "new" / "desktop-sync.json");
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"folder\": \"/f\",\n    \"ns\": 3,\n    "
                              "\"readonly\": true,\n    \"server\": \"https://a\"\n  },"))
      << text;
  EXPECT_EQ(read_mappings(root / "config" / "new"), list);

  for (const char *bad : {"{}", "not json", "\"x\""}) {
    std::ofstream(root / "config" / "desktop-sync.json") << bad;
    EXPECT_TRUE(read_mappings(root / "config").empty()) << bad;
  }
}

TEST_F(SyncTest, TheSchedulerWaitsItsPeriodThenRunsTheFoldersOfThisServer) {
  server.add_instruction(5, "", "a.md", "alpha");
  std::ofstream(root / "config" / "desktop-sync.json")
      << json::array({{{"server", server_url},
                       {"ns", 5},
                       {"folder", (root / "folder").string()},
                       {"readonly", false}},
                      {{"server", "https://other.example"},
                       {"ns", 6},
                       {"folder", "/elsewhere"},
                       {"readonly", false}}})
             .dump();
  make();
  // The clock: each sleep waits until the test lets one period pass.
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0, slept = 0;
  std::vector<std::chrono::seconds> periods;
  sync->start_scheduler([&](std::chrono::seconds period) {
    std::unique_lock lock(m);
    periods.push_back(period);
    ++slept;
    cv.notify_all();
    cv.wait(lock, [&] { return ticks >= slept || ticks < 0; });
    return ticks >= 0;
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return slept == 1; });
  }
  EXPECT_TRUE(
      take().empty()); // nothing runs before the first period has passed
  {
    std::lock_guard lock(m);
    ticks = 1;
    cv.notify_all();
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return slept == 2; });
  }
  sync->wait_idle();
  auto msgs = take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["busy"], true);
  EXPECT_EQ(msgs[0]["folder"], (root / "folder").string());
  EXPECT_EQ(msgs[1]["busy"], false);
  EXPECT_EQ(msgs[1]["changed"], true);
  EXPECT_EQ(msgs[1]["last"]["report"]["pulled"], json::array({"개발 지침/a.md"}));
  EXPECT_TRUE(fs::exists(root / "folder" / "개발 지침" / "a.md"));
  EXPECT_EQ(periods[0], std::chrono::seconds(45));
  {
    std::lock_guard lock(m);
    ticks = -1;
    cv.notify_all();
  }
  // A cycle without a login starts nothing.
  logged_in = false;
  sync->cycle();
  sync->wait_idle();
  EXPECT_TRUE(take().empty());
}

TEST_F(SyncTest, PageMessagesMapRunAndForgetAFolder) {
  make();
  sync->on_message({{"type", "filesync"}, {"op", "status"}}); // no ns: ignored
  sync->on_message({{"type", "filesync"}, {"op", "status"}, {"ns", 0}});
  EXPECT_TRUE(take().empty());

  sync->on_message({{"type", "filesync"}, {"op", "status"}, {"ns", 5}});
  auto msgs = take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(
      msgs[0].dump(),
      R"({"busy":false,"folder":null,"last":null,"ns":5,"readonly":false,"type":"filesync-state"})");

  sync->on_message(
      {{"type", "filesync"}, {"op", "pick"}, {"ns", 5}, {"readonly", true}});
  ASSERT_EQ(sent.size(), 1u);
  auto *pick = std::get_if<UserEvent::PickSyncFolder>(&sent[0].value);
  ASSERT_NE(pick, nullptr);
  EXPECT_EQ(pick->ns, 5u);
  EXPECT_TRUE(pick->read_only);
  EXPECT_TRUE(take().empty());

  sync->folder_picked(5, root / "folder", true);
  sync->wait_idle();
  msgs = take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["readonly"], true);
  EXPECT_EQ(msgs[1]["changed"], false); // nothing on the server
  EXPECT_EQ(read_mappings(root / "config"),
            (std::vector<Mapping>{
                {server_url, (root / "folder").string(), 5, true}}));

  // Another project may not take the same folder.
  sync->folder_picked(6, root / "folder", false);
  msgs = take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(
      msgs[0]["error"],
      "그 폴더는 다른 프로젝트와 동기화 중입니다. 다른 폴더를 고르십시오.");

  // A message without "readonly" makes the mapping read-write.
  sync->on_message({{"type", "filesync"},
                    {"op", "conflict"},
                    {"ns", 5},
                    {"path", "개발 지침/a.md"}});
  msgs = take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["readonly"], false);
  EXPECT_EQ(msgs[0]["error"], "충돌 기록이 없습니다");
  EXPECT_FALSE(read_mappings(root / "config")[0].readonly);

  sync->on_message({{"type", "filesync"}, {"op", "reveal"}, {"ns", 5}});
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], root / "folder" / "개발 지침");

  sync->on_message({{"type", "filesync"}, {"op", "stop"}, {"ns", 5}});
  msgs = take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["folder"], nullptr);
  EXPECT_TRUE(read_mappings(root / "config").empty());

  // Without a mapping "now" only answers with the state.
  sync->on_message({{"type", "filesync"}, {"op", "now"}, {"ns", 5}});
  sync->wait_idle();
  msgs = take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["busy"], false);
}

TEST_F(SyncTest, AFailedWriteOfTheMappingsIsReported) {
  std::ofstream(root / "blocker") << "a file where the folder should be";
  make(root / "blocker");
  sync->folder_picked(5, root / "folder", false);
  sync->wait_idle();
  auto msgs = take();
  ASSERT_GE(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].contains("error"));
  EXPECT_TRUE(msgs[0]["error"].get<std::string>().starts_with(
      "동기화 폴더 목록을 저장하지 못했습니다: "));
  // The list in memory still holds the folder.
  EXPECT_TRUE(sync->find_mapping(server_url, 5));
}

} // namespace
} // namespace quor_app::filesync
