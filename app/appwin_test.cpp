#include "appwin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "headless.hpp"
#include "test_util.hpp"

namespace quor_app::appwin {
namespace {

using json = nlohmann::json;

class SettingsWindow : public test::ConfigDir {};

TEST_F(SettingsWindow, SaveWritesDesktopJsonFromThePagesValues) {
  auto failed = save_settings({{"server", "h.example"},
                               {"mode", "allowlist"},
                               {"editor", {"code", 3, "-g"}}},
                              config::Config{});
  ASSERT_FALSE(failed) << failed->dump();
  auto cfg = config::load();
  ASSERT_TRUE(cfg.address());
  EXPECT_EQ(*cfg.address(), "https://h.example");
  EXPECT_EQ(cfg.mode, quor_remote::Mode::Allowlist);
  EXPECT_EQ(cfg.editor, (std::vector<std::string>{"code", "-g"}));
  EXPECT_TRUE(cfg.reopen); // missing means true
  auto data = settings_data(cfg);
  EXPECT_EQ(data["server"], "https://h.example");
  EXPECT_EQ(data["mode"], "allowlist");
  EXPECT_EQ(data["auto_warning"],
            "전체 자동 실행은 확인 없이 이 컴퓨터에서 명령을 실행합니다.");
}

TEST_F(SettingsWindow, ABadAddressComesBackWithTheErrorAndTheTypedValues) {
  config::Config in_force;
  in_force.server_text = "https://old.example";
  struct Case {
    std::string server;
    bool insecure;
    std::string error_start;
  } cases[] = {
      {"https://h/x", false,
       "서버 주소에는 경로를 붙이지 않습니다: https://h/x"},
      {"http://10.0.0.5", false,
       "http://10.0.0.5 는 암호화되지 않은 http 입니다."},
  };
  for (const auto &c : cases) {
    ::testing::internal::CaptureStderr();
    auto back = save_settings({{"server", c.server},
                               {"insecure", c.insecure},
                               {"mode", "nonsense"},
                               {"reopen", false}},
                              in_force);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << c.server;
    EXPECT_TRUE((*back)["error"].get<std::string>().starts_with(c.error_start))
        << (*back)["error"];
    EXPECT_EQ((*back)["server"], c.server);
    EXPECT_EQ((*back)["mode"], "auto");
    EXPECT_EQ((*back)["reopen"], false);
    EXPECT_EQ((*back)["_old"], "https://old.example");
    EXPECT_TRUE(config::is_missing()) << c.server;
  }
}

TEST(AppWindowPage, OnlyTheWindowsOwnPage) {
  EXPECT_TRUE(is_own_page(0, "quorapp://localhost/settings.html#x"));
  EXPECT_TRUE(is_own_page(1, "quorapp://localhost/update.html"));
  EXPECT_FALSE(is_own_page(0, "quorapp://localhost/update.html"));
  EXPECT_FALSE(is_own_page(0, "quorapp://localhost/settings.html?x"));
  EXPECT_FALSE(is_own_page(1, "https://evil/update.html"));
}

TEST(AppWindowSize, TheHeightFitsThePrimaryMonitor) {
  struct Case {
    std::vector<platform::Monitor> monitors;
    double height;
  } cases[] = {
      {{{{0, 0}, 1600, 1600, 2}}, 700},                      // 800 points high
      {{{{0, 0}, 1440, 900, 1}}, 720},                       // 900 points: room enough
      {{{{0, 0}, 1000, 700, 1}, {{1000, 0}, 3000, 2000, 1}}, 600},  // the primary counts
      {{}, 720},                                             // no monitor known
      {{{{0, 0}, 0, 0, 0}}, 720},                            // no number
  };
  for (const auto &c : cases)
    EXPECT_EQ(fit_height(c.monitors, 720), c.height) << c.monitors.size();
}

TEST_F(SettingsWindow, OpenedWindowIsClampedAndKnowsItsOwnPageOnly) {
  headless::HeadlessPlatform platform;
  platform.monitor_list = {{{0, 0}, 1280, 800, 1}};
  mode_t old = ::umask(022);
  auto made = open_window(platform, platform.proxy(), kUpdate, "t", {560, 720}, false);
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(platform.last_window->spec.content, (platform::Size{560, 700}));
  // The web view keeps its data in a folder of the user's alone.
  EXPECT_EQ(platform.last_webview->spec.data_dir, dir / "desktop-appwin");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "desktop-appwin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(platform.last_window->active());
  auto &hooks = platform.last_webview->spec.hooks;
  EXPECT_TRUE(hooks.allow_navigation("quorapp://localhost/update.html#x"));
  EXPECT_FALSE(hooks.allow_navigation("quorapp://localhost/settings.html"));
  hooks.on_ipc("quorapp://localhost/update.html", "{}");
  auto e = platform.channel->try_pop();
  ASSERT_TRUE(e);
  auto &m = std::get<UserEvent::AppWindowMessage>(e->value);
  EXPECT_EQ(m.window, made->window->id());
  EXPECT_EQ(m.url, "quorapp://localhost/update.html");
  // Its page's process ending leaves a frozen window: the log says so.
  ASSERT_TRUE(hooks.on_process_ended);
  ::testing::internal::CaptureStderr();
  hooks.on_process_ended();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quor-desktop: 't' 창의 화면을 그리던 프로세스가 끝나 창이 멈췄습니다. 창을 닫고 다시 여십시오.\n");

  // Pushes reach the page only while it shows its own address.
  push(*made, json{{"head", "a\u2029b"}});
  platform.last_webview->current = "quorapp://localhost/settings.html";
  push(*made, json{{"head", "x"}});
  EXPECT_EQ(platform.last_webview->scripts,
            std::vector<std::string>{
                R"(window.quorShow && window.quorShow({"head":"a\u2029b"}))"});
}

} // namespace
} // namespace quor_app::appwin
