#include "main.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "headless.hpp"
#include "quor_remote/allow.hpp"
#include "quor_runner/os.hpp"
#include "quor_runner/test_server.hpp"
#include "runners.hpp"
#include "quor_sys/background.hpp"
#include "test_util.hpp"
#include "webview.hpp"

namespace quor_app::main {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<UserEvent> drain(EventChannel& ch) {
  std::vector<UserEvent> out;
  while (auto e = ch.try_pop()) out.push_back(std::move(*e));
  return out;
}

template <class T>
std::vector<T> only(const std::vector<UserEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
  return out;
}

TEST(EventChannelTest, EachPostersEventsArriveInOrderAndNothingAfterClose) {
  EventChannel ch;
  std::atomic<int> wakes{0};
  ch.set_waker([&] { ++wakes; });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      Proxy p(std::shared_ptr<EventChannel>(&ch, [](EventChannel*) {}));
      for (int n = 0; n < 200; ++n) p.post(UserEvent::OpenFile{std::to_string(t), static_cast<std::uint32_t>(n)});
    });
  for (auto& t : posters) t.join();
  auto got = only<UserEvent::OpenFile>(drain(ch));
  ASSERT_EQ(got.size(), 800u);
  EXPECT_EQ(wakes.load(), 800);
  std::map<std::string, std::uint32_t> next;
  for (const auto& e : got) EXPECT_EQ(e.line, next[e.path]++) << e.path;
  ch.close();
  EXPECT_FALSE(ch.post(UserEvent::ReloadPage{}));
  EXPECT_FALSE(ch.try_pop());
}

// Folder runners that only write down what the loop asks of them.
class FakeRunners : public Runners {
 public:
  std::vector<std::string> calls;
  std::vector<menus::FolderEntry> entries;
  std::vector<menus::FolderItem> items;

  void quit_runners() override { calls.push_back("quit"); }
  void spawn_open_folder(const std::string& path, quor_remote::Mode mode, bool focus, bool kept_toast) override {
    calls.push_back("open " + path + " " + std::string(mode.name()) + (focus ? " focus" : "") +
                    (kept_toast ? " kept" : ""));
  }
  void close_folder(std::uint64_t slot) override { calls.push_back("close " + std::to_string(slot)); }
  void set_folder_mode(std::uint64_t slot, quor_remote::Mode mode) override {
    calls.push_back("mode " + std::to_string(slot) + " " + std::string(mode.name()));
  }
  std::vector<menus::FolderItem> folder_items_snapshot() override { return items; }
  std::vector<menus::FolderEntry> menu_folder_entries() override { return entries; }
};

// A bridge stand-in with a login of the test's choosing that counts what it is asked.
class FakeHost : public host::Basic {
 public:
  using host::Basic::Basic;
  std::optional<host::Session> login;
  int checks = 0, logouts = 0, shutdowns = 0;
  std::optional<host::Session> session() override { return login; }
  void shutdown() override { ++shutdowns; }
  void check_session() override { ++checks; }
  void logout() override { ++logouts; }
};

class Loop : public test::ConfigDir {
 protected:
  void SetUp() override {
    test::ConfigDir::SetUp();
    write("desktop.json", R"({"server":"https://quor.example"})");
    auto started = start(platform, {"quor-desktop"}, runners);
    ASSERT_TRUE(started);
    app.emplace(std::move(*started));
    view = platform.last_webview.get();
    // The page has loaded, unless a test wants it still loading.
    handle(UserEvent::PageLoaded{});
    drain(*platform.channel);
  }
  void handle(platform::Event e) { handle_event(*app, std::move(e), control); }
  std::vector<UserEvent> posted() { return drain(*platform.channel); }

  // The loop's bridge replaced by a FakeHost, for the updater too.
  std::shared_ptr<FakeHost> fake_host() {
    auto h = std::make_shared<FakeHost>(platform.proxy());
    app->host = h;
    app->updater.emplace(platform.proxy(), h, update::Busy{});
    return h;
  }
  // Waits for the first posted event of type T (threads of the loop post them).
  template <class T>
  std::optional<T> next_posted() {
    auto until = platform::Clock::now() + 30s;
    while (auto e = platform.channel->pop_until(until))
      if (auto* v = std::get_if<T>(&e->value)) return *v;
    return std::nullopt;
  }

  headless::HeadlessPlatform platform;
  std::shared_ptr<FakeRunners> runners = std::make_shared<FakeRunners>();
  std::optional<App> app;
  headless::FakeWebView* view = nullptr;
  platform::Control control;
};

TEST_F(Loop, StartServesThePageUnderItsSchemeFromItsDataDirectory) {
  EXPECT_EQ(view->spec.start_url, "quor://localhost/index.html");
  EXPECT_EQ(view->spec.data_dir, dir / "desktop-web");
  EXPECT_EQ(view->spec.store_id, "rgnwemv-jiny-tpa");
  auto r = view->request("GET", "quor://localhost/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<script src=\"/bridge.js\"></script>"));
  EXPECT_EQ(view->request("GET", "quor://localhost/bridge.js").body, *assets::embedded("bridge.js"));
  EXPECT_EQ(platform.last_window->spec.content, (platform::Size{1280, 860}));
  EXPECT_FALSE(app->settings_pending);
  EXPECT_TRUE(std::filesystem::exists(dir / "desktop.lock"));
}

TEST_F(Loop, PageMessagesOnlyReachTheirOwnGenerationOnOurPage) {
  auto hooks = view->spec.hooks;
  hooks.on_ipc("quor://localhost/index.html", R"({"type":"server","id":-7})");
  auto msgs = only<UserEvent::PostToPage>(posted());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].json, R"({"id":-7,"server":"https://quor.example","type":"response"})");

  handle(UserEvent(msgs[0]));
  ASSERT_EQ(view->scripts.size(), 1u);
  EXPECT_EQ(view->scripts[0], "window.postMessage(" + msgs[0].json + ", '*')");

  // A page load starts a new generation: the old message is never delivered.
  hooks.on_page_load(platform::LoadStage::Started, "quor://localhost/index.html");
  handle(UserEvent(msgs[0]));
  EXPECT_EQ(view->scripts.size(), 1u);
  handle(UserEvent::PostToPage{"{\"a\":\"\u2028\u2029\"}", app->host->generation()});
  ASSERT_EQ(view->scripts.size(), 2u);
  EXPECT_EQ(view->scripts[1], R"(window.postMessage({"a":"\u2028\u2029"}, '*'))");

  // Not our page: the message is dropped, and a toast waits for the page to be ours.
  view->current = "https://elsewhere.example/";
  handle(UserEvent::PostToPage{"{}", app->host->generation()});
  handle(UserEvent::Toast{"hi"});
  EXPECT_EQ(view->scripts.size(), 2u);
  view->current = assets::main_page();
  handle(UserEvent::PageLoaded{});
  ASSERT_EQ(view->scripts.size(), 3u);
  EXPECT_THAT(view->scripts[2], HasSubstr("t.textContent=\"hi\""));
  view->scripts.pop_back();
  posted();  // the folder list the loaded page is sent

  // Messages from another document are not taken.
  ::testing::internal::CaptureStderr();
  hooks.on_ipc("quor://localhost/app.js", R"({"type":"server","id":1})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quor-desktop: 화면 문서가 아닌 곳의 메시지를 버렸습니다\n");
  // (Start-up's own threads may post other events meanwhile.)
  EXPECT_TRUE(only<UserEvent::PostToPage>(posted()).empty());
}

TEST_F(Loop, ToastsAreScriptsWithTheTextAsAJsonLiteral) {
  handle(UserEvent::StickyToast{"a'b\"</script>\u2028"});
  ASSERT_EQ(view->scripts.size(), 1u);
  EXPECT_THAT(view->scripts[0], HasSubstr("t.textContent=\"a'b\\\"</script>\\u2028\";"));
  EXPECT_THAT(view->scripts[0], HasSubstr("if(true){"));
  EXPECT_EQ(toast_script("x", false).find("if(false){") != std::string::npos, true);
}

// A toast shown while the page loads is lost with the document it went to; the page
// is there only once it has finished loading. The warning that a returning user's
// commands now run without asking stays in view while the folders' own toasts come,
// also when more of them come before the page is there than are held.
TEST_F(Loop, TheMigrationWarningOfARestoredLoginIsShownAndStaysInView) {
  const std::string migrated =
      "실행 권한의 기본이 전체 자동 실행으로 바뀌어, 예전 기본이던 실행 전 승인을 전체 자동 실행으로 옮겼습니다. "
      "명령을 묻지 않고 실행합니다. 설정에서 바꿀 수 있습니다.";
  auto opened = [](int i) { return "폴더를 열었습니다: ~/p" + std::to_string(i) + " (전체 자동 실행)."; };
  struct Case {
    const char* name;
    std::function<void()> begin;  // the page's state when the saved login comes back
    int folders;                  // the folders' toasts that follow the warning
    int first_shown;              // the first of them shown below the warning
    std::function<void()> meanwhile = [] {};  // what happens before the page is there
  };
  // The first load, replaced by the login's reload before it showed anything, ends with
  // no address: that is not the page, and what waits for it keeps waiting.
  auto replaced_load_ends = [&] {
    view->current = "";
    view->spec.hooks.on_page_load(platform::LoadStage::Finished, "");
    for (auto& e : posted()) handle(std::move(e));
    view->current = assets::main_page();
  };
  const Case cases[] = {
      {"the first load of a start", [&] { app->page_loaded = false; }, 1, 0},
      {"eight folders before the first load", [&] { app->page_loaded = false; }, 8, 1},
      {"a reload", [&] { handle(UserEvent::ReloadPage{}); }, 1, 0},
      {"the page already there", [] {}, 1, 0},
      {"a first load that a reload replaced", [&] { app->page_loaded = false; }, 1, 0, replaced_load_ends},
  };
  auto toasts = [&] {
    std::vector<std::string> out;
    for (const auto& s : view->scripts)
      if (s.contains("getElementById('toast')")) out.push_back(s);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view->scripts.clear();
    app->kept_toast.reset();
    // A returning user whose file predates the mode's versions asked before each command.
    // (A loopback address: the login also starts the release checker.)
    write("desktop.json", R"({"server":"https://127.0.0.1:9","mode":"ask"})");
    auto h = fake_host();
    h->login = host::Session{"https://127.0.0.1:9", "quor_session=s", "kim"};
    c.begin();
    handle(UserEvent::LoggedIn{});
    for (int i = 0; i < c.folders; ++i) handle(UserEvent::Toast{opened(i)});
    for (auto& e : posted()) handle(std::move(e));
    c.meanwhile();
    EXPECT_EQ(config::load().mode, quor_remote::Mode::Auto);
    EXPECT_FALSE(config::load().mode_migrated);
    if (!app->page_loaded) {
      EXPECT_TRUE(toasts().empty()) << "shown to a page that is still loading";
      handle(UserEvent::PageLoaded{});
    }
    auto shown = toasts();
    ASSERT_FALSE(shown.empty()) << "no toast once the page was there";
    EXPECT_THAT(shown.back(), HasSubstr(migrated + "\\n" + opened(c.first_shown)));
    EXPECT_THAT(shown.back(), HasSubstr(opened(c.folders - 1)));
    // A load that replaces the page meanwhile (its first load's end arriving after a
    // reload was asked for) brings it back; once its time is over the warning goes.
    handle(UserEvent::PageLoaded{});
    ASSERT_EQ(toasts().size(), shown.size() + 1);
    EXPECT_EQ(toasts().back(), shown.back());
    app->last_toast->until = platform::Clock::now();
    handle(UserEvent::PageLoaded{});
    EXPECT_EQ(toasts().size(), shown.size() + 1);
    app->kept_toast->until = platform::Clock::now();
    handle(UserEvent::Toast{"다음"});
    EXPECT_THAT(toasts().back(), ::testing::Not(HasSubstr("예전 기본이던")));
  }
}

// A failure (a folder that stayed closed, an update that did not install) stays
// readable however many ordinary toasts come around it: none of those pushes it out
// while the page loads, and those that follow it while it shows go below it.
TEST_F(Loop, AFailureOutlivesTheOrdinaryToasts) {
  const std::string refused = "폴더를 열지 못했습니다: 폴더는 8개까지 열 수 있습니다. 하나를 닫은 뒤 다시 여십시오.";
  const std::string stopped = "로컬 러너가 중지되었습니다(/w/a): 끊겼습니다. 작업 환경 메뉴에서 다시 여십시오.";
  const std::string not_installed = "업데이트하지 못했습니다: 디스크가 가득 찼습니다";
  auto opened = [](int i) { return "폴더를 열었습니다: ~/p" + std::to_string(i) + " (전체 자동 실행)."; };
  // Eight ordinary toasts, with `one` among them at `at`.
  auto eight_with = [&](UserEvent one, int at) {
    std::vector<UserEvent> out;
    for (int i = 0; i < 8; ++i) {
      if (i == at) out.push_back(one);
      out.push_back(UserEvent::Toast{opened(i)});
    }
    if (at >= 8) out.push_back(one);
    return out;
  };
  struct Case {
    const char* name;
    bool loading;                   // the page has not finished loading yet
    std::vector<UserEvent> events;  // in the order they come
    std::vector<std::string> shown;  // what the last toast shows, in this order
  };
  const Case cases[] = {
      {"nine opens before the first load, the refused one first", true,
       eight_with(UserEvent::Toast{refused, true}, 0), {refused, opened(7)}},
      {"the refused one in the middle", true, eight_with(UserEvent::Toast{refused, true}, 4), {refused, opened(7)}},
      {"the refused one last", true, eight_with(UserEvent::Toast{refused, true}, 8), {refused, opened(7)}},
      {"an update that did not install, then eight toasts", true,
       eight_with(UserEvent::StickyToast{not_installed}, 0), {not_installed, opened(7)}},
      {"the page already there", false, {UserEvent::Toast{refused, true}, UserEvent::Toast{opened(0)}},
       {refused, opened(0)}},
      {"two failures, then an ordinary toast", false,
       {UserEvent::Toast{refused, true}, UserEvent::Toast{stopped, true}, UserEvent::Toast{opened(0)}},
       {refused, stopped, opened(0)}},
  };
  auto last_toast = [&] {
    std::string last;
    for (const auto& s : view->scripts)
      if (s.contains("getElementById('toast')")) last = s;
    return last;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view->scripts.clear();
    app->held_toasts.clear();
    app->kept_toast.reset();
    app->last_toast.reset();
    app->page_loaded = !c.loading;
    for (auto e : c.events) handle(std::move(e));
    if (c.loading) {
      EXPECT_EQ(last_toast(), "") << "shown to a page that is still loading";
      handle(UserEvent::PageLoaded{});
    }
    auto last = last_toast();
    std::size_t from = 0;
    for (const auto& text : c.shown) {
      auto at = last.find(text, from);
      if (at == std::string::npos) {
        ADD_FAILURE() << "\"" << text << "\" is not shown, or not in its place: " << last;
        break;
      }
      from = at + text.size();
    }
  }
}

TEST_F(Loop, FoldersWaitForTheLoginFourAtMost) {
  for (int i = 0; i < 6; ++i) handle(UserEvent::OpenFolder{"/f" + std::to_string(i)});
  EXPECT_THAT(app->pending_folders, ::testing::ElementsAre("/f0", "/f1", "/f2", "/f3"));
  auto toasts = only<UserEvent::Toast>(posted());
  ASSERT_EQ(toasts.size(), 4u);
  EXPECT_EQ(toasts[0].text, "로그인하면 그 폴더를 엽니다.");
}

TEST_F(Loop, PageLoadHooksAndTheTickBringTheMainPageBack) {
  auto hooks = view->spec.hooks;
  ::testing::internal::CaptureStderr();
  hooks.on_page_load(platform::LoadStage::Finished, "https://elsewhere.example/x?token=1");
  EXPECT_FALSE(hooks.allow_navigation("https://elsewhere.example/y?q"));
  EXPECT_TRUE(hooks.allow_navigation("quor://localhost/index.html#a"));
  hooks.on_new_window("https://n.example/");
  hooks.on_download("quor://localhost/app.js");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quor-desktop: 문서가 우리 주소가 아니라 다시 띄웁니다: https://elsewhere.example/x\n"
            "quor-desktop: 우리 화면 밖으로의 이동을 막았습니다: https://elsewhere.example/y\n"
            "quor-desktop: 새 창 열기를 막았습니다: https://n.example/\n"
            "quor-desktop: 웹뷰 자체 내려받기를 막았습니다: quor://localhost/app.js\n");
  // Start-up's own threads (the saved login, the sync) may post beside these.
  auto events = posted();
  EXPECT_FALSE(only<UserEvent::ShowNotice>(events).empty());
  std::erase_if(events, [](const UserEvent& e) {
    return !std::holds_alternative<UserEvent::PageLoaded>(e.value) &&
           !std::holds_alternative<UserEvent::ReloadPage>(e.value);
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<UserEvent::PageLoaded>(events[0].value));
  EXPECT_TRUE(std::holds_alternative<UserEvent::ReloadPage>(events[1].value));

  // The once-a-second work also notices a foreign address.
  view->current = "https://elsewhere.example/";
  app->window->set_title("old");
  app->last_tick -= 1s;
  ::testing::internal::CaptureStderr();
  handle(platform::WaitReached{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quor-desktop: 문서 주소가 우리 화면이 아니라 다시 띄웁니다: https://elsewhere.example/\n");
  EXPECT_EQ(view->loads, std::vector<std::string>{"quor://localhost/index.html"});
  EXPECT_EQ(app->window->title(), "Malvora Quor");
  EXPECT_GT(control.wait_until, platform::Clock::now());
  // Within the same second nothing runs again.
  view->current = "https://elsewhere.example/";
  handle(platform::AllHandled{});
  EXPECT_EQ(view->loads.size(), 1u);
}

// A reload asked for later (the page's process ended again soon after it came back)
// waits for its time; one asked for at once goes ahead, and the later one with it.
TEST_F(Loop, AReloadAskedForLaterWaitsForItsTime) {
  handle(UserEvent::ReloadPage{2s});
  ASSERT_TRUE(app->reload_at);
  EXPECT_GT(*app->reload_at, platform::Clock::now() + 1s);
  app->last_tick -= 1s;
  handle(platform::WaitReached{});
  EXPECT_TRUE(view->loads.empty());
  app->reload_at = platform::Clock::now();  // its time has come
  handle(platform::WaitReached{});
  EXPECT_EQ(view->loads, std::vector<std::string>{"quor://localhost/index.html"});
  EXPECT_FALSE(app->reload_at);
  handle(UserEvent::ReloadPage{4s});
  handle(UserEvent::ReloadPage{});
  EXPECT_EQ(view->loads.size(), 2u);
  EXPECT_FALSE(app->reload_at);
}

// Once the page is no longer brought back, the window says so over its last picture,
// and its button brings the page back; the next load takes the notice away.
TEST_F(Loop, APageThatStoppedIsSaidSoInTheWindow) {
  handle(UserEvent::PageStopped{});
  ASSERT_TRUE(view->stopped);
  EXPECT_NE(view->stopped->text.find("폴더의 작업은 그대로 계속됩니다"), std::string::npos) << view->stopped->text;
  EXPECT_EQ(view->stopped->button, "다시 띄우기");
  EXPECT_TRUE(view->loads.empty());
  view->stopped->again();
  for (auto& e : posted()) handle(std::move(e));
  EXPECT_EQ(view->loads, std::vector<std::string>{"quor://localhost/index.html"});
  EXPECT_FALSE(view->stopped);
}

TEST_F(Loop, GeometryIsSavedASecondAfterTheLastMoveAndAtQuit) {
  auto& win = *platform.last_window;
  win.outer_px = platform::Point{10, 20};
  handle(platform::WindowMoved{app->main_window_id});
  handle(platform::WindowResized{app->main_window_id + 1});  // another window: ignored
  handle(platform::AllHandled{});
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop-window.json"));
  *app->geometry_changed_at -= 1s;
  handle(platform::AllHandled{});
  EXPECT_EQ(read("desktop-window.json"), R"({"h":860.0,"max":false,"w":1280.0,"x":10.0,"y":20.0})");
  EXPECT_FALSE(app->geometry_changed_at);

  win.is_maximized = true;
  handle(platform::CloseRequested{app->main_window_id});
  EXPECT_EQ(control.exit_code, 0);
  EXPECT_FALSE(win.is_visible);
  EXPECT_EQ(read("desktop-window.json"), R"({"h":860.0,"max":true,"w":1280.0,"x":10.0,"y":20.0})");
}

// With the display gone, quitting stops the runners and ends the bridge as any quit
// does, and touches nothing of the window system: no window hidden, no geometry saved.
TEST_F(Loop, ALostDisplayQuitsWithoutTheWindowSystem) {
  auto host = fake_host();
  auto& win = *platform.last_window;
  handle(platform::WindowMoved{app->main_window_id});
  handle(platform::DisplayLost{});
  EXPECT_EQ(control.exit_code, 0);
  EXPECT_EQ(runners->calls, std::vector<std::string>{"quit"});
  EXPECT_TRUE(win.is_visible);
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop-window.json"));
  EXPECT_EQ(host->shutdowns, 1);
}

TEST_F(Loop, TheRunLoopHandlesPostedEventsInOrderUntilQuit) {
  auto proxy = platform.proxy();
  std::thread([proxy] {
    for (int i = 0; i < 3; ++i) proxy.post(UserEvent::Toast{std::to_string(i)});
    proxy.post(UserEvent::Menu{"quit"});
    proxy.post(UserEvent::Toast{"after quit"});
  }).join();
  int code = platform.run([&](platform::Event&& e, platform::Control& c) { handle_event(*app, std::move(e), c); });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(view->scripts.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_THAT(view->scripts[i], HasSubstr("t.textContent=\"" + std::to_string(i) + "\""));
  EXPECT_FALSE(proxy.post(UserEvent::ReloadPage{}));  // the loop has ended
}

TEST_F(Loop, FolderDialogRunsOffTheLoopAndComesBackAsAnEvent) {
  platform.dialog_answers.folder = root;
  handle(UserEvent::Menu{"attach"});
  // Start-up's own threads (the saved login, the sync) may post beside the dialog.
  std::optional<UserEvent> e;
  auto until = platform::Clock::now() + 30s;
  do e = platform.channel->pop_until(until);
  while (e && !std::holds_alternative<UserEvent::OpenFolder>(e->value));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<UserEvent::OpenFolder>(e->value).path, root.string());
  for (int i = 0; i < 3000 && app->dialog_open->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(app->dialog_open->load());
}

TEST_F(Loop, DropsOpenTheFirstFolder) {
  write("file.txt", "x");
  Proxy p = platform.proxy();
  EXPECT_FALSE(webview::on_drop(p, platform::DropStage::Drop, {dir / "file.txt"}));
  EXPECT_FALSE(webview::on_drop(p, platform::DropStage::Enter, {dir}));
  EXPECT_TRUE(webview::on_drop(p, platform::DropStage::Drop, {dir / "file.txt", dir, root}));
  auto opened = only<UserEvent::OpenFolder>(posted());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].path, dir.string());
}

TEST_F(Loop, MenuCommandsReachTheRunnersAndThePage) {
  auto h = fake_host();
  h->login = host::Session{"https://quor.example", "quor_session=abc", "kim"};
  config::remember_folder("https://quor.example", "kim", "/work/older", quor_remote::Mode::Ask, false);
  config::remember_folder("https://quor.example", "kim", "/work/newer", std::nullopt, false);
  config::remember_folder("https://other.example", "kim", "/work/elsewhere", std::nullopt, false);
  auto hex = [](std::string_view folder) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(menus::recent_id(folder)));
    return std::string(buf);
  };
  runners->entries = {{"/work/a", "r-a", 2, quor_remote::Mode::Ask}, {"/work/b", "r-b", 5, quor_remote::Mode::Auto}};
  struct Case {
    std::string id;
    std::vector<std::string> calls;  // of the runners
    std::vector<std::string> page;   // messages posted for the page
  } cases[] = {
      {"detach:3", {"close 3"}, {}},
      {"pm:close:+7", {"close 7"}, {}},
      {"detach:18446744073709551615", {"close 18446744073709551615"}, {}},
      {"pm:mode:3:allow", {"mode 3 allowlist"}, {}},
      {"pm:mode:+4:read_only", {"mode 4 read_only"}, {}},
      {"pm:vm", {}, {R"({"type":"place","vm":true})"}},
      {"pm:slot:5", {}, {R"({"runner":"r-b","type":"place"})"}},
      {"pm:recent:" + hex("/work/older"), {"open /work/older ask focus"}, {}},
      {"pm:recent:" + hex("/work/newer"), {"open /work/newer auto focus"}, {}},
      // Numbers that do not parse, ids that name nothing: no command at all.
      {"detach:", {}, {}},
      {"detach:x", {}, {}},
      {"detach:-1", {}, {}},
      {"detach:3 ", {}, {}},
      {"detach:18446744073709551616", {}, {}},
      {"pm:close:++1", {}, {}},
      {"pm:mode:3", {}, {}},
      {"pm:mode:x:auto", {}, {}},
      {"pm:mode:3:sometimes", {}, {}},
      {"pm:slot:9", {}, {}},
      {"pm:slot:0x5", {}, {}},
      {"pm:recent:" + hex("/work/elsewhere"), {}, {}},
      {"pm:recent:zz", {}, {}},
      {"none", {}, {}},
      {"pm:h1", {}, {}},
      {"pm:h3", {}, {}},
      {"Settings", {}, {}},
      {"quit ", {}, {}},
  };
  for (const auto& c : cases) {
    runners->calls.clear();
    posted();
    handle(UserEvent::Menu{c.id});
    EXPECT_EQ(runners->calls, c.calls) << c.id;
    std::vector<std::string> page;
    for (const auto& m : only<UserEvent::PostToPage>(posted())) page.push_back(m.json);
    EXPECT_EQ(page, c.page) << c.id;
    EXPECT_FALSE(control.exit_code) << c.id;
    EXPECT_TRUE(app->app_windows.empty()) << c.id;
  }

  // Without a login a remembered folder is not opened.
  h->login.reset();
  runners->calls.clear();
  handle(UserEvent::Menu{"pm:recent:" + hex("/work/older")});
  EXPECT_TRUE(runners->calls.empty());

  handle(UserEvent::Menu{"logout"});
  EXPECT_EQ(h->logouts, 1);
  EXPECT_EQ(view->loads, std::vector<std::string>{"quor://localhost/index.html"});
}

TEST_F(Loop, UpdateCommandAsksWithTheLoginAndQuitKeepsTheWindowsToTheEnd) {
  // No login: the check says so from its own thread.
  handle(UserEvent::Menu{"update"});
  auto toast = next_posted<UserEvent::Toast>();
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->text, "로그인한 뒤에 업데이트를 확인합니다.");

  handle(UserEvent::Menu{"settings"});
  ASSERT_EQ(app->app_windows.size(), 1u);
  handle(UserEvent::Menu{"quit"});
  EXPECT_EQ(control.exit_code, 0);
  EXPECT_EQ(runners->calls, std::vector<std::string>{"quit"});
  EXPECT_FALSE(platform.windows.front().lock()->is_visible);
  EXPECT_EQ(app->app_windows.size(), 1u);

  // Closing the main window closes the app windows first.
  control.exit_code.reset();
  handle(platform::CloseRequested{app->main_window_id});
  EXPECT_EQ(control.exit_code, 0);
  EXPECT_TRUE(app->app_windows.empty());
  EXPECT_FALSE(app->settings_window);
}

TEST_F(Loop, SettingsWindowShowsSavesAndReloadsTheMainPage) {
  auto h = fake_host();
  handle(UserEvent::Menu{"settings"});
  ASSERT_TRUE(app->settings_window);
  auto win = platform.last_window;
  auto page = platform.last_webview;
  EXPECT_EQ(win->title(), "Malvora Quor 설정");
  EXPECT_EQ(win->spec.content, (platform::Size{620, 720}));
  EXPECT_TRUE(win->active());
  EXPECT_EQ(page->spec.start_url, "quorapp://localhost/settings.html");
  EXPECT_EQ(page->spec.data_dir, dir / "desktop-appwin");
  EXPECT_EQ(page->request("GET", "quorapp://localhost/settings.html").status, 200);
  EXPECT_EQ(page->request("GET", "quorapp://localhost/appwin.js").status, 200);
  EXPECT_TRUE(page->spec.hooks.allow_navigation("quorapp://localhost/settings.html#top"));
  EXPECT_FALSE(page->spec.hooks.allow_navigation("quorapp://localhost/update.html"));
  EXPECT_FALSE(page->spec.hooks.allow_navigation("https://quor.example/"));

  // A second "settings" brings the first window forward.
  win->is_active = false;
  handle(UserEvent::Menu{"settings"});
  EXPECT_EQ(platform.windows.size(), 2u);
  EXPECT_TRUE(win->active());

  // The page's messages come through the hook as events of this window.
  auto send = [&](const std::string& text) {
    page->spec.hooks.on_ipc(*page->url(), text);
    auto msgs = only<UserEvent::AppWindowMessage>(posted());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].window, win->id());
    handle(UserEvent(msgs[0]));
  };
  send(R"({"ready":"settings"})");
  ASSERT_EQ(page->scripts.size(), 1u);
  EXPECT_EQ(page->scripts[0],
            "window.quorShow && window.quorShow("
            R"({"auto_warning":"전체 자동 실행은 확인 없이 이 컴퓨터에서 명령을 실행합니다.","editor":[],)"
            R"("insecure":false,"mode":"auto","reopen":true,"server":"https://quor.example"}))");

  // A bad address: the error and the typed values go back, the window stays.
  send("{\"save\":{\"server\":\"https://h/x\u2028\",\"mode\":\"ask\",\"editor\":[\"vi\"],\"reopen\":false}}");
  ASSERT_EQ(page->scripts.size(), 2u);
  EXPECT_THAT(page->scripts[1], HasSubstr(R"("error":"서버 주소에는 경로를 붙이지 않습니다: https://h/x")"));
  EXPECT_THAT(page->scripts[1], HasSubstr(R"("_old":"https://quor.example")"));
  EXPECT_THAT(page->scripts[1], HasSubstr(R"("editor":["vi"],"error")"));
  EXPECT_THAT(page->scripts[1], HasSubstr(R"("mode":"ask","reopen":false,"server":"https://h/x\u2028"})"));
  EXPECT_EQ(page->scripts[1].find("\u2028"), std::string::npos);
  EXPECT_TRUE(app->settings_window);
  EXPECT_EQ(read("desktop.json"), R"({"server":"https://quor.example"})");
  EXPECT_TRUE(view->loads.empty());

  send(R"({"save":{"server":"other.example","mode":"allowlist","editor":["code","-g"],"reopen":true}})");
  // (only the loop may hold the window now)
  win.reset();
  platform.last_window.reset();
  auto cfg = config::load();
  ASSERT_TRUE(cfg.address());
  EXPECT_EQ(*cfg.address(), "https://other.example");
  EXPECT_EQ(cfg.mode, quor_remote::Mode::Allowlist);
  EXPECT_EQ(h->checks, 1);
  EXPECT_FALSE(app->settings_window);
  EXPECT_TRUE(app->app_windows.empty());
  EXPECT_TRUE(platform.windows[1].expired());
  EXPECT_EQ(view->loads, std::vector<std::string>{"quor://localhost/index.html"});
  // The toast waits for the reloaded page: shown now, the reload would wipe it.
  auto toasts_shown = [&] {
    return std::count_if(view->scripts.begin(), view->scripts.end(),
                         [](const std::string& s) { return s.find("설정을 저장했습니다.") != std::string::npos; });
  };
  EXPECT_EQ(toasts_shown(), 0);
  handle(UserEvent::PageLoaded{});
  EXPECT_EQ(toasts_shown(), 1);
  // A page loaded again while it shows (the reload took it along) shows it again; once
  // its time is over, it is gone for good.
  handle(UserEvent::PageLoaded{});
  EXPECT_EQ(toasts_shown(), 2);
  app->last_toast->until = platform::Clock::now();
  handle(UserEvent::PageLoaded{});
  EXPECT_EQ(toasts_shown(), 2);

  // The next "settings" opens a new window; closing it by hand forgets it.
  handle(UserEvent::Menu{"settings"});
  ASSERT_TRUE(app->settings_window);
  EXPECT_EQ(platform.windows.size(), 3u);
  platform.last_window.reset();
  handle(platform::CloseRequested{*app->settings_window});
  EXPECT_FALSE(app->settings_window);
  EXPECT_TRUE(platform.windows[2].expired());
  EXPECT_FALSE(control.exit_code);
}

TEST_F(Loop, AppWindowMessagesFromAnotherPageOrWindowAreIgnored) {
  handle(UserEvent::Menu{"settings"});
  auto id = *app->settings_window;
  auto page = platform.last_webview;
  const std::string own = "quorapp://localhost/settings.html";
  for (const auto& m : std::vector<UserEvent::AppWindowMessage>{
           {"quorapp://localhost/update.html", R"({"close":true})", id},
           {"quor://localhost/index.html", R"({"close":true})", id},
           {own + "?x", R"({"close":true})", id},
           {own, R"({"close":true})", id + 7},
           {own, "{\"close\":true", id},
           {own, R"(["close"])", id},
           {own, R"({"closing":true})", id},
       })
    handle(UserEvent(m));
  EXPECT_TRUE(app->settings_window);
  EXPECT_TRUE(page->scripts.empty());

  // A page that navigated away gets no data, even when its window asks.
  page->current = "https://elsewhere.example/";
  handle(UserEvent::AppWindowMessage{own, R"({"ready":1})", id});
  EXPECT_TRUE(page->scripts.empty());
  handle(UserEvent::AppWindowMessage{own + "#end", R"({"close":false})", id});
  EXPECT_FALSE(app->settings_window);
}

TEST_F(Loop, UpdateWindowShowsTheReleaseAndItsButtonsAct) {
  auto h = fake_host();
  // Nothing announced yet: the window opens unfocused and its page gets no data.
  handle(UserEvent::ShowUpdate{false});
  ASSERT_EQ(app->app_windows.size(), 1u);
  auto win = platform.last_window;
  auto page = platform.last_webview;
  EXPECT_EQ(win->title(), "Malvora Quor 업데이트");
  EXPECT_EQ(win->spec.content, (platform::Size{560, 480}));
  EXPECT_FALSE(win->active());
  EXPECT_EQ(page->spec.start_url, "quorapp://localhost/update.html");
  const std::string own = "quorapp://localhost/update.html";
  handle(UserEvent::AppWindowMessage{own, R"({"ready":"update"})", win->id()});
  EXPECT_TRUE(page->scripts.empty());

  quor_remote::update::Release r;
  r.version = "0.9.9";
  r.file = "quor-desktop-linux-x86_64.tar.gz";
  r.changes = {{"feat", "더 빨라졌습니다"}};
  app->updater->announce(r, true);
  auto events = posted();
  for (auto& e : events) handle(std::move(e));
  EXPECT_EQ(platform.menu_bar[1].children[4].id, "update");
  EXPECT_EQ(platform.menu_bar[1].children[4].text, "새 버전 0.9.9 업데이트 안내");
  // The window was there: refreshed and brought forward, not opened twice.
  EXPECT_EQ(app->app_windows.size(), 1u);
  EXPECT_TRUE(win->active());
  ASSERT_EQ(page->scripts.size(), 1u);
  EXPECT_THAT(page->scripts[0],
              ::testing::StartsWith("window.quorShow && window.quorShow({\"changes\":[\"새 기능: 더 빨라졌습니다\"],"));
  EXPECT_THAT(page->scripts[0], HasSubstr(R"("head":")"));
  EXPECT_THAT(page->scripts[0], HasSubstr(R"("now":"지금 업데이트","page":"다운로드 페이지 열기"})"));

  struct Case {
    std::string action;
    bool stays;
    std::optional<std::string> web;  // the page opened in the browser
  } cases[] = {
      {"changes", true, "https://quor.example/site/updates"},
      {"sometime", true, std::nullopt},
      {"page", false, "https://quor.example/site/download"},
      {"later", false, std::nullopt},
  };
  h->login = host::Session{"https://quor.example", "quor_session=abc", "kim"};
  for (const auto& c : cases) {
    handle(UserEvent::ShowUpdate{false});
    ASSERT_EQ(app->app_windows.size(), 1u) << c.action;
    auto id = app->app_windows.begin()->first;
    posted();
    handle(UserEvent::AppWindowMessage{own, R"({"do":")" + c.action + "\"}", id});
    EXPECT_EQ(app->app_windows.size(), c.stays ? 1u : 0u) << c.action;
    auto webs = only<UserEvent::OpenWeb>(posted());
    ASSERT_EQ(webs.size(), c.web ? 1u : 0u) << c.action;
    if (c.web) {
      EXPECT_EQ(webs[0].url, *c.web);
    }
  }

  // "now" starts the installation on its own thread (here without a login) and closes.
  h->login.reset();
  handle(UserEvent::ShowUpdate{false});
  handle(UserEvent::AppWindowMessage{own, R"({"do":"now"})", app->app_windows.begin()->first});
  EXPECT_TRUE(app->app_windows.empty());
  auto toast = next_posted<UserEvent::Toast>();
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->text, "로그인한 뒤에 업데이트를 확인합니다.");
}

TEST_F(Loop, AppWindowFailuresAreToasts) {
  platform.fail_window = "no display";
  handle(UserEvent::Menu{"settings"});
  handle(UserEvent::ShowUpdate{true});
  std::vector<std::string> toasts;
  for (const auto& t : only<UserEvent::Toast>(posted())) toasts.push_back(t.text);
  EXPECT_EQ(toasts, (std::vector<std::string>{"설정 창을 띄우지 못했습니다: no display",
                                              "업데이트 안내 창을 띄우지 못했습니다: no display"}));
  EXPECT_TRUE(app->app_windows.empty());
  EXPECT_FALSE(app->settings_window);
}

TEST_F(Loop, FolderListAndPlaceMenuFollowTheRunners) {
  runners->items = {{4, "/work/a", menus::SlotState::Connecting}};
  handle(UserEvent::FoldersChanged{});
  const auto& close_menu = platform.menu_bar[1].children[1];
  ASSERT_EQ(close_menu.id, "detach");
  ASSERT_EQ(close_menu.children.size(), 1u);
  EXPECT_EQ(close_menu.children[0].id, "detach:4");
  EXPECT_EQ(close_menu.children[0].text, "닫기: /work/a (여는 중)");
  runners->items.clear();
  handle(UserEvent::FoldersChanged{});
  EXPECT_EQ(platform.menu_bar[1].children[1].children[0].id, "none");

  // The place menu: at the window's centre when the pointer is elsewhere.
  runners->entries = {{"/work/a", "r-a", 4, quor_remote::Mode::Ask}};
  auto value = std::make_shared<const nlohmann::json>(nlohmann::json{{"current", "r-a"}});
  platform.last_window->is_active = false;
  handle(UserEvent::PlaceMenu{value});
  EXPECT_FALSE(platform.context_menu);  // another window has the focus
  platform.last_window->is_active = true;
  handle(UserEvent::PlaceMenu{value});
  ASSERT_TRUE(platform.context_menu);
  EXPECT_EQ(platform.context_at, (platform::Point{640, 430}));
  EXPECT_EQ(platform.context_menu->front().id, "pm:vm");
  EXPECT_FALSE(platform.context_menu->front().checked);
  bool has_mode = false;
  for (const auto& item : *platform.context_menu) has_mode = has_mode || item.id == "pm:mode:4:ask";
  EXPECT_TRUE(has_mode);

  platform.fail_context_menu = "menu broken";
  ::testing::internal::CaptureStderr();
  handle(UserEvent::PlaceMenu{value});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quor-desktop: 작업 환경 메뉴를 만들지 못했습니다: menu broken\n");
}

// The page lists every folder by its shown path (home as "~"), its state and, once it
// has a runner, its mode; the runner ids stay in "open" as before.
TEST_F(Loop, ThePagesFolderListShowsPathsStatesAndModes) {
  auto home = quor_runner::os::home();
  ASSERT_TRUE(home);
  auto b = quor_runner::os::show_path(*home) + "/b";
  runners->items = {{4, "/work/a", menus::SlotState::Connecting},
                    {5, b, menus::SlotState::Running},
                    {6, "/work/c", menus::SlotState::Stopped}};
  runners->entries = {{b, "r-b", 5, quor_remote::Mode::Ask}};
  posted();
  handle(UserEvent::FoldersChanged{});
  auto msgs = only<UserEvent::PostToPage>(posted());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(msgs[0].json),
            (nlohmann::json{{"type", "folders"},
                            {"open", {"r-b"}},
                            {"items",
                             {{{"slot", 4}, {"path", "/work/a"}, {"state", "connecting"}},
                              {{"slot", 5}, {"path", "~/b"}, {"state", "attached"}, {"runner", "r-b"}, {"mode", "ask"}},
                              {{"slot", 6}, {"path", "/work/c"}, {"state", "stopped"}}}}}));
}

using Startup = test::ConfigDir;

// A second start gives up at once; after an update it retries every half second, 60
// times, and a quit asked meanwhile (a signal) ends the wait there. Either way it says
// so and exits with status 1.
TEST_F(Startup, SecondStartSaysTheAppRunsAndExitsWithOne) {
  headless::HeadlessPlatform first;
  ASSERT_TRUE(start(first, {"q"}, std::make_shared<Runners>()));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::size_t> quit_in_wait;
    std::size_t waits;
  };
  const Case cases[] = {
      {"an ordinary start", {"q"}, std::nullopt, 0},
      {"after an update, the lock never let go", {"q", "--after-update"}, std::nullopt, 60},
      {"after an update, a quit in the fourth wait", {"q", "--after-update"}, 3, 4},
      {"after an update, a quit before the first", {"q", "--after-update"}, 0, 1},
  };
  const std::string msg = "Malvora Quor 데스크톱 앱이 이미 실행 중입니다. 열려 있는 창을 사용하십시오.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    headless::HeadlessPlatform second;
    second.quit_in_wait = c.quit_in_wait;
    ::testing::internal::CaptureStderr();
    auto again = start(second, c.args, std::make_shared<Runners>());
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), 1);
    EXPECT_EQ(second.waits, std::vector<std::chrono::milliseconds>(c.waits, 500ms));
    EXPECT_THAT(log, ::testing::EndsWith("quor-desktop: " + msg + "\n"));
    ASSERT_EQ(second.error_dialogs.size(), 1u);
    EXPECT_EQ(second.error_dialogs[0], (std::pair<std::string, std::string>{"Malvora Quor", msg}));
  }
}

// The configuration folder is private before anything goes in it, and what a start
// puts there (the lock, the web view's data) is the user's alone. What an older version
// left open to others is closed at the start, before anything uses it: the lock, the
// web views' data folders and every folder inside them. A link planted in one of them
// leads nowhere: what it points at keeps its mode.
TEST_F(Startup, TheConfigurationFolderAndWhatAStartPutsInItArePrivate) {
  namespace fs = std::filesystem;
  const fs::path outside = root / "outside";
  auto made = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
  };
  struct Case {
    const char* name;
    fs::path folder;
    std::function<void()> before;
    std::vector<std::pair<fs::path, mode_t>> modes;  // afterwards, links not followed
  };
  const fs::path old = root / "old";
  const Case cases[] = {
      {"a first start", root / "home" / "quor", [] {},
       {{root / "home" / "quor", 0700}, {root / "home" / "quor" / "desktop.lock", 0600},
        {root / "home" / "quor" / "desktop-web", 0700}}},
      {"an older start's folder", old,
       [&] {
         for (const auto& p : {old / "desktop-web" / "a" / "b", old / "desktop-appwin" / "c"}) made(p, 0777);
         ::chmod((old / "desktop-web").c_str(), 0755);
         ::chmod((old / "desktop-appwin").c_str(), 0755);
         ::chmod(old.c_str(), 0755);
         std::ofstream(old / "desktop.lock");
         ::chmod((old / "desktop.lock").c_str(), 0644);
         made(outside / "inner", 0777);
         ::chmod(outside.c_str(), 0755);
         fs::create_directory_symlink(outside, old / "desktop-web" / "a" / "planted");
       },
       {{old, 0700},
        {old / "desktop.lock", 0600},
        {old / "desktop-web", 0700},
        {old / "desktop-web" / "a", 0700},
        {old / "desktop-web" / "a" / "b", 0700},
        {old / "desktop-appwin", 0700},
        {old / "desktop-appwin" / "c", 0700},
        {outside, 0755},
        {outside / "inner", 0777}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode_t umask_before = ::umask(0);
    c.before();
    ::umask(022);
    ::setenv("QUOR_CONFIG_DIR", c.folder.c_str(), 1);
    headless::HeadlessPlatform p;
    auto app = start(p, {"q"}, std::make_shared<Runners>());
    ::umask(umask_before);
    ASSERT_TRUE(app);
    EXPECT_EQ(p.last_webview->spec.data_dir, c.folder / "desktop-web");
    for (const auto& [path, mode] : c.modes) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path << ": " << std::oct << (st.st_mode & 07777);
    }
  }
}

// A link planted where a start keeps data (the web views' folders, the runners'
// scratch base) stops the start, or the settings window that would use it, as one in
// the lock's place does; what the link points at keeps its mode and its content.
TEST_F(Startup, ALinkInThePlaceOfADataFolderIsRefused) {
  namespace fs = std::filesystem;
  const fs::path outside = root / "outside";
  const fs::path runtime = root / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  struct Case {
    const char* name;
    fs::path link;
    bool at_start;  // else planted once the application runs, refused by the settings window
  };
  const Case cases[] = {
      {"the main web view's folder", dir / "desktop-web", true},
      {"the app windows' folder", dir / "desktop-appwin", true},
      {"the runners' scratch base", runtime / "quor", true},
      {"the app windows' folder, after the start", dir / "desktop-appwin", false},
  };
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
    std::ofstream(outside / "kept") << "as it was";
    fs::remove(dir / "desktop.lock");
    if (c.at_start) fs::create_directory_symlink(outside, c.link);
    headless::HeadlessPlatform p;
    ::testing::internal::CaptureStderr();
    auto app = start(p, {"q"}, std::make_shared<Runners>());
    std::string log = ::testing::internal::GetCapturedStderr();
    const std::string refused = "폴더(" + c.link.string() + ")를 쓸 수 없습니다: 그 자리에 링크가 있습니다";
    if (c.at_start) {
      EXPECT_FALSE(app);
      ASSERT_EQ(p.error_dialogs.size(), 1u);
      EXPECT_EQ(p.error_dialogs[0], (std::pair<std::string, std::string>{"Malvora Quor",
                                                                         refused + " 앱을 시작하지 않았습니다."}));
      EXPECT_THAT(log, HasSubstr(refused));
    } else {
      ASSERT_TRUE(app);
      fs::remove_all(c.link);
      fs::create_directory_symlink(outside, c.link);
      platform::Control control;
      handle_event(*app, UserEvent::Menu{"settings"}, control);
      std::vector<std::string> toasts;
      for (const auto& t : only<UserEvent::Toast>(drain(*p.channel))) toasts.push_back(t.text);
      EXPECT_THAT(toasts, ::testing::Contains("설정 창을 띄우지 못했습니다: " + refused));
      EXPECT_TRUE(app->app_windows.empty());
    }
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(outside)) inside.push_back(e.path().filename().string());
    EXPECT_EQ(inside, std::vector<std::string>{"kept"});
    std::ifstream in(outside / "kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "as it was");
    fs::remove(c.link);
    fs::remove_all(outside);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// After a login on the page, every folder the login opens (the one that waited for it
// and the remembered ones) says so in a toast of its own, and those toasts stack as the
// kept ones do: the last one shown names them all, in whatever order the opens end.
TEST_F(Startup, TheToastsOfTheFoldersALoginOpensStack) {
  quor_runner::test::TestServer server(std::nullopt, 32);
  write("desktop.json", R"({"server":"https://quor.example"})");
  std::vector<std::string> folders;
  for (const char* name : {"waiting", "b", "c"}) {
    std::filesystem::create_directories(root / name);
    folders.push_back(std::filesystem::canonical(root / name).string());
  }
  write("desktop-folders.json", config::folders_text({{server.url(), "kim", folders[1], "auto", true},
                                                      {server.url(), "kim", folders[2], "auto", true}}));
  headless::HeadlessPlatform p;
  auto runners = std::make_shared<FolderRunners>(p.proxy());
  auto app = start(p, {"q", folders[0]}, runners);
  ASSERT_TRUE(app);
  const host::Session login{server.url(), "quor_session=s1", "kim"};
  HostLink link;
  link.session = [login]() -> std::expected<host::Session, std::string> { return login; };
  link.check_me = [] {};
  link.post = [](const nlohmann::json&) {};
  runners->set_link(std::move(link));
  auto h = std::make_shared<FakeHost>(p.proxy());
  h->login = login;
  app->host = h;
  app->updater.emplace(p.proxy(), h, update::Busy{});

  platform::Control control;
  handle_event(*app, UserEvent::PageLoaded{}, control);
  handle_event(*app, UserEvent::LoggedIn{}, control);
  // The opens post their toasts from threads of their own; the loop takes what comes.
  auto opened = [](const std::string& f) { return "폴더를 열었습니다: " + f + " (전체 자동 실행)."; };
  std::size_t toasts = 0;
  while (toasts < folders.size()) {
    auto e = p.channel->pop_until(platform::Clock::now() + 60s);
    if (!e) break;
    if (const auto* t = std::get_if<UserEvent::Toast>(&e->value)) {
      if (t->text.starts_with("폴더를 열었습니다")) ++toasts;
      else ADD_FAILURE() << t->text;
    }
    handle_event(*app, std::move(*e), control);
  }
  EXPECT_EQ(toasts, folders.size());
  std::string last;
  for (const auto& script : p.last_webview->scripts)
    if (script.contains("getElementById('toast')")) last = script;
  for (const auto& f : folders) EXPECT_THAT(last, HasSubstr(opened(f)));
  runners->quit_runners();
  EXPECT_TRUE(runners->wait_threads(120s));
}

TEST_F(Startup, UnopenableLockSaysWhatFailed) {
  write("blocker", "x");
  ::setenv("QUOR_CONFIG_DIR", (dir / "blocker" / "cfg").c_str(), 1);
  auto lock = single_instance_lock(dir / "blocker" / "cfg");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held_elsewhere);
  headless::HeadlessPlatform p;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(start(p, {"q"}, std::make_shared<Runners>()));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(p.error_dialogs.size(), 1u);
  EXPECT_EQ(p.error_dialogs[0].second, "잠금 파일(" + (dir / "blocker" / "cfg" / "desktop.lock").string() +
                                           ")을 열지 못해 앱을 시작하지 않았습니다: Not a directory");
}

TEST_F(Startup, WindowFailureAndFirstRunSettings) {
  headless::HeadlessPlatform p;
  p.fail_window = "no screen";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(start(p, {"q"}, std::make_shared<Runners>()));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::EndsWith("quor-desktop: 창을 만들지 못했습니다: no screen\n"));

  // A fresh configuration with no built-in server: the settings open after the first load.
  std::filesystem::remove(dir / "desktop.lock");
  ::setenv("QUOR_CONFIG_DIR", (root / "fresh").c_str(), 1);
  headless::HeadlessPlatform q;
  q.monitor_list = {{{0, 0}, 800, 600, 1}};
  write("desktop-window.json", "");  // not used: another directory
  auto app = start(q, {"q", "--after-update", root.string()}, std::make_shared<Runners>());
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->settings_pending);
  EXPECT_THAT(app->pending_folders, ::testing::ElementsAre(root.string()));
  // The menu bar: the application menu, File with its commands, Edit.
  ASSERT_EQ(q.menu_bar.size(), 3u);
  ASSERT_EQ(q.menu_bar[1].children.size(), 8u);
  EXPECT_EQ(q.menu_bar[1].children[0].id, "attach");
  EXPECT_EQ(q.menu_bar[1].children[7].id, "quit");
  platform::Control c;
  handle_event(*app, UserEvent::PageLoaded{}, c);
  // (the bridge's login thread may have said its notice first)
  auto menus = only<UserEvent::Menu>(drain(*q.channel));
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].id, "settings");
  EXPECT_FALSE(app->settings_pending);
}

TEST_F(Startup, SavedGeometryOffEveryMonitorIsIgnored) {
  write("desktop-window.json", R"({"w":800,"h":300,"x":1500,"y":0,"max":true})");
  headless::HeadlessPlatform p;
  p.monitor_list = {{{0, 0}, 1920, 1080, 1}};
  auto app = start(p, {"q"}, std::make_shared<Runners>());
  ASSERT_TRUE(app);
  EXPECT_EQ(p.last_window->spec.content, (platform::Size{1280, 860}));
  EXPECT_FALSE(p.last_window->spec.maximized);
  EXPECT_FALSE(app->last_geometry);
}

TEST_F(Startup, SavedGeometryOnAMonitorIsRestored) {
  write("desktop-window.json", R"({"w":800,"h":300,"x":100,"y":0,"max":true})");
  headless::HeadlessPlatform p;
  auto app = start(p, {"q"}, std::make_shared<Runners>());
  ASSERT_TRUE(app);
  EXPECT_EQ(p.last_window->spec.content, (platform::Size{800, 480}));
  EXPECT_TRUE(p.last_window->spec.maximized);
  EXPECT_EQ(app->saved_geometry->max, true);
  EXPECT_EQ(app->last_geometry->max, false);
}

// A window manager that frames a new window only a moment after it is shown (the
// frame: one point on each side and a 28-point title bar). Ten starts, each ended by
// closing the window, open it as large as it was left.
TEST_F(Startup, TenStartsKeepTheWindowSize) {
  std::filesystem::path previous;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    auto cfg = root / ("start-" + std::to_string(i));
    std::filesystem::create_directories(cfg);
    ::chmod(cfg.c_str(), 0700);
    if (!previous.empty())
      std::filesystem::copy_file(previous / "desktop-window.json", cfg / "desktop-window.json");
    ::setenv("QUOR_CONFIG_DIR", cfg.c_str(), 1);
    headless::HeadlessPlatform p;
    p.frame_later = true;
    auto app = start(p, {"q"}, std::make_shared<Runners>());
    ASSERT_TRUE(app);
    EXPECT_EQ(p.last_window->spec.content, (platform::Size{1280, 860}));
    auto& w = *p.last_window;
    w.frame = {w.content.w + 2, w.content.h + 29};
    w.is_framed = true;
    platform::Control c;
    handle_event(*app, platform::CloseRequested{app->main_window_id}, c);
    EXPECT_EQ(c.exit_code, 0);
    previous = cfg;
  }
}

TEST_F(Startup, FolderArgumentsAndOpenedUrls) {
  write("plain.txt", "x");
  std::filesystem::create_directories(root / "a b");
  std::filesystem::create_directories(root / "b");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root);
  auto folders = launch_folder({"prog", "-x", (dir / "plain.txt").string(), "a b", (root / "b").string(), "--after-update"});
  std::filesystem::current_path(cwd);
  EXPECT_THAT(folders, ::testing::ElementsAre((root / "a b").string(), (root / "b").string()));

  std::string b = (root / "b").string();
  EXPECT_THAT(opened_folders({"file://" + b, "file://localhost" + b, "file://example.com" + b, "file:///nonexistent",
                              "https://x/", "file://" + (root / "a%20b").string()}),
              ::testing::ElementsAre(b, b, (root / "a b").string()));
}

// Every way out of the program ends the jobs before it returns: two jobs still decide
// on commands when the user quits, the update relaunches, the start fails or there is
// no display, and none of them is left running once the program has returned.
TEST_F(Startup, EveryWayOutEndsTheJobsBeforeTheProgramReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<quor_remote::Result<std::unique_ptr<platform::Platform>>()> open;
    int status;
  };
  auto posting = [](UserEvent event) {
    return [event]() -> quor_remote::Result<std::unique_ptr<platform::Platform>> {
      auto p = std::make_unique<headless::HeadlessPlatform>();
      p->proxy().post(event);
      return std::unique_ptr<platform::Platform>(std::move(p));
    };
  };
  std::vector<Case> cases = {
      {"quit", posting(UserEvent{UserEvent::Menu{"quit"}}), 0},
      {"relaunch", posting(UserEvent{UserEvent::Relaunch{"/bin/true"}}), 0},
      {"failed start",
       [] {
         auto p = std::make_unique<headless::HeadlessPlatform>();
         p->fail_window = "no screen";
         return quor_remote::Result<std::unique_ptr<platform::Platform>>(std::move(p));
       },
       1},
      {"no display", [] { return quor_remote::Result<std::unique_ptr<platform::Platform>>(quor_remote::fail("no display")); },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          namespace background = quor_sys::background;
          std::atomic<int> deciding{0};
          for (int i = 0; i < 2; ++i)
            background::start([&deciding] {
              ++deciding;
              while (!background::stopping())
                (void)quor_remote::runs_without_asking(quor_remote::Mode::Allowlist, quor_remote::Shell::Sh, {}, {},
                                                       "git status");
            });
          while (deciding < 2) std::this_thread::sleep_for(1ms);
          int status = program({"quor-desktop"}, c.open);
          std::exit(background::running() == 0 ? status : 9);
        },
        ::testing::ExitedWithCode(c.status), "");
  }
}

}  // namespace
}  // namespace quor_app::main
