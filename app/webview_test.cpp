// The main web view's hooks that bring the page back when the engine's process that
// showed it ends.
#include "webview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headless.hpp"

namespace quor_app::webview {
namespace {

using namespace std::chrono_literals;

// At once, then after waits that double while the ends come close together; given up
// after the last wait; an end long after the one before starts over.
TEST(PageProcessRestarts, WaitsDoubleWhileEndsComeCloseAndGiveUpAfterTheLast) {
  const auto t0 = platform::Clock::now();
  struct Case {
    platform::Clock::duration at;  // since t0
    std::optional<std::chrono::milliseconds> wait;
  };
  const Case cases[] = {
      {0s, 0ms},   {1s, 1000ms},  {4s, 2000ms},  {9s, 4000ms}, {18s, 8000ms},
      {27s, std::nullopt},        // the sixth in a row
      {30s, std::nullopt},        // still given up
      {91s, 0ms},                 // more than a minute after the last one: anew
      {92s, 1000ms},
  };
  Restarts restarts;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.at).count());
    EXPECT_EQ(restarts.ended(t0 + c.at), c.wait);
  }
}

// The hook says why the window goes blank for a moment and asks the loop for the page;
// once the ends come too often it says that it gives up, and asks for nothing more.
TEST(PageProcessRestarts, TheHookLogsAndAsksTheLoopForThePage) {
  headless::HeadlessPlatform platform;
  auto hooks = main_hooks(nullptr, platform.proxy());
  ASSERT_TRUE(hooks.on_process_ended);
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i <= Restarts::kWaits.size(); ++i) hooks.on_process_ended();
  std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::chrono::milliseconds> asked;
  std::size_t stopped = 0;
  while (auto e = platform.channel->try_pop()) {
    if (auto* r = std::get_if<UserEvent::ReloadPage>(&e->value)) asked.push_back(r->after);
    stopped += std::holds_alternative<UserEvent::PageStopped>(e->value);
  }
  EXPECT_EQ(asked, std::vector<std::chrono::milliseconds>(Restarts::kWaits.begin(), Restarts::kWaits.end()));
  // ... and the window is to say it (the page cannot).
  EXPECT_EQ(stopped, 1u);
  EXPECT_THAT(log, ::testing::StartsWith("quor-desktop: 화면을 그리던 프로세스가 끝나 화면을 다시 띄웁니다\n"
                                         "quor-desktop: 화면을 그리던 프로세스가 끝나 화면을 다시 띄웁니다 (1초 뒤)\n"));
  EXPECT_THAT(log, ::testing::EndsWith("quor-desktop: 화면을 그리던 프로세스가 거듭 끝나 화면을 더 띄우지 않습니다. "
                                       "앱을 다시 시작하십시오.\n"));
}

}  // namespace
}  // namespace quor_app::webview
