// Browser actions against real headless Chromium and a loopback site. One browser
// serves the whole suite, as it serves the calls of a runner.
#include "quor_browser/browser_fixture.hpp"
#include "quor_browser/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "quor_browser/launch.hpp"
#include "quor_browser/test_image.hpp"
#include "quor_browser/test_pages.hpp"
#include "quor_browser/test_server.hpp"
#include "quor_remote/text.hpp"

namespace {

namespace fs = std::filesystem;
using quor_browser::Action;
using quor_browser::Outcome;

// The reference of the first line that starts with the role and name, e.g. `button "누르기"`.
std::string ref_of(const std::string& snapshot, const std::string& line_start) {
  std::regex re("- " + line_start + "[^\\n]*\\[ref=(e[0-9]+)\\]");
  std::smatch m;
  return std::regex_search(snapshot, m, re) ? m[1].str() : "";
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Chromium : public quor_test::BrowserSuite<quor_test::demo_site> {
 protected:
  static Outcome open(const std::string& path) { return act(Action::Open{site_->origin() + path}); }
};

TEST_F(Chromium, OpenAndClick) {
  Outcome page = open("/");
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  EXPECT_EQ(page.url, site_->origin() + "/");
  EXPECT_EQ(page.title, "시작");
  EXPECT_NE(page.text.find("- heading \"Demo\" [h1]\n"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("- 아직\n"), std::string::npos) << page.text;
  std::string button = ref_of(page.text, "button \"누르기\"");
  ASSERT_FALSE(button.empty()) << page.text;

  Outcome clicked = act(Action::Click{button});
  ASSERT_TRUE(clicked.ok) << clicked.error.value_or("");
  EXPECT_EQ(clicked.target, "button \"누르기\"");
  EXPECT_NE(clicked.text.find("- 눌렀다\n"), std::string::npos) << clicked.text;

  Outcome link = act(Action::Click{ref_of(clicked.text, "link \"다음\"")});
  ASSERT_TRUE(link.ok) << link.error.value_or("");
  EXPECT_EQ(link.url, site_->origin() + "/next");
  EXPECT_EQ(link.title, "다음");

  Outcome stale = act(Action::Click{button + " "});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.error, button + "  는 지금 화면에 없다. snapshot 을 다시 보고 고른다");
  EXPECT_TRUE(stale.url.empty() && stale.title.empty() && stale.text.empty());
}

TEST_F(Chromium, TypeWithSubmitThenBack) {
  Outcome page = open("/");
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  std::string box = ref_of(page.text, "textbox \"검색어\"");
  ASSERT_FALSE(box.empty()) << page.text;

  Outcome typed = act(Action::Type{box, "사과 파이", false});
  ASSERT_TRUE(typed.ok) << typed.error.value_or("");
  EXPECT_EQ(typed.url, site_->origin() + "/");  // no Enter, no navigation
  EXPECT_NE(typed.text.find("값=\"사과 파이\""), std::string::npos) << typed.text;

  Outcome submitted = act(Action::Type{box, "배 파이", true});
  ASSERT_TRUE(submitted.ok) << submitted.error.value_or("");
  EXPECT_EQ(submitted.title, "검색");
  EXPECT_NE(submitted.text.find("- 검색: 배 파이\n"), std::string::npos) << submitted.text;

  Outcome back = act(Action::Back{});
  ASSERT_TRUE(back.ok) << back.error.value_or("");
  EXPECT_EQ(back.url, site_->origin() + "/");
}

TEST_F(Chromium, SelectAndKeys) {
  Outcome page = open("/");
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  std::string select = ref_of(page.text, "combobox \"과일\"");
  ASSERT_FALSE(select.empty()) << page.text;

  Outcome picked = act(Action::Select{select, "바나나"});  // the visible text, trimmed
  ASSERT_TRUE(picked.ok) << picked.error.value_or("");
  EXPECT_NE(picked.text.find("- 고른 것: b\n"), std::string::npos) << picked.text;
  Outcome none = act(Action::Select{select, " 포도"});
  EXPECT_EQ(none.error, " 포도 라는 선택지가 없다");

  // PageDown scrolls the page wherever the focus is on it.
  Outcome down = act(Action::Key{" PAGEDOWN "});
  ASSERT_TRUE(down.ok) << down.error.value_or("");
  EXPECT_NE(down.text.find("- 내려감\n"), std::string::npos) << down.text;
  EXPECT_EQ(act(Action::Key{"ArrowLeft"}).error,
            "key 는 Enter·Tab·Escape·Backspace·ArrowDown·ArrowUp·PageDown·PageUp·Space 가운데 하나다");
}

TEST_F(Chromium, ScreenshotAndTextBudget) {
  ASSERT_TRUE(open("/").ok);
  Outcome shot = act(Action::Screenshot{});
  ASSERT_TRUE(shot.ok) << shot.error.value_or("");
  ASSERT_TRUE(shot.jpeg_b64);
  EXPECT_TRUE(shot.text.empty());
  std::string jpeg = quor_test::decode_b64(*shot.jpeg_b64);
  ASSERT_GT(jpeg.size(), 1000u);
  EXPECT_TRUE(quor_remote::media_head(jpeg));
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");

  ASSERT_TRUE(open("/long").ok);
  Outcome text = act(Action::Text{});
  ASSERT_TRUE(text.ok) << text.error.value_or("");
  EXPECT_TRUE(text.truncated);
  EXPECT_EQ(text.text.size(), 12000u * 3);  // 12000 Korean syllables of three bytes
  EXPECT_EQ(text.title, "긴 글");
}

// Every dialog is answered as it opens: the alert while the page loads is accepted,
// a confirm and a prompt are dismissed, and nothing waits on them.
TEST_F(Chromium, DialogsAreAnswered) {
  Outcome page = open("/dialogs");
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  EXPECT_EQ(page.title, "알림 뒤");
  struct Case {
    const char* button;
    const char* shows;
  };
  for (Case c : {Case{"확인", "- 아니오\n"}, Case{"묻기", "- null\n"}}) {
    Outcome clicked = act(Action::Click{ref_of(page.text, std::string("button \"") + c.button + "\"")});
    ASSERT_TRUE(clicked.ok) << c.button << ": " << clicked.error.value_or("");
    EXPECT_NE(clicked.text.find(c.shows), std::string::npos) << clicked.text;
  }
  Outcome after = act(Action::Text{});
  ASSERT_TRUE(after.ok) << after.error.value_or("");
  EXPECT_EQ(after.title, "알림 뒤");
}

// Two calls at once on one profile take turns instead of aborting each other's
// navigation.
TEST_F(Chromium, CallsOnOneProfileTakeTurns) {
  Outcome a, b;
  std::thread other([&] { a = open("/slow?a"); });
  b = open("/slow?b");
  other.join();
  ASSERT_TRUE(a.ok) << a.error.value_or("");
  ASSERT_TRUE(b.ok) << b.error.value_or("");
  EXPECT_EQ(a.url, site_->origin() + "/slow?a");
  EXPECT_EQ(b.url, site_->origin() + "/slow?b");
}

TEST_F(Chromium, TitleIsBounded) {
  for (Outcome o : {open("/title"), act(Action::Text{})}) {
    ASSERT_TRUE(o.ok) << o.error.value_or("");
    EXPECT_EQ(o.title.size(), 1000u);  // not printed whole: 3,000,000 characters before the cut
    EXPECT_EQ(o.title.find_first_not_of('x'), std::string::npos);
  }
}

// A pop-up that a click opens takes the actions along, with no document rule too: the
// click describes it, and the next action drives it.
TEST_F(Chromium, APopupTheClickOpensIsFollowed) {
  Outcome page = open("/popup");
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  Outcome clicked = act(Action::Click{ref_of(page.text, "button \"새 창\"")});
  ASSERT_TRUE(clicked.ok) << clicked.error.value_or("");
  EXPECT_EQ(clicked.url, site_->origin() + "/next");
  EXPECT_NE(clicked.text.find("Next page"), std::string::npos) << clicked.text;
  Outcome now = act(Action::Snapshot{});
  ASSERT_TRUE(now.ok) << now.error.value_or("");
  EXPECT_EQ(now.url, site_->origin() + "/next");
  EXPECT_EQ(now.title, "다음");
}

// Declared last: the browser found again, starts on one profile serialised, and close.
TEST_F(Chromium, ReuseSerialisedStartsAndClose) {
  auto first = quor_browser::launch::start(config_);
  ASSERT_TRUE(first) << first.error().message();
  auto again = quor_browser::launch::start(config_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);

  std::ifstream pid_file(config_.profile_dir / "quor-browser.pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(act(Action::Close{}).ok);
  EXPECT_FALSE(fs::exists(config_.profile_dir / "DevToolsActivePort"));
  EXPECT_FALSE(fs::exists(config_.profile_dir / "quor-browser.pid"));
  // Ended and reaped: no zombie of it stays behind.
  for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(process_gone(pid));

  // Two calls at once on a profile with no browser: one starts it, the other reuses it.
  std::string a, b;
  std::thread other([&] { a = quor_browser::launch::start(config_).value_or("failed a"); });
  b = quor_browser::launch::start(config_).value_or("failed b");
  other.join();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.starts_with("ws://127.0.0.1:")) << a;
}

// Other schemes are refused before a browser is started.
TEST(BrowserRun, SchemesRefusedBeforeAnyStart) {
  quor_test::TempDir dir;
  quor_browser::Config config{.profile_dir = dir.path() / "profile", .executable = dir.path() / "none"};
  for (const char* url : {"file:///etc/passwd", "about:config", "javascript:alert(1)", "ftp://example.org/",
                          " FILE:///x"}) {
    Outcome o = quor_browser::run(config, Action{Action::Open{url}});
    EXPECT_FALSE(o.ok) << url;
    EXPECT_EQ(o.error, "http:// 나 https:// 로 시작하는 주소만 연다") << url;
  }
  EXPECT_FALSE(fs::exists(config.profile_dir));
  for (const char* url : {" HTTPS://example.org/", "http://", "About:Blank"})
    EXPECT_EQ(quor_browser::check_scheme(url), std::nullopt) << url;
  // Close with no browser running is still a success.
  EXPECT_TRUE(quor_browser::run(config, Action{Action::Close{}}).ok);
}

}  // namespace
