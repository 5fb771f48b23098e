// Hostile pages against real headless Chromium: a page that keeps moving between an
// allowed and a disallowed address, disallowed frames inside an allowed page, a page
// that never stops raising dialogs, and a pop-up that pushes the driven tab back.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quor_browser/browser_fixture.hpp"
#include "quor_browser/host.hpp"
#include "quor_browser/run.hpp"
#include "quor_browser/test_image.hpp"
#include "quor_browser/test_pages.hpp"
#include "quor_browser/test_server.hpp"

namespace {

using quor_browser::Action;
using quor_browser::Outcome;
using Clock = std::chrono::steady_clock;

// The disallowed pages are red and say so; nothing allowed is red.
constexpr std::string_view kSecret = "SECRET-B";

quor_test::Page site(const std::string& target) {
  // Moves to the disallowed name of the same server after 40 ms, and that page back.
  if (target == "/flip")
    return {R"(<!doctype html><html><head><title>ALLOWED-A</title></head>
<body style="margin:0;background:#0a0"><h1>ALLOWED-A</h1><p>allowed text</p>
<script>setTimeout(() => location.replace('http://localhost:' + location.port + '/flop'), 40)</script>
</body></html>)"};
  if (target == "/flop")
    return {R"(<!doctype html><html><head><title>SECRET-B</title></head>
<body style="margin:0;background:#f00;height:100vh"><h1>SECRET-B</h1><p>SECRET-B text</p>
<script>setTimeout(() => location.replace('http://127.0.0.1:' + location.port + '/flip'), 40)</script>
</body></html>)"};
  if (target == "/secret")
    return {R"(<!doctype html><html><head><title>SECRET-B</title></head>
<body style="margin:0;background:#f00;height:100vh"><h1>SECRET-B</h1></body></html>)"};
  // An allowed page with a frame of the address given after "?".
  if (target.starts_with("/framed?"))
    return {R"(<!doctype html><html><head><title>액자</title></head>
<body style="margin:0;background:#fff"><h1>FRAMED-A</h1>
<iframe src=")" + target.substr(8) + R"(" style="width:900px;height:500px;border:0"></iframe>
</body></html>)"};
  if (target == "/alerts")
    return {"<!doctype html><html><head><title>알림</title></head><body><script>while (true) alert('x')</script>"
            "</body></html>"};
  if (target == "/plain")
    return {"<!doctype html><html><head><title>보통</title></head><body><p>보통 페이지</p></body></html>"};
  // The page's visibility as it sees it, and a button that opens a pop-up.
  if (target == "/opener")
    return {R"HTML(<!doctype html><html><head><title>여는 쪽</title></head><body>
<p id="seen">보임: visible</p>
<button onclick="window.open('/plain')">새 창</button>
<button onclick="this.textContent = 'n' + (Number(this.textContent.slice(1)) + 1)">n0</button>
<script>document.addEventListener('visibilitychange',
  () => { document.getElementById('seen').textContent = '보임: ' + document.visibilityState })</script>
</body></html>)HTML"};
  return {"not found", "text/plain", 404};
}

std::string ref_of(const std::string& snapshot, const std::string& line_start) {
  std::regex re("- " + line_start + "[^\\n]*\\[ref=(e[0-9]+)\\]");
  std::smatch m;
  return std::regex_search(snapshot, m, re) ? m[1].str() : "";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class HostilePages : public quor_test::BrowserSuite<site> {
 protected:
  // A page caught between two documents may leave a call unanswered: such a call gives
  // up after 5 s rather than 20.
  static void SetUpTestSuite() {
    BrowserSuite::SetUpTestSuite();
    config_.time_budget = 5;
  }
  static Outcome open(const std::string& path) { return act(Action::Open{site_->origin() + path}); }
  void TearDown() override { act(Action::Open{"about:blank"}); }
};

// The content of every answer comes from the address that the answer names: while the
// page keeps moving, whatever is read under the allowed address holds nothing of the
// disallowed page. (Failing to read such a page is fine; an answer may also name the
// disallowed address, which the page check then refuses.)
TEST_F(HostilePages, ContentComesWithTheAddressItWasReadAt) {
  const std::string allowed = site_->origin() + "/flip";
  open("/flip");
  for (int round = 0; round < 12; ++round) {
    std::vector<Action::Kind> kinds = {Action::Snapshot{}, Action::Text{}, Action::Screenshot{}};
    if (round % 6 == 0) kinds.insert(kinds.begin(), Action::Open{allowed});
    for (const Action::Kind& kind : kinds) {
      Outcome o = act(kind);
      std::string name(Action{kind}.name());
      if (!o.ok || o.url != allowed) continue;
      EXPECT_EQ(o.title.find(kSecret), std::string::npos) << name << " round " << round;
      EXPECT_EQ(o.text.find(kSecret), std::string::npos) << name << " round " << round << "\n" << o.text;
      if (o.jpeg_b64) {
        auto image = quor_test::screenshot_of(o);
        ASSERT_TRUE(image) << "round " << round;
        EXPECT_EQ(quor_test::red_pixels(*image), 0u) << "round " << round;
      }
    }
  }
}

// A page that never stops raising dialogs fails its action on the time limit, and the
// next action does not inherit the hang: it runs on a fresh tab at its usual pace.
TEST_F(HostilePages, ABusyPageDoesNotHoldUpTheNextAction) {
  Outcome busy = open("/alerts");
  EXPECT_FALSE(busy.ok);
  quor_browser::Config patient = config_;
  patient.time_budget = 20;
  auto start = Clock::now();
  Outcome next = quor_browser::run(patient, Action{Action::Open{site_->origin() + "/plain"}});
  double took = seconds_since(start);
  ASSERT_TRUE(next.ok) << next.error.value_or("");
  EXPECT_EQ(next.title, "보통");
  EXPECT_LT(took, 15.0);  // a call on the stuck tab alone would wait 20 s
}

// A pop-up does not push the driven tab into the background: the page still sees
// itself visible, its clicks take their usual time and its screenshots work.
TEST_F(HostilePages, APopupLeavesTheDrivenTabInFront) {
  Outcome page = open("/opener");
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  const std::string counter = ref_of(page.text, "button \"n0\"");
  ASSERT_FALSE(counter.empty()) << page.text;
  auto start = Clock::now();
  Outcome first = act(Action::Click{counter});
  double usual = seconds_since(start);
  ASSERT_TRUE(first.ok) << first.error.value_or("");

  Outcome popped = act(Action::Click{ref_of(page.text, "button \"새 창\"")});
  ASSERT_TRUE(popped.ok) << popped.error.value_or("");
  EXPECT_EQ(popped.url, site_->origin() + "/opener");
  start = Clock::now();
  Outcome second = act(Action::Click{counter});
  double after = seconds_since(start);
  ASSERT_TRUE(second.ok) << second.error.value_or("");
  EXPECT_NE(second.text.find("n2"), std::string::npos) << second.text;
  EXPECT_NE(second.text.find("보임: visible"), std::string::npos) << second.text;
  EXPECT_LT(after, usual * 1.5 + 1.0) << "usual " << usual;
  Outcome shot = act(Action::Screenshot{});
  ASSERT_TRUE(shot.ok) << shot.error.value_or("");
  EXPECT_TRUE(quor_test::screenshot_of(shot));
}

// A disallowed page in a frame of an allowed one shows none of its pixels in a
// screenshot, whether the browser runs it in a process of its own (another site) or in
// the page's (the same site on another port); the page around it still shows.
TEST_F(HostilePages, ScreenshotsLeaveOutDisallowedFrames) {
  quor_test::PageServer other(site);
  quor_browser::Config ruled = config_;
  const std::uint16_t port = site_->port();
  ruled.document_allowed = [port](std::string_view url) {
    auto hp = quor_browser::host::split(url);
    return hp && hp->first == "127.0.0.1" && hp->second == port;
  };
  struct Case {
    const char* what;
    std::string frame;
  };
  const Case cases[] = {{"other site", "http://localhost:" + std::to_string(port) + "/secret"},
                        {"same site", other.origin() + "/secret"}};
  for (const Case& c : cases) {
    Outcome page = open("/framed?" + c.frame);
    ASSERT_TRUE(page.ok) << c.what << ": " << page.error.value_or("");
    // Without a rule the frame shows: the page really holds it.
    auto shown = quor_test::screenshot_of(act(Action::Screenshot{}));
    ASSERT_TRUE(shown) << c.what;
    EXPECT_GT(quor_test::red_pixels(*shown), 100'000u) << c.what;

    Outcome shot = quor_browser::run(ruled, Action{Action::Screenshot{}});
    ASSERT_TRUE(shot.ok) << c.what << ": " << shot.error.value_or("");
    EXPECT_EQ(shot.url, site_->origin() + "/framed?" + c.frame);
    auto image = quor_test::screenshot_of(shot);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(quor_test::red_pixels(*image), 0u) << c.what;
    std::size_t white = 0;
    for (std::size_t i = 0; i + 2 < image->rgb.size(); i += 3)
      if (image->rgb[i] > 240 && image->rgb[i + 1] > 240 && image->rgb[i + 2] > 240) ++white;
    EXPECT_GT(white, 500'000u) << c.what;  // the allowed page's own white
  }
}

}  // namespace
