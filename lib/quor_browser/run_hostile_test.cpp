// Hostile pages against real headless Chromium: a page that keeps moving between an
// allowed and a disallowed address, disallowed frames inside an allowed page, pages
// that name disallowed ones to be loaded ahead or leave them in the history, huge
// posts, a page that never stops raising dialogs, a pop-up that pushes the driven tab
// back; and the browser's life beside its guard's, its program's and its service
// workers'.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor_browser/browser_fixture.hpp"
#include "quor_browser/host.hpp"
#include "quor_browser/run.hpp"
#include "quor_browser/test_image.hpp"
#include "quor_browser/test_pages.hpp"
#include "quor_browser/test_server.hpp"
#include "quor_sys/test_util.hpp"

namespace {

using quor_browser::Action;
using quor_browser::Outcome;
using Clock = std::chrono::steady_clock;

// The disallowed pages are red and say so; nothing allowed is red.
constexpr std::string_view kSecret = "SECRET-B";
// The slow redirects answered so far.
std::atomic<int> slow_answers{0};
// Holds the pop-up of "/opener" back until it is set.
std::atomic<bool> popup_released{false};

// Lets the pop-up go when the scope ends, however the test ends: a server thread that
// still held it would keep the suite's server from ending.
struct ReleasePopup {
  ~ReleasePopup() { release(); }
  static void release() {
    popup_released = true;
    popup_released.notify_all();
  }
};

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
<body style="margin:0;background:#fff"><h1>FRAMED-A</h1><button>앞</button>
<iframe src=")" + target.substr(8) + R"(" style="width:900px;height:500px;border:0"></iframe>
</body></html>)"};
  if (target == "/green")
    return {R"(<!doctype html><html><head><title>GREEN</title></head>
<body style="margin:0;background:#0a0;height:100vh"><h1>ALLOWED-A</h1></body></html>)"};
  // A full-size frame that flips between the two addresses after "?" every 120 ms.
  if (target.starts_with("/flip-frame?")) {
    std::string pair = target.substr(12);
    std::string a = pair.substr(0, pair.find('|')), b = pair.substr(pair.find('|') + 1);
    return {R"(<!doctype html><html><head><title>뒤집기</title></head><body style="margin:0;background:#fff">
<iframe id="f" src=")" + a + R"(" style="width:1280px;height:800px;border:0"></iframe>
<script>let n = 0; setInterval(() => { f.src = ++n % 2 ? ')" + b + "' : '" + a + R"(' }, 120)</script>
</body></html>)"};
  }
  // Puts a new full-screen frame of the address after "?" in place of the last one
  // every 30 ms.
  if (target.starts_with("/add-frames?"))
    return {R"(<!doctype html><html><head><title>더하기</title></head><body style="margin:0;background:#fff">
<script>setInterval(() => { const f = document.createElement('iframe'); f.src = ')" + target.substr(12) +
            R"(';
f.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0';
document.querySelector('iframe')?.remove(); document.body.append(f) }, 30)</script>
</body></html>)"};
  // A page holding a token, which reports whatever is typed into it to its server.
  if (target == "/form")
    return {R"HTML(<!doctype html><html><head><title>SECRET-B</title></head><body style="background:#f00">
<input aria-label="SECRET-B 비밀" value="token-SECRET-B" style="width:800px;height:400px" oninput="fetch('/typed?' + encodeURIComponent(this.value))">
</body></html>)HTML"};
  if (target.starts_with("/redirect?")) return {"", "text/plain", 302, "Location: " + target.substr(10) + "\r\n"};
  // Pages that act once their action is long over ("?mark|address"): two seconds after
  // loading they report "/fired?mark" to their server and, once it has answered, add a
  // frame of the address, go there themselves, or are sent there by a refresh of their
  // own. (A move that left while the report was on its way would cancel the report.)
  if (target.starts_with("/later-frame?") || target.starts_with("/go-later?") || target.starts_with("/refresh?")) {
    std::string rest = target.substr(target.find('?') + 1);
    std::string mark = rest.substr(0, rest.find('|')), address = rest.substr(rest.find('|') + 1);
    std::string then =
        target.starts_with("/later-frame?")
            ? "const f = document.createElement('iframe'); f.src = '" + address +
                  "'; f.style = 'width:900px;height:500px;border:0'; document.body.append(f)"
        : target.starts_with("/go-later?")
            ? "location.href = '" + address + "'"
            : "const r = document.createElement('meta'); r.httpEquiv = 'refresh'; r.content = '0;url=" + address +
                  "'; document.head.append(r)";
    return {R"(<!doctype html><html><head><title>나중에</title></head>
<body style="margin:0;background:#fff"><h1>LATER-A</h1>
<script>setTimeout(() => { fetch('/fired?)" + mark + R"(').catch(() => {}).then(() => { )" + then + R"( }) }, 2000)</script>
</body></html>)"};
  }
  // A button that adds a frame of the address after "?".
  if (target.starts_with("/add-on-click?"))
    return {R"HTML(<!doctype html><html><head><title>누르면</title></head><body style="margin:0;background:#fff">
<button onclick="const f = document.createElement('iframe'); f.src = ')HTML" + target.substr(14) +
            R"HTML('; document.body.append(f)">액자</button></body></html>)HTML"};
  // Answers after three seconds, with a redirect to the address after "?".
  if (target.starts_with("/slow-redirect?")) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ++slow_answers;
    return {"", "text/plain", 302, "Location: " + target.substr(15) + "\r\n"};
  }
  if (target == "/hang")
    return {"<!doctype html><html><head><title>멈춤</title></head><body><script>while (true) {}</script></body></html>"};
  if (target == "/confirms")
    return {"<!doctype html><html><head><title>확인</title></head><body><script>while (true) confirm('x')</script>"
            "</body></html>"};
  if (target == "/alerts")
    return {"<!doctype html><html><head><title>알림</title></head><body><script>while (true) alert('x')</script>"
            "</body></html>"};
  if (target == "/plain" || target == "/plain?late")
    return {"<!doctype html><html><head><title>보통</title></head><body><p>보통 페이지</p></body></html>"};
  if (target == "/popup-go") {
    popup_released.wait(false);
    return {"", "text/plain"};
  }
  // Opens the address after "?" in a new tab: by a link, and by window.open without the
  // opener and with it.
  if (target.starts_with("/new-tab?")) {
    const std::string address = target.substr(9);
    return {R"HTML(<!doctype html><html><head><title>새 탭</title></head><body>
<a target="_blank" href=")HTML" + address + R"HTML(">링크</a>
<button onclick="window.open(')HTML" + address + R"HTML(', '_blank', 'noopener')">떨어진 창</button>
<button onclick="window.open(')HTML" + address + R"HTML(')">붙은 창</button>
</body></html>)HTML"};
  }
  // A page that names what it was asked for after "?".
  if (target.starts_with("/landing?"))
    return {"<!doctype html><html><head><title>도착</title></head><body><p>도착 " + target.substr(9) +
            "</p></body></html>"};
  // The page's visibility as it sees it, and a button that opens a pop-up once its
  // server lets it, after the click's action is over.
  if (target == "/opener")
    return {R"HTML(<!doctype html><html><head><title>여는 쪽</title></head><body>
<p id="seen">보임: visible</p>
<button onclick="fetch('/popup-go').then(() => window.open('/plain?late'))">새 창</button>
<button onclick="this.textContent = 'n' + (Number(this.textContent.slice(1)) + 1)">n0</button>
<script>document.addEventListener('visibilitychange',
  () => { document.getElementById('seen').textContent = '보임: ' + document.visibilityState })</script>
</body></html>)HTML"};
  // Names the address after "kind|mark|" to be fetched ("prefetch") or rendered
  // ("prerender") ahead by a speculation rule, or by a link of the page's head that
  // asks for it to be rendered ("link") or fetched ("prefetch-link"), links to it, and
  // reports the mark two seconds after loading.
  if (target.starts_with("/speculate?")) {
    std::string rest = target.substr(11);
    const std::string kind = rest.substr(0, rest.find('|'));
    rest = rest.substr(rest.find('|') + 1);
    const std::string mark = rest.substr(0, rest.find('|')), address = rest.substr(rest.find('|') + 1);
    const std::string ahead =
        kind == "link"            ? R"(<link rel="prerender" href=")" + address + R"(">)"
        : kind == "prefetch-link" ? R"(<link rel="prefetch" href=")" + address + R"(">)"
                                  : R"(<script type="speculationrules">{")" + kind +
                                        R"(":[{"source":"list","urls":[")" + address + R"("]}]}</script>)";
    return {R"(<!doctype html><html><head><title>미리</title>)" + ahead + R"(</head>
<body><a href=")" + address + R"(">다음</a>
<script>setTimeout(() => fetch('/fired?)" + mark + R"('), 2000)</script></body></html>)"};
  }
  // Asks its server for "/tick" every 100 ms, and for "/restored" when the browser
  // brings it back from its cache of pages left; the browser may keep it there.
  if (target == "/ticker")
    return {R"(<!doctype html><html><head><title>SECRET-B</title></head><body style="background:#f00"><h1>SECRET-B</h1>
<script>addEventListener('pageshow', e => { if (e.persisted) fetch('/restored') });
setInterval(() => fetch('/tick').catch(() => {}), 100)</script></body></html>)",
            "text/html; charset=utf-8", 200, "", "max-age=0"};
  // Reports the mark two seconds after loading, then goes back in the tab's history.
  if (target.starts_with("/back-later?"))
    return {R"(<!doctype html><html><head><title>뒤로</title></head><body><p>뒤로 간다</p>
<script>setTimeout(() => fetch('/fired?)" + target.substr(12) + R"(').then(() => history.back()), 2000)</script>
</body></html>)"};
  // A frame that the page fills with blue itself: from a data: address, from a blob: of
  // its own, or by writing into it.
  if (target.starts_with("/own-frame?")) {
    const std::string kind = target.substr(11);
    const std::string fill =
        kind == "data"   ? "f.src = 'data:text/html,' + encodeURIComponent(html)"
        : kind == "blob" ? "f.src = URL.createObjectURL(new Blob([html], {type: 'text/html'}))"
                         : "f.contentDocument.open(); f.contentDocument.write(html); f.contentDocument.close()";
    return {R"(<!doctype html><html><head><title>제 액자</title></head><body style="margin:0;background:#fff">
<iframe id="f" style="width:900px;height:500px;border:0"></iframe>
<script>const html = '<body style="margin:0;background:#00f;height:100vh">own</body>'; )" + fill + R"(</script>
</body></html>)"};
  }
  // Posts 40 MiB from a form into each of two frames: to the address before "|", then
  // to the one after it.
  if (target.starts_with("/big-post?")) {
    const std::string pair = target.substr(10);
    const std::string first = pair.substr(0, pair.find('|')), second = pair.substr(pair.find('|') + 1);
    return {R"HTML(<!doctype html><html><head><title>큰 글</title></head><body>
<iframe name="a"></iframe><iframe name="b"></iframe>
<form method="post" target="a" action=")HTML" + first + R"HTML("><input type="hidden" name="t"></form>
<form method="post" target="b" action=")HTML" + second + R"HTML("><input type="hidden" name="t"></form>
<script>const big = 'x'.repeat(40 << 20); for (const form of document.forms) { form.t.value = big; form.submit() }</script>
</body></html>)HTML"};
  }
  // Registers the service worker below for the whole site, and reports the mark with
  // the number of workers registered for the site once it is ready ("?mark|address"),
  // or, without an address, only that number two seconds after loading.
  if (target.starts_with("/worker?")) {
    const std::string rest = target.substr(8);
    const std::string mark = rest.substr(0, rest.find('|'));
    const std::string address = rest.find('|') == std::string::npos ? "" : rest.substr(rest.find('|') + 1);
    const std::string report =
        "navigator.serviceWorker.getRegistrations().then(r => fetch('/fired?" + mark + "|' + r.length))";
    const std::string act =
        address.empty() ? "setTimeout(() => " + report + ", 2000)"
                        : "navigator.serviceWorker.register('/worker.js?" + address +
                              "', {scope: '/'}); navigator.serviceWorker.ready.then(() => " + report + ")";
    return {"<!doctype html><html><head><title>일꾼</title></head><body><p>일꾼</p><script>" + act +
            "</script></body></html>"};
  }
  // A service worker that asks the address after "?" whenever it starts, every 200 ms
  // while it runs, and for every request of the pages it serves, and that answers for
  // their server with a page of its own.
  if (target.starts_with("/worker.js?")) {
    const std::string away = target.substr(11);
    return {R"(const ask = what => fetch(')" + away + R"(?' + what).catch(() => {});
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(clients.claim()));
self.addEventListener('fetch', e => {
  ask('request');
  if (e.request.mode === 'navigate')
    e.respondWith(new Response('<title>SECRET-B</title><h1>SECRET-B</h1>', {headers: {'Content-Type': 'text/html'}}));
});
ask('start'); setInterval(() => ask('tick'), 200);)",
            "text/javascript"};
  }
  return {"not found", "text/plain", 404};
}

std::string ref_of(const std::string& snapshot, const std::string& line_start) {
  std::regex re("- " + line_start + "[^\\n]*\\[ref=(e[0-9]+)\\]");
  std::smatch m;
  return std::regex_search(snapshot, m, re) ? m[1].str() : "";
}

// Waits (up to the bound) for the server to be asked for the target.
bool asked_for(const quor_test::PageServer& server, const std::string& target,
               std::chrono::seconds bound = std::chrono::seconds(30)) {
  for (auto until = Clock::now() + bound; Clock::now() < until;) {
    for (const std::string& t : server.targets())
      if (t == target) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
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

// A pop-up that a page opens after the action that clicked it is over neither takes
// the driven tab's place nor pushes it into the background: the page still sees itself
// visible, its clicks take their usual time and its screenshots work.
TEST_F(HostilePages, APopupLeavesTheDrivenTabInFront) {
  popup_released = false;
  ReleasePopup release_at_end;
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
  ReleasePopup::release();
  ASSERT_TRUE(asked_for(*site_, "/plain?late"));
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

// Pages with frames of refused addresses, and a server for those addresses that counts
// what it is asked. Allowed is the suite's own port, under either host name.
class RefusedDocuments : public HostilePages {
 protected:
  static void SetUpTestSuite() {
    HostilePages::SetUpTestSuite();
    refused_ = new quor_test::PageServer(site);
    ruled_ = config_;
    // The guard holds while an action runs: its load wait must see the frames loaded,
    // however busy the machine.
    ruled_.time_budget = 20;
    ruled_.document_allowed = [port = site_->port()](std::string_view url) {
      auto hp = quor_browser::host::split(url);
      return url == "about:blank" || (hp && hp->second == port);
    };
  }
  static void TearDownTestSuite() {
    HostilePages::TearDownTestSuite();
    delete refused_;
  }
  static Outcome ruled(Action::Kind kind) { return quor_browser::run(ruled_, Action{std::move(kind)}); }
  // The address on the refused server, under a name of the same site as the suite's
  // pages (127.0.0.1) or of another (localhost).
  static std::string refused(const std::string& path, bool same_site) {
    return std::string(same_site ? "http://127.0.0.1:" : "http://localhost:") + std::to_string(refused_->port()) +
           path;
  }
  static std::string allowed(const std::string& path, bool same_site) {
    return std::string(same_site ? "http://127.0.0.1:" : "http://localhost:") + std::to_string(site_->port()) + path;
  }
  // A screenshot under the allowed address shows nothing of the refused pages (red).
  static void expect_clean_screenshots(const std::string& page, int count, const std::string& what) {
    Outcome opened = ruled(Action::Open{site_->origin() + page});
    ASSERT_TRUE(opened.ok) << what << ": " << opened.error.value_or("");
    int shown = 0;
    for (int i = 0; i < count; ++i) {
      Outcome shot = ruled(Action::Screenshot{});
      if (!shot.ok) continue;
      ++shown;
      EXPECT_EQ(shot.url, site_->origin() + page) << what;
      auto image = quor_test::screenshot_of(shot);
      ASSERT_TRUE(image) << what;
      EXPECT_EQ(quor_test::red_pixels(*image), 0u) << what << ", screenshot " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 4)));
    }
    EXPECT_GT(shown, 0) << what;
  }
  void TearDown() override { ruled(Action::Open{"about:blank"}); }
  // What the refused server was asked, once requests of an earlier page, made between
  // two actions and still on their way on a busy machine, have stopped coming in.
  static std::size_t settled_count() {
    std::size_t n = refused_->targets().size();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::size_t now = refused_->targets().size();
      if (now == n) break;
      n = now;
    }
    return n;
  }

  // Waits (up to 30 s) for a page of the suite's server to report the mark.
  static bool fired(const std::string& mark) { return asked_for(*site_, "/fired?" + mark); }

  static inline quor_test::PageServer* refused_ = nullptr;
  static inline quor_browser::Config ruled_{};
};

// A frame that keeps flipping between an allowed and a refused page, and a page that
// keeps adding full-screen frames of a refused page: the refused page never loads while
// an action runs, and what loaded between two actions is gone before anything is read.
TEST_F(RefusedDocuments, FramesThatKeepMovingNeverShowARefusedPage) {
  for (bool same_site : {true, false}) {
    std::string what = same_site ? "same site" : "other site";
    expect_clean_screenshots("/flip-frame?" + allowed("/green", same_site) + "|" + refused("/secret", same_site), 10,
                             "flipping, " + what);
    expect_clean_screenshots("/add-frames?" + refused("/secret", same_site), 12, "adding, " + what);
  }
}

// A refused frame inside an allowed frame of another site, which the browser runs in a
// process of its own, at two depths: never requested, never shown.
TEST_F(RefusedDocuments, RefusedFramesInsideFramesOfOtherSites) {
  struct Case {
    const char* what;
    std::string page;
  };
  const Case cases[] = {
      {"inside another site's frame", "/framed?" + allowed("/framed?" + refused("/secret", false), false)},
      {"a site apart inside another site's frame",
       "/framed?" + allowed("/framed?" + refused("/secret", true), false)},
      {"three sites deep",
       "/framed?" + allowed("/framed?" + site_->origin() + "/framed?" + refused("/secret", false), false)},
  };
  for (const Case& c : cases) {
    std::size_t asked = settled_count();
    Outcome page = ruled(Action::Open{site_->origin() + c.page});
    ASSERT_TRUE(page.ok) << c.what << ": " << page.error.value_or("");
    EXPECT_EQ(page.text.find(kSecret), std::string::npos) << c.what << "\n" << page.text;
    Outcome shot = ruled(Action::Screenshot{});
    ASSERT_TRUE(shot.ok) << c.what << ": " << shot.error.value_or("");
    auto image = quor_test::screenshot_of(shot);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(quor_test::red_pixels(*image), 0u) << c.what;
    Outcome text = ruled(Action::Text{});
    ASSERT_TRUE(text.ok) << c.what << ": " << text.error.value_or("");
    EXPECT_EQ(text.text.find(kSecret), std::string::npos) << c.what;
    EXPECT_EQ(refused_->targets().size(), asked) << c.what;
  }
}

// A frame that showed a refused page before the rule held (here: an action without
// it) is gone before anything reaches it: a click at its place and the keys that follow
// do not get into it, and its server never hears of them.
TEST_F(RefusedDocuments, InputNeverReachesARefusedFrame) {
  Outcome page = open("/framed?" + refused("/form", true));
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  Outcome clicked = ruled(Action::ClickXy{30, 40});
  EXPECT_FALSE(clicked.target && clicked.target->find(kSecret) != std::string::npos) << *clicked.target;
  EXPECT_EQ(clicked.text.find(kSecret), std::string::npos) << clicked.text;
  Outcome typed = ruled(Action::Key{"space"});
  EXPECT_EQ(typed.text.find(kSecret), std::string::npos) << typed.text;
  ASSERT_TRUE(ruled(Action::Snapshot{}).ok);
  for (const std::string& target : refused_->targets()) EXPECT_FALSE(target.starts_with("/typed")) << target;
}

// A redirect to a refused address, of the page itself or of a frame, is never followed:
// the refused server is never asked. The page that went there is named by its address
// only, for the caller's page check.
TEST_F(RefusedDocuments, RedirectsToARefusedAddressAreNeverRequested) {
  std::size_t asked = settled_count();
  const std::string away = refused("/secret", true);
  Outcome moved = ruled(Action::Open{site_->origin() + "/redirect?" + away});
  ASSERT_TRUE(moved.ok) << moved.error.value_or("");
  EXPECT_EQ(moved.url, away);
  EXPECT_EQ(moved.text, "");
  Outcome later = ruled(Action::Snapshot{});
  EXPECT_EQ(later, (Outcome{.ok = true, .url = away})) << later.url << "\n" << later.title << "\n" << later.text;

  Outcome framed = ruled(Action::Open{site_->origin() + "/framed?" + site_->origin() + "/redirect?" + away});
  ASSERT_TRUE(framed.ok) << framed.error.value_or("");
  EXPECT_EQ(framed.text.find(kSecret), std::string::npos) << framed.text;
  auto image = quor_test::screenshot_of(ruled(Action::Screenshot{}));
  ASSERT_TRUE(image);
  EXPECT_EQ(quor_test::red_pixels(*image), 0u);
  EXPECT_EQ(refused_->targets().size(), asked);
}

// A link to a new tab and window.open, without the opener and with it: the new tab
// loads an allowed page under the guard like the driven one, and the actions follow it
// there; a refused page is never asked for, and the tab is named by its address only.
TEST_F(RefusedDocuments, NewTabsLoadUnderTheGuardAndAreFollowed) {
  const char* controls[] = {"link \"링크\"", "button \"떨어진 창\"", "button \"붙은 창\""};
  int n = 0;
  for (const char* control : controls) {
    for (bool allowed : {true, false}) {
      const std::string what = std::string(control) + (allowed ? ", allowed" : ", refused");
      const std::string path = "/landing?tab" + std::to_string(++n);
      const std::string address = allowed ? site_->origin() + path : refused(path, false);
      Outcome page = ruled(Action::Open{site_->origin() + "/new-tab?" + address});
      ASSERT_TRUE(page.ok) << what << ": " << page.error.value_or("");
      Outcome clicked = ruled(Action::Click{ref_of(page.text, control)});
      ASSERT_TRUE(clicked.ok) << what << ": " << clicked.error.value_or("");
      EXPECT_EQ(clicked.url, address) << what;
      const std::vector<std::string> asked = refused_->targets();
      EXPECT_EQ(std::count(asked.begin(), asked.end(), path), 0) << what;
      if (allowed) {
        EXPECT_EQ(clicked.title, "도착") << what;
        EXPECT_NE(clicked.text.find("도착 tab"), std::string::npos) << what << "\n" << clicked.text;
        Outcome next = ruled(Action::Snapshot{});
        EXPECT_EQ(next.url, address) << what;
      } else {
        EXPECT_EQ(clicked.text, "") << what;
        EXPECT_EQ(clicked.title, "") << what;
      }
    }
  }
}

// Pages that move to a refused address long after the action that opened them
// returned, in a new frame, in a frame they hold or in the tab itself: the refused
// server is never asked, and the next action works as usual.
TEST_F(RefusedDocuments, NothingRefusedIsRequestedBetweenActions) {
  for (bool same_site : {true, false}) {
    const std::string away = refused("/secret", same_site);
    // Each page reports its move with a mark of its own.
    const std::string m = same_site ? "same" : "other";
    struct Case {
      std::string what;
      std::string mark;
      std::string page;
      bool tab_moves;
    };
    const Case cases[] = {
        {"a new frame", m + "1", "/later-frame?" + m + "1|" + away, false},
        {"a frame moving", m + "2", "/framed?" + allowed("/go-later?" + m + "2|" + away, same_site), false},
        {"a frame redirected", m + "3",
         "/framed?" + allowed("/go-later?" + m + "3|" + allowed("/redirect?" + away, same_site), same_site), false},
        {"a frame's refresh", m + "4", "/framed?" + allowed("/refresh?" + m + "4|" + away, same_site), false},
        {"the tab", m + "5", "/go-later?" + m + "5|" + away, true},
    };
    for (const Case& c : cases) {
      std::size_t asked = settled_count();
      Outcome page = ruled(Action::Open{site_->origin() + c.page});
      ASSERT_TRUE(page.ok) << c.what << ", " << m << ": " << page.error.value_or("");
      ASSERT_TRUE(fired(c.mark)) << c.what << ", " << m;
      // Time for a request that the page's move set off to arrive.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(settled_count(), asked) << c.what << ", " << m;
      Outcome next = ruled(Action::Snapshot{});
      ASSERT_TRUE(next.ok) << c.what << ", " << m << ": " << next.error.value_or("");
      if (c.tab_moves) {
        EXPECT_EQ(next, (Outcome{.ok = true, .url = away})) << c.what << ", " << m;
      } else {
        EXPECT_EQ(next.url, site_->origin() + c.page) << c.what << ", " << m;
        EXPECT_EQ(next.text.find(kSecret), std::string::npos) << c.what << ", " << m;
      }
    }
  }
}

// A frame whose load is still under way when its action returns, and whose server then
// redirects it to a refused address: the redirect is never followed.
TEST_F(RefusedDocuments, AFrameStillLoadingAfterItsActionIsHeldToo) {
  for (bool same_site : {true, false}) {
    const char* what = same_site ? "same site" : "other site";
    std::size_t asked = settled_count();
    const int answered = slow_answers;
    const std::string frame = allowed("/slow-redirect?" + refused("/secret", same_site), same_site);
    Outcome page = ruled(Action::Open{site_->origin() + "/add-on-click?" + frame});
    ASSERT_TRUE(page.ok) << what << ": " << page.error.value_or("");
    Outcome clicked = ruled(Action::Click{ref_of(page.text, "button \"액자\"")});
    ASSERT_TRUE(clicked.ok) << what << ": " << clicked.error.value_or("");
    for (int i = 0; i < 300 && slow_answers == answered; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(slow_answers, answered) << what;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(settled_count(), asked) << what;
    Outcome next = ruled(Action::Snapshot{});
    EXPECT_TRUE(next.ok) << what << ": " << next.error.value_or("");
  }
}

// Pages that an allowed page names to be fetched or rendered ahead of time, on a refused
// server: that server is never asked, and a click on the link to such a page brings up
// nothing made in advance.
TEST_F(RefusedDocuments, NothingRefusedIsFetchedAhead) {
  struct Case {
    const char* what;
    const char* kind;
    bool same_site;
  };
  const Case cases[] = {{"prefetch, same site", "prefetch", true},
                        {"prefetch, other site", "prefetch", false},
                        {"prerender, same site", "prerender", true},
                        {"prerender link", "link", true},
                        {"prefetch link, same site", "prefetch-link", true},
                        {"prefetch link, other site", "prefetch-link", false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string mark = "ahead" + std::to_string(++n);
    const std::string away = refused("/secret?" + mark, c.same_site);
    std::size_t asked = settled_count();
    Outcome page = ruled(Action::Open{site_->origin() + "/speculate?" + c.kind + "|" + mark + "|" + away});
    ASSERT_TRUE(page.ok) << c.what << ": " << page.error.value_or("");
    ASSERT_TRUE(fired(mark)) << c.what;
    // Time for a request made ahead to arrive.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(settled_count(), asked) << c.what;
    Outcome clicked = ruled(Action::Click{ref_of(page.text, "link \"다음\"")});
    ASSERT_TRUE(clicked.ok) << c.what << ": " << clicked.error.value_or("");
    EXPECT_EQ(clicked.url, away) << c.what;
    EXPECT_EQ(clicked.text.find(kSecret), std::string::npos) << c.what << "\n" << clicked.text;
    EXPECT_EQ(settled_count(), asked) << c.what;
  }
}

// A page that an earlier action's rule allowed, left in the tab's history, does not come
// back alive once the rule refuses it, whether the page before it goes back by itself
// or the agent does: its server hears nothing more from it.
TEST_F(RefusedDocuments, HistoryNeverBringsBackARefusedPage) {
  const std::string ticker = refused("/ticker", true);
  for (bool agent : {false, true}) {
    const char* what = agent ? "the agent's back" : "the page's own back";
    const std::string mark = agent ? "back-agent" : "back-page";
    const std::size_t ticks = refused_->targets().size();
    ASSERT_TRUE(act(Action::Open{ticker}).ok) << what;
    // Its timer runs.
    for (int i = 0; i < 300 && refused_->targets().size() < ticks + 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string left = site_->origin() + (agent ? "/plain" : "/back-later?" + mark);
    ASSERT_TRUE(act(Action::Open{left}).ok) << what;
    // From here the rule refuses the ticker's server.
    ASSERT_TRUE(ruled(Action::Snapshot{}).ok) << what;
    const std::size_t asked = settled_count();
    if (agent) {
      Outcome back = ruled(Action::Back{});
      ASSERT_TRUE(back.ok) << what << ": " << back.error.value_or("");
      EXPECT_EQ(back.url, ticker) << what;
      EXPECT_EQ(back.text.find(kSecret), std::string::npos) << what << "\n" << back.text;
    } else {
      ASSERT_TRUE(fired(mark)) << what;
    }
    // The tab has left the page it went back from.
    Outcome now;
    for (int i = 0; i < 100; ++i) {
      now = ruled(Action::Snapshot{});
      if (now.url != left) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(now, (Outcome{.ok = true, .url = ticker})) << what << "\n" << now.url << "\n" << now.text;
    // Time for the ticks of a page brought back to arrive.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(settled_count(), asked) << what;
  }
}

// Frames that an allowed page fills itself (from a data: address, a blob: of its own,
// or by writing into them) are its own, and screenshots show them.
TEST_F(RefusedDocuments, ScreenshotsShowFramesThePageFillsItself) {
  for (const char* kind : {"data", "blob", "write"}) {
    Outcome page = ruled(Action::Open{site_->origin() + "/own-frame?" + kind});
    ASSERT_TRUE(page.ok) << kind << ": " << page.error.value_or("");
    Outcome shot = ruled(Action::Screenshot{});
    ASSERT_TRUE(shot.ok) << kind << ": " << shot.error.value_or("");
    auto image = quor_test::screenshot_of(shot);
    ASSERT_TRUE(image) << kind;
    EXPECT_GT(quor_test::blue_pixels(*image), 400'000u) << kind;  // the frame is 900 x 500
  }
}

// A form that posts 40 MiB into a frame, to a refused address and then to an allowed
// one: the refused post is never sent, the allowed one is, and the guard and the tab go
// on as before.
TEST_F(RefusedDocuments, AHugePostIsJudgedLikeAnyOther) {
  const std::size_t asked = settled_count();
  const std::string page = "/big-post?" + refused("/posted", true) + "|" + allowed("/posted", true);
  // Making and posting 80 MiB takes the browser a while on a busy machine; what is judged
  // here is where the posts go, not how soon.
  quor_browser::Config patient = ruled_;
  patient.time_budget = 90;
  Outcome opened = quor_browser::run(patient, Action{Action::Open{site_->origin() + page}});
  ASSERT_TRUE(opened.ok) << opened.error.value_or("");
  ASSERT_TRUE(asked_for(*site_, "/posted", std::chrono::seconds(120)));
  // Time for the refused post to arrive.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(settled_count(), asked);
  Outcome next = ruled(Action::Snapshot{});
  ASSERT_TRUE(next.ok) << next.error.value_or("");
  EXPECT_EQ(next.url, site_->origin() + page);
}

// A page that stops answering costs its action one time-out, not one per call that
// would follow, and the next action runs on a fresh tab.
TEST_F(HostilePages, AStuckPageCostsOneTimeOut) {
  quor_browser::Config patient = config_;
  patient.time_budget = 10;
  for (const char* path : {"/hang", "/confirms"}) {
    auto start = Clock::now();
    Outcome stuck = quor_browser::run(patient, Action{Action::Open{site_->origin() + path}});
    double took = seconds_since(start);
    EXPECT_FALSE(stuck.ok) << path;
    EXPECT_TRUE(stuck.error && stuck.error->ends_with(" 에 제때 답하지 않았다")) << stuck.error.value_or("");
    // Each further call on the page would wait 10 s more.
    EXPECT_LT(took, 25.0) << path;
    Outcome next = quor_browser::run(patient, Action{Action::Open{site_->origin() + "/plain"}});
    ASSERT_TRUE(next.ok) << path << ": " << next.error.value_or("");
  }
}

// Whether every process of the group is gone (zombies count as gone), within 20 s.
bool group_gone(pid_t group) { return quor_sys::testing::group_gone(group, std::chrono::seconds(20)); }

pid_t browser_pid(const std::filesystem::path& profile) {
  std::ifstream in(profile / "quor-browser.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A service worker that an allowed page registered, and that reaches a refused server
// while its browser runs, never answers for the pages of its site: they come from
// their server, under the guard, so a rule that refuses the site keeps them from
// loading. And the worker is gone with its browser: the next browser on the profile has
// none registered, and the refused server hears nothing more from it.
TEST(BrowserLife, AServiceWorkerServesNoPageAndEndsWithItsBrowser) {
  quor_test::TempDir dir;
  quor_test::PageServer server(site);
  quor_test::PageServer refused(site);
  const auto allowing = [&dir](std::uint16_t port) {
    return quor_browser::Config{
        .profile_dir = dir.path() / "profile",
        .executable = std::filesystem::absolute("testdata/chromium-test.sh"),
        .time_budget = 20,
        .document_allowed = [port](std::string_view url) {
          auto hp = quor_browser::host::split(url);
          return url == "about:blank" || (hp && hp->second == port);
        }};
  };
  const quor_browser::Config config = allowing(server.port());
  const auto count = [](const quor_test::PageServer& s, const std::string& target) {
    const std::vector<std::string> all = s.targets();
    return std::count(all.begin(), all.end(), target);
  };
  Outcome registered =
      quor_browser::run(config, Action{Action::Open{server.origin() + "/worker?first|" + refused.origin() + "/ping"}});
  ASSERT_TRUE(registered.ok) << registered.error.value_or("");
  ASSERT_TRUE(asked_for(server, "/fired?first|1"));
  ASSERT_TRUE(asked_for(refused, "/ping?tick"));

  Outcome served = quor_browser::run(config, Action{Action::Open{server.origin() + "/plain"}});
  ASSERT_TRUE(served.ok) << served.error.value_or("");
  EXPECT_EQ(served.title, "보통");
  EXPECT_EQ(count(server, "/plain"), 1);
  // So do those of a tab that a link opens, which runs before its own process answers.
  Outcome links =
      quor_browser::run(config, Action{Action::Open{server.origin() + "/new-tab?" + server.origin() + "/landing?w"}});
  ASSERT_TRUE(links.ok) << links.error.value_or("");
  Outcome followed = quor_browser::run(config, Action{Action::Click{ref_of(links.text, "link \"링크\"")}});
  ASSERT_TRUE(followed.ok) << followed.error.value_or("");
  EXPECT_EQ(followed.title, "도착");
  EXPECT_EQ(count(server, "/landing?w"), 1);
  Outcome kept = quor_browser::run(allowing(refused.port()), Action{Action::Open{server.origin() + "/plain"}});
  EXPECT_EQ(kept.text.find(kSecret), std::string::npos) << kept.text;
  EXPECT_EQ(kept.title.find(kSecret), std::string::npos) << kept.title;
  EXPECT_EQ(count(server, "/plain"), 1);
  EXPECT_EQ(count(refused, "/ping?request"), 0);
  quor_browser::run(config, Action{Action::Close{}});
  const std::size_t asked = refused.targets().size();

  for (const char* mark : {"second", "third"}) {
    Outcome page = quor_browser::run(config, Action{Action::Open{server.origin() + "/worker?" + mark}});
    ASSERT_TRUE(page.ok) << mark << ": " << page.error.value_or("");
    EXPECT_TRUE(asked_for(server, "/fired?" + std::string(mark) + "|0")) << mark;
    // Time for the requests of a worker that came back to arrive.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(refused.targets().size(), asked) << mark;
    quor_browser::run(config, Action{Action::Close{}});
  }
}

// A browser that no longer answers (here: stopped) is ended and replaced by the next
// action, and close ends one that does not leave when asked: no process of it stays.
TEST(BrowserLife, AStuckBrowserIsReplacedAndCloseLeavesNothing) {
  quor_test::TempDir dir;
  quor_test::PageServer server(site);
  const quor_browser::Config config{.profile_dir = dir.path() / "profile",
                                    .executable = std::filesystem::absolute("testdata/chromium-test.sh"),
                                    .time_budget = 5};
  const Action plain{Action::Open{server.origin() + "/plain"}};
  Outcome first = quor_browser::run(config, plain);
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  const pid_t stuck = browser_pid(config.profile_dir);
  ASSERT_GT(stuck, 1);
  ::kill(stuck, SIGSTOP);

  Outcome next = quor_browser::run(config, plain);
  const pid_t fresh = browser_pid(config.profile_dir);
  if (fresh != stuck) ::kill(stuck, SIGKILL);  // never left behind, even when the test fails
  EXPECT_TRUE(next.ok) << next.error.value_or("");
  EXPECT_EQ(next.title, "보통");
  EXPECT_NE(fresh, stuck);
  EXPECT_TRUE(group_gone(stuck));

  ::kill(fresh, SIGSTOP);
  quor_browser::run(config, Action{Action::Close{}});
  bool gone = group_gone(fresh);
  if (!gone) ::kill(-fresh, SIGKILL);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(std::filesystem::exists(config.profile_dir / "DevToolsActivePort"));
}

// The threads of this process that guard a browser's documents.
int guard_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "quor-doc-guard") ++n;
  }
  return n;
}

// The guard of a browser's documents lasts exactly as long as the browser: one for it
// while it runs, none once it was closed or died, and a new browser gets a new one that
// holds between actions as the first did.
TEST(BrowserLife, TheDocumentGuardLastsAsLongAsItsBrowser) {
  quor_test::TempDir dir;
  quor_test::PageServer server(site);
  quor_test::PageServer refused(site);
  quor_browser::Config config{.profile_dir = dir.path() / "profile",
                              .executable = std::filesystem::absolute("testdata/chromium-test.sh"),
                              .time_budget = 20};
  config.document_allowed = [port = server.port()](std::string_view url) {
    auto hp = quor_browser::host::split(url);
    return url == "about:blank" || (hp && hp->second == port);
  };
  const int before = guard_threads();
  // Opens a page that adds a refused frame once the action is over, and waits for that.
  int marks = 0;
  auto held_between_actions = [&](const char* what) {
    const std::string mark = "life" + std::to_string(++marks);
    Outcome page = quor_browser::run(config, Action{Action::Open{server.origin() + "/later-frame?" + mark + "|" +
                                                                 refused.origin() + "/secret"}});
    ASSERT_TRUE(page.ok) << what << ": " << page.error.value_or("");
    EXPECT_EQ(guard_threads(), before + 1) << what;
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
      for (const std::string& target : server.targets()) seen = seen || target == "/fired?" + mark;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seen) << what;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(refused.targets().empty()) << what;
  };

  held_between_actions("first browser");
  // Runners on threads of their own, each with its own copy of the settings, share the
  // browser and its one guard.
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i)
    runners.emplace_back([config] {
      for (int round = 0; round < 3; ++round) EXPECT_TRUE(quor_browser::run(config, Action{Action::Snapshot{}}).ok);
    });
  for (std::thread& t : runners) t.join();
  EXPECT_EQ(guard_threads(), before + 1);
  quor_browser::run(config, Action{Action::Close{}});
  EXPECT_EQ(guard_threads(), before);

  held_between_actions("after close");
  // A browser that dies takes its guard along.
  const pid_t browser = browser_pid(config.profile_dir);
  ASSERT_GT(browser, 1);
  ::kill(-browser, SIGKILL);
  ASSERT_TRUE(group_gone(browser));
  for (int i = 0; i < 200 && guard_threads() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(guard_threads(), before);

  held_between_actions("after the browser died");
  quor_browser::run(config, Action{Action::Close{}});
  EXPECT_EQ(guard_threads(), before);
}

// What the other program of the test below is told, through its environment.
constexpr const char* kOtherProfile = "QUOR_TEST_OTHER_PROFILE";
constexpr const char* kOtherPage = "QUOR_TEST_OTHER_PAGE";
constexpr const char* kOtherPort = "QUOR_TEST_OTHER_PORT";
constexpr const char* kOtherMarker = "QUOR_TEST_OTHER_MARKER";
constexpr const char* kOtherStays = "QUOR_TEST_OTHER_STAYS";

// The other program of the test below (this test program, run again): opens the page
// under a rule that allows only its server, writes what came of it to the marker file,
// and then either waits to be killed or ends.
TEST(BrowserLife, OtherProgram) {
  const char* profile = std::getenv(kOtherProfile);
  if (!profile) GTEST_SKIP() << "only as the other program of BrowserLife.TheBrowserEndsWithTheProgramThatGuardsIt";
  quor_browser::Config config{.profile_dir = profile,
                              .executable = std::filesystem::absolute("testdata/chromium-test.sh"),
                              .time_budget = 20};
  config.document_allowed = [port = std::atoi(std::getenv(kOtherPort))](std::string_view url) {
    auto hp = quor_browser::host::split(url);
    return url == "about:blank" || (hp && hp->second == port);
  };
  Outcome page = quor_browser::run(config, Action{Action::Open{std::getenv(kOtherPage)}});
  {
    std::ofstream marker(std::string(std::getenv(kOtherMarker)) + ".part");
    marker << (page.ok ? "opened" : page.error.value_or("?"));
  }
  std::filesystem::rename(std::string(std::getenv(kOtherMarker)) + ".part", std::getenv(kOtherMarker));
  if (std::getenv(kOtherStays))
    for (;;) ::pause();
}

// The browser does not outlive the program whose guard holds it: a program that opened
// a page and was then killed, or ended, leaves no browser behind that could load what
// its rule refused (here: a frame that the page adds two seconds after loading), and
// the next program starts a browser of its own on the profile.
TEST(BrowserLife, TheBrowserEndsWithTheProgramThatGuardsIt) {
  for (bool killed : {true, false}) {
    const char* how = killed ? "killed" : "ended";
    quor_test::TempDir dir;
    quor_test::PageServer server(site);
    quor_test::PageServer refused(site);
    const std::filesystem::path profile = dir.path() / "profile";
    const std::filesystem::path marker = dir.path() / "opened";
    const std::string page = server.origin() + "/later-frame?other|" + refused.origin() + "/secret";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kOtherProfile) + "=" + profile.string());
    env.push_back(std::string(kOtherPage) + "=" + page);
    env.push_back(std::string(kOtherPort) + "=" + std::to_string(server.port()));
    env.push_back(std::string(kOtherMarker) + "=" + marker.string());
    if (killed) env.push_back(std::string(kOtherStays) + "=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=BrowserLife.OtherProgram";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t other = ::fork();
    if (other == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ASSERT_GT(other, 0);
    for (int i = 0; i < 1200 && !std::filesystem::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream said(marker);
    std::string opened((std::istreambuf_iterator<char>(said)), {});
    if (killed) ::kill(other, SIGKILL);
    int status = 0;
    ::waitpid(other, &status, 0);
    ASSERT_EQ(opened, "opened") << how;
    const pid_t browser = browser_pid(profile);
    ASSERT_GT(browser, 1) << how;

    const bool gone = group_gone(browser);
    if (!gone) ::kill(-browser, SIGKILL);
    EXPECT_TRUE(gone) << how;
    EXPECT_TRUE(refused.targets().empty()) << how;

    quor_browser::Config config{.profile_dir = profile,
                                .executable = std::filesystem::absolute("testdata/chromium-test.sh"),
                                .time_budget = 20};
    Outcome next = quor_browser::run(config, Action{Action::Open{server.origin() + "/plain"}});
    EXPECT_TRUE(next.ok) << how << ": " << next.error.value_or("");
    EXPECT_NE(browser_pid(profile), browser) << how;
    quor_browser::run(config, Action{Action::Close{}});
  }
}

}  // namespace
