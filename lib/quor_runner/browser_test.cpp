#include "quor_runner/browser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "quor_browser/test_image.hpp"
#include "quor_browser/test_pages.hpp"
#include "quor_browser/test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quor_remote::ErrCode;
using quor_remote::Mode;
using quor_remote::Reply;
using quor_runner::browser::handle;

using EnvVar = quor_sys::testing::EnvVar;

const Reply::Err* err(const Reply& r) { return std::get_if<Reply::Err>(&r.kind); }
const quor_browser::Outcome* outcome(const Reply& r) {
  auto* b = std::get_if<Reply::Browser>(&r.kind);
  return b ? &b->outcome : nullptr;
}

// A configuration directory of its own and no browser anywhere: an action that passes
// the gates ends at the missing browser, before anything starts.
class BrowserGates : public ::testing::Test {
 protected:
  quor_test::TempDir dir;
  EnvVar config{"QUOR_CONFIG_DIR", dir.path().string()};
  EnvVar bin{"QUOR_BROWSER_BIN", std::nullopt};
  EnvVar path{"PATH", (dir.path() / "empty").string()};
};

TEST_F(BrowserGates, ModeApprovalHostsAndShape) {
  const json click = {{"action", "click"}, {"ref", "e1"}};
  const json snapshot = {{"action", "snapshot"}};
  const std::string no_browser = "이 컴퓨터에 쓸 수 있는 브라우저가 없습니다";
  struct Case {
    const char* what;
    Mode mode;
    json action;
    bool approved;
    ErrCode code;
    std::string message;
  };
  const Case cases[] = {
      {"click in read_only", Mode::ReadOnly, click, true, ErrCode::Refused,
       "이 컴퓨터의 실행 권한이 '읽기 전용'이라 브라우저에서 누르거나 입력하지 않습니다"},
      {"key in read_only", Mode::ReadOnly, {{"action", "key"}, {"key", "tab"}}, false, ErrCode::Refused,
       "이 컴퓨터의 실행 권한이 '읽기 전용'이라 브라우저에서 누르거나 입력하지 않습니다"},
      {"click in ask unapproved", Mode::Ask, click, false, ErrCode::Refused, "승인이 필요한 브라우저 조작입니다"},
      {"type in allowlist unapproved", Mode::Allowlist, {{"action", "type"}, {"ref", "e1"}, {"text", "x"}}, false,
       ErrCode::Refused, "승인이 필요한 브라우저 조작입니다"},
      {"click in ask approved", Mode::Ask, click, true, ErrCode::NotFound, no_browser},
      {"click in auto unapproved", Mode::Auto, click, false, ErrCode::NotFound, no_browser},
      {"snapshot in read_only", Mode::ReadOnly, snapshot, false, ErrCode::NotFound, no_browser},
      {"snapshot in ask", Mode::Ask, snapshot, false, ErrCode::NotFound, no_browser},
      {"open outside allow", Mode::Auto, {{"action", "open"}, {"url", "https://www.example.org/"}}, true,
       ErrCode::Refused, "이번 작업에서 허용하지 않은 주소입니다"},
      {"open file", Mode::Auto, {{"action", "open"}, {"url", "file:///etc/passwd"}}, true, ErrCode::Refused,
       "이번 작업에서 허용하지 않은 주소입니다"},
  };
  for (const auto& c : cases) {
    Reply r = handle(c.mode, c.action, c.approved, {"example.org"});
    ASSERT_TRUE(err(r)) << c.what;
    EXPECT_EQ(err(r)->code, c.code) << c.what;
    EXPECT_EQ(err(r)->message, c.message) << c.what;
  }
  Reply bad = handle(Mode::Auto, {{"action", "fly"}}, true, {});
  ASSERT_TRUE(err(bad));
  EXPECT_EQ(err(bad)->code, ErrCode::Other);
  EXPECT_TRUE(err(bad)->message.starts_with("브라우저 요청 모양이 맞지 않습니다: ")) << err(bad)->message;
  EXPECT_FALSE(fs::exists(dir.path() / "browser-profile"));
}

TEST(BrowserPages, Allowed) {
  using quor_runner::browser::page_allowed;
  struct Case {
    std::vector<std::string> allow;
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {{"example.org"}, "https://example.org/x", true},
      {{"example.org"}, "https://www.example.org/", false},
      {{"*.example.org"}, "https://www.example.org/", true},
      {{"*.example.org"}, "https://example.org/x", true},
      {{"*"}, "https://example.org/", false},
      {{"*"}, "about:blank", true},
      {{}, " about:blank ", true},
      {{}, "", false},  // an address that could not be read
      {{}, "https://example.org/", false},
      {{"example.org"}, "file:///etc/passwd", false},
      {{"127.0.0.1:8080"}, "http://127.0.0.1:8080/a", true},
      {{"127.0.0.1:8080"}, "http://127.0.0.1:8081/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_allowed(c.allow, c.url), c.want) << c.url;
}

TEST_F(BrowserGates, BinaryFallsBackToTheSystemBrowserFile) {
  EXPECT_EQ(quor_runner::browser::binary(), std::nullopt);
  fs::path chrome = dir.path() / "Google Chrome";
  std::ofstream(chrome) << "x";
  fs::create_directories(quor_runner::browser::store_dir());
  std::ofstream(quor_runner::browser::system_file()) << " " << chrome.string() << "\n";
  EXPECT_EQ(quor_runner::browser::binary(), chrome);
  fs::remove(chrome);
  EXPECT_EQ(quor_runner::browser::binary(), std::nullopt);
}

// Real Chromium: a page that leaves the allowed hosts is left for the blank page, and
// secrets in the page text are masked while the address stays as it was.
TEST(BrowserTool, LeavingTheAllowedHostsAndMasking) {
  quor_test::TempDir dir;
  quor_test::PageServer site(quor_test::demo_site);
  EnvVar config("QUOR_CONFIG_DIR", dir.path().string());
  EnvVar bin("QUOR_BROWSER_BIN", fs::absolute("../quor_browser/testdata/chromium-test.sh").string());
  const std::vector<std::string> allow = {"127.0.0.1:" + std::to_string(site.port())};

  const std::string token = "ghp_" + std::string("Zq8rT2vLm4Nx7Kp1Wd5Ys9Bh3Fj6Gc0Ae2Ru");
  Reply searched = handle(Mode::ReadOnly, {{"action", "open"}, {"url", site.origin() + "/search?q=" + token}}, false,
                          allow);
  ASSERT_TRUE(outcome(searched)) << (err(searched) ? err(searched)->message : "");
  EXPECT_TRUE(outcome(searched)->ok) << outcome(searched)->error.value_or("");
  EXPECT_NE(outcome(searched)->text.find("- 검색: "), std::string::npos) << outcome(searched)->text;
  EXPECT_EQ(outcome(searched)->text.find(token), std::string::npos);
  EXPECT_NE(outcome(searched)->url.find(token), std::string::npos);

  // The title and the description of the element acted on are the page's words too.
  Reply keyed = handle(Mode::Auto, {{"action", "open"}, {"url", site.origin() + "/token?" + token}}, false, allow);
  ASSERT_TRUE(outcome(keyed) && outcome(keyed)->ok) << (err(keyed) ? err(keyed)->message : "");
  EXPECT_EQ(outcome(keyed)->title.find(token), std::string::npos) << outcome(keyed)->title;
  EXPECT_NE(outcome(keyed)->title.find("[MASKED"), std::string::npos) << outcome(keyed)->title;
  std::smatch field;
  ASSERT_TRUE(std::regex_search(outcome(keyed)->text, field, std::regex("textbox \"키\"[^\\n]*\\[ref=(e[0-9]+)\\]")))
      << outcome(keyed)->text;
  Reply clicked = handle(Mode::Auto, {{"action", "click"}, {"ref", field[1].str()}}, false, allow);
  ASSERT_TRUE(outcome(clicked) && outcome(clicked)->ok) << (err(clicked) ? err(clicked)->message : "");
  ASSERT_TRUE(outcome(clicked)->target);
  EXPECT_EQ(outcome(clicked)->target->find(token), std::string::npos) << *outcome(clicked)->target;
  EXPECT_NE(outcome(clicked)->target->find("[MASKED"), std::string::npos) << *outcome(clicked)->target;
  EXPECT_EQ(outcome(clicked)->title.find(token), std::string::npos);

  // An ordinary page and one that breaks JSON.stringify are judged alike: the address
  // is the browser's, not what the page's scripts say.
  for (const char* path : {"/away", "/away-fooled"}) {
    Reply away = handle(Mode::Auto, {{"action", "open"}, {"url", site.origin() + path}}, false, allow);
    ASSERT_TRUE(outcome(away) && outcome(away)->ok) << path;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(outcome(away)->text, m, std::regex("link \"밖으로\" \\[ref=(e[0-9]+)\\]")))
        << outcome(away)->text;
    Reply left = handle(Mode::Auto, {{"action", "click"}, {"ref", m[1].str()}}, false, allow);
    ASSERT_TRUE(outcome(left)) << path;
    EXPECT_EQ(*outcome(left), (quor_browser::Outcome{
                                  .error = "허용하지 않은 주소(localhost)로 넘어가 빈 페이지로 되돌렸습니다"}))
        << path;
    Reply now = handle(Mode::ReadOnly, {{"action", "snapshot"}}, false, allow);
    ASSERT_TRUE(outcome(now) && outcome(now)->ok) << path;
    EXPECT_EQ(outcome(now)->url, "about:blank") << path;
  }

  fs::path profile = dir.path() / "browser-profile";
  EXPECT_TRUE(fs::exists(profile / "DevToolsActivePort"));
  quor_runner::browser::close();
  EXPECT_FALSE(fs::exists(profile / "DevToolsActivePort"));
  EXPECT_FALSE(fs::exists(profile / "quor-browser.pid"));
}

// Real Chromium: the open check judges the host that the browser would go to. A
// backslash ends the authority for the browser, so the listed host after it is not
// the one asked for, and nothing reaches the other port.
TEST(BrowserTool, OpenCheckReadsTheAddressAsTheBrowserDoes) {
  quor_test::TempDir dir;
  quor_test::PageServer site(quor_test::demo_site);
  quor_test::Server other([](const std::string&) {
    return quor_test::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"};
  });
  EnvVar config("QUOR_CONFIG_DIR", dir.path().string());
  EnvVar bin("QUOR_BROWSER_BIN", fs::absolute("../quor_browser/testdata/chromium-test.sh").string());
  const std::string listed = "127.0.0.1:" + std::to_string(site.port());
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
  for (const std::string& url : {"http://" + elsewhere + "\\@" + listed + "/next",
                                "http://" + elsewhere + "\\" + listed + "/next",
                                "HTTP://" + elsewhere + "\\.@" + listed + "/next"}) {
    Reply r = handle(Mode::Auto, {{"action", "open"}, {"url", url}}, false, {listed});
    EXPECT_TRUE(err(r) && err(r)->message == "이번 작업에서 허용하지 않은 주소입니다") << url;
  }
  // The listed host itself still opens, and the browser never asked the other one.
  Reply ok = handle(Mode::Auto, {{"action", "open"}, {"url", site.origin() + "/next"}}, false, {listed});
  ASSERT_TRUE(outcome(ok) && outcome(ok)->ok) << (err(ok) ? err(ok)->message : outcome(ok)->error.value_or(""));
  EXPECT_EQ(other.connections(), 0u);
  quor_runner::browser::close();
}

// A page of the allowed host whose frame shows a red page of another host (the same
// server under another name).
quor_test::Page framing_site(const std::string& target) {
  if (target == "/framed")
    return {R"(<!doctype html><html><head><title>액자</title></head><body style="margin:0;background:#fff">
<iframe id="f" style="width:900px;height:500px;border:0"></iframe>
<script>document.getElementById('f').src = 'http://localhost:' + location.port + '/red'</script></body></html>)"};
  if (target == "/red")
    return {"<!doctype html><html><body style=\"margin:0;background:#f00;height:100vh\">밖</body></html>"};
  return {"not found", "text/plain", 404};
}

// Real Chromium: frames answer to the same allow list as the page, so a screenshot
// shows nothing of a frame of another host.
TEST(BrowserTool, ScreenshotsLeaveOutFramesOfOtherHosts) {
  quor_test::TempDir dir;
  quor_test::PageServer site(framing_site);
  EnvVar config("QUOR_CONFIG_DIR", dir.path().string());
  EnvVar bin("QUOR_BROWSER_BIN", fs::absolute("../quor_browser/testdata/chromium-test.sh").string());
  const std::vector<std::string> allow = {"127.0.0.1:" + std::to_string(site.port())};
  Reply page = handle(Mode::Auto, {{"action", "open"}, {"url", site.origin() + "/framed"}}, false, allow);
  ASSERT_TRUE(outcome(page) && outcome(page)->ok) << (err(page) ? err(page)->message : outcome(page)->error.value_or(""));
  Reply shot = handle(Mode::Auto, {{"action", "screenshot"}}, false, allow);
  ASSERT_TRUE(outcome(shot) && outcome(shot)->ok) << (err(shot) ? err(shot)->message : outcome(shot)->error.value_or(""));
  auto image = quor_test::screenshot_of(*outcome(shot));
  ASSERT_TRUE(image);
  EXPECT_EQ(quor_test::red_pixels(*image), 0u);
  quor_runner::browser::close();
}

}  // namespace
