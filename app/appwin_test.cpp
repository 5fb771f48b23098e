#include "appwin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

} // namespace
} // namespace quor_app::appwin
