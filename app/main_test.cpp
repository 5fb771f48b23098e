#include "main.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "headless.hpp"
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

class Loop : public test::ConfigDir {
 protected:
  void SetUp() override {
    test::ConfigDir::SetUp();
    write("desktop.json", R"({"server":"https://quor.example"})");
    auto started = start(platform, {"quor-desktop"}, std::make_shared<Runners>());
    ASSERT_TRUE(started);
    app.emplace(std::move(*started));
    view = platform.last_webview.get();
    drain(*platform.channel);
  }
  void handle(platform::Event e) { handle_event(*app, std::move(e), control); }
  std::vector<UserEvent> posted() { return drain(*platform.channel); }

  headless::HeadlessPlatform platform;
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

  // Not our page: dropped, and so are toasts.
  view->current = "https://elsewhere.example/";
  handle(UserEvent::PostToPage{"{}", app->host->generation()});
  handle(UserEvent::Toast{"hi"});
  EXPECT_EQ(view->scripts.size(), 2u);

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

using Startup = test::ConfigDir;

TEST_F(Startup, SecondStartSaysTheAppRunsAndExitsWithOne) {
  headless::HeadlessPlatform first, second;
  ASSERT_TRUE(start(first, {"q"}, std::make_shared<Runners>()));
  ::testing::internal::CaptureStderr();
  auto again = start(second, {"q"}, std::make_shared<Runners>());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), 1);
  const std::string msg = "Malvora Quor 데스크톱 앱이 이미 실행 중입니다. 열려 있는 창을 사용하십시오.";
  EXPECT_THAT(log, ::testing::EndsWith("quor-desktop: " + msg + "\n"));
  ASSERT_EQ(second.error_dialogs.size(), 1u);
  EXPECT_EQ(second.error_dialogs[0], (std::pair<std::string, std::string>{"Malvora Quor", msg}));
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

}  // namespace
}  // namespace quor_app::main
