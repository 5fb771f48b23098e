// The desktop application's start-up to its first page load (lock, configuration,
// window, web view, schemes, the page with its scripts), beside a bare WebKitGTK view
// that loads the same page from a file; and the cost of the main loop's
// once-a-second work, beside one stat() of desktop.json (the least a tick that
// touched the disk would pay). Needs a display: without one it runs itself again
// under xvfb-run.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/gtk_backend.hpp"
#include "app/headless.hpp"
#include "app/main.hpp"
#include "bench_util.hpp"
#include "quor_sys/timing.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace quor_app;

fs::path scratch() {
  static fs::path root = [] {
    auto p = fs::temp_directory_path() / ("quor-startup-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    ::chmod(p.c_str(), 0700);
    return p;
  }();
  return root;
}

// A new configuration folder each time: the lock of the last start is still held.
fs::path fresh_config() {
  static int n = 0;
  auto dir = scratch() / ("config-" + std::to_string(n++));
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  ::setenv("QUOR_CONFIG_DIR", dir.c_str(), 1);
  return dir;
}

// Start-up through the first finished load of the main page, then quit.
double start_to_page_load() {
  fresh_config();
  auto platform = gtk::open();
  if (!platform) return 0;
  double seconds = 0;
  auto t0 = platform::Clock::now();
  auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
  if (!app) return 0;
  (*platform)->run([&](platform::Event&& e, platform::Control& c) {
    bool loaded = false;
    if (auto* u = std::get_if<UserEvent>(&e)) loaded = std::holds_alternative<UserEvent::PageLoaded>(u->value);
    main::handle_event(*app, std::move(e), c);
    if (loaded && seconds == 0) {
      seconds = std::chrono::duration<double>(platform::Clock::now() - t0).count();
      c.exit_code = 0;
    }
  });
  return seconds;
}

// Puts `view` in `win`, shows it, starts `load` and turns the loop until it has loaded.
template <class Load>
void show_loaded(GtkWidget* win, WebKitWebView* view, Load load) {
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  bool done = false;
  auto on_load = +[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
    if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
  };
  g_signal_connect(view, "load-changed", reinterpret_cast<GCallback>(on_load), &done);
  load();
  while (!done) gtk_main_iteration_do(TRUE);
}

// What any WebKitGTK program pays: a window, a view and the same page from a file.
double bare_page_load() {
  auto dir = fresh_config();
  static fs::path page = [] {
    auto p = scratch() / "index.html";
    auto prepared = assets::prepare_index();
    std::ofstream(p) << std::get<std::string>(prepared);
    for (const char* name : {"app.js", "app.css", "bridge.js", "logo.svg"})
      std::ofstream(scratch() / name) << *assets::embedded(name);
    return p;
  }();
  auto t0 = platform::Clock::now();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 860);
  auto* manager = webkit_website_data_manager_new("base-data-directory", (dir / "web").c_str(), nullptr);
  auto* context = webkit_web_context_new_with_website_data_manager(manager);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  std::string uri = "file://" + page.string();
  show_loaded(win, view, [&] { webkit_web_view_load_uri(view, uri.c_str()); });
  double seconds = std::chrono::duration<double>(platform::Clock::now() - t0).count();
  gtk_widget_destroy(win);
  g_object_unref(context);
  g_object_unref(manager);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return seconds;
}

// The longest time the main loop went without turning (a 1 ms timer's largest gap)
// between `from` being set and `until` holding, while `turn` runs on every pass.
struct Stall {
  platform::Clock::time_point last = platform::Clock::now();
  double longest = 0;
  bool on = false;
  static gboolean tick(gpointer self) {
    auto* s = static_cast<Stall*>(self);
    auto now = platform::Clock::now();
    if (s->on) s->longest = std::max(s->longest, std::chrono::duration<double>(now - s->last).count());
    s->last = now;
    return G_SOURCE_CONTINUE;
  }
};

// The page script that hands three messages of `mib` MiB each to `post` at once, as
// an upload of a large file does (a request whose body holds the file).
std::string three_messages(int mib, const std::string& post) {
  return "(function(){var s='{\"type\":\"request\",\"method\":\"POST\",\"path\":\"/api/knowledge/import\",'"
         "+'\"body\":{\"data\":\"'+'x'.repeat(" + std::to_string(mib) + "*1048576)+'\"},\"id\":';"
         "for(var i=1;i<=3;i++)" + post + "(s+i+'}');return 'sent';})()";
}

// The application receiving them (no server is set: each is answered at once).
double app_stall(int mib) {
  fresh_config();
  auto platform = gtk::open();
  if (!platform) return 0;
  auto app = main::start(**platform, {"quor-desktop"}, std::make_shared<main::Runners>());
  if (!app) return 0;
  Stall stall;
  guint timer = g_timeout_add(1, &Stall::tick, &stall);
  bool loaded = false, sent = false;
  int answers = 0;
  (*platform)->run([&](platform::Event&& e, platform::Control& c) {
    if (auto* u = std::get_if<UserEvent>(&e)) {
      if (std::holds_alternative<UserEvent::PageLoaded>(u->value)) loaded = true;
      if (auto* p = std::get_if<UserEvent::PostToPage>(&u->value); p && p->json.contains("\"type\":\"response\""))
        ++answers;
    }
    main::handle_event(*app, std::move(e), c);
    c.wait_until = std::min(c.wait_until, platform::Clock::now() + 10ms);
    if (loaded && !sent) {
      sent = true;
      stall.on = true;
      stall.last = platform::Clock::now();
      app->webview->eval(three_messages(mib, "window.quorHostPost"));
    }
    if (answers >= 3 && !c.exit_code) {
      stall.on = false;
      main::handle_event(*app, UserEvent::Menu{"quit"}, c);
    }
  });
  g_source_remove(timer);
  return stall.longest;
}

// What any WebKitGTK program pays receiving them: a script message handler that only
// takes each text out of the engine.
double bare_stall(int mib) {
  auto dir = fresh_config();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* ucm = webkit_user_content_manager_new();
  int got = 0;
  auto on_message = +[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer count) {
    g_bytes_unref(jsc_value_to_string_as_bytes(webkit_javascript_result_get_js_value(r)));
    ++*static_cast<int*>(count);
  };
  g_signal_connect(ucm, "script-message-received::m", reinterpret_cast<GCallback>(on_message), &got);
  webkit_user_content_manager_register_script_message_handler(ucm, "m");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  show_loaded(win, view, [&] { webkit_web_view_load_html(view, "<p>bare</p>", "http://localhost/"); });
  Stall stall;
  guint timer = g_timeout_add(1, &Stall::tick, &stall);
  stall.on = true;
  stall.last = platform::Clock::now();
  webkit_web_view_evaluate_javascript(view, three_messages(mib, "window.webkit.messageHandlers.m.postMessage").c_str(),
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  while (got < 3) gtk_main_iteration_do(TRUE);
  stall.on = false;
  g_source_remove(timer);
  gtk_widget_destroy(win);
  g_object_unref(ucm);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return stall.longest;
}

void BM_AppStallThreeLargeMessages(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(app_stall(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_AppStallThreeLargeMessages)->Arg(16)->Arg(64)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BareStallThreeLargeMessages(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(bare_stall(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_BareStallThreeLargeMessages)->Arg(16)->Arg(64)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StartupToFirstPageLoad(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(start_to_page_load());
}
BENCHMARK(BM_StartupToFirstPageLoad)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BareWebViewPageLoad(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(bare_page_load());
}
BENCHMARK(BM_BareWebViewPageLoad)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The once-a-second work after `n` page messages were delivered in that second.
void BM_TickAfterMessages(benchmark::State& state) {
  fresh_config();
  headless::HeadlessPlatform platform;
  auto app = main::start(platform, {"q"}, std::make_shared<main::Runners>());
  platform::Control control;
  std::string msg = R"({"id":1,"status":200,"text":"{\"ok\":true}","type":"response"})";
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i)
      main::handle_event(*app, UserEvent::PostToPage{msg, app->host->generation()}, control);
    app->last_tick -= 1s;
    main::handle_event(*app, platform::WaitReached{}, control);
    platform.last_webview->scripts.clear();
  }
}
BENCHMARK(BM_TickAfterMessages)->Arg(0)->Arg(16)->Arg(64);

void BM_StatOfDesktopJson(benchmark::State& state) {
  auto dir = fresh_config();
  std::string path = (dir / "desktop.json").string();
  std::ofstream(path) << "{}";
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_StatOfDesktopJson);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    if (std::getenv("QUOR_BENCH_UNDER_XVFB")) {
      std::puts("startup bench: still no display under xvfb-run");
      return 1;
    }
    ::setenv("QUOR_BENCH_UNDER_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::puts("startup bench: no display and no xvfb-run (package xvfb); skipped");
    return 0;
  }
  ::setenv("QUOR_SHELL_ENV", "off", 1);
  benchmark::Initialize(&argc, argv);
  bench_util::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto& s = rec.seconds;
  double ours = s["BM_StartupToFirstPageLoad/iterations:5/manual_time"];
  double bare = s["BM_BareWebViewPageLoad/iterations:5/manual_time"];
  double tick = s["BM_TickAfterMessages/0"];
  double stat_s = s["BM_StatOfDesktopJson"];
  std::printf("start-up to first page load: %.1f ms, bare web view loading the same page: %.1f ms, ratio %.2f\n",
              ours * 1e3, bare * 1e3, bare > 0 ? ours / bare : 0);
  std::printf("one-second tick: %.0f ns on the main thread, one stat() of desktop.json: %.0f ns, ratio %.2f\n",
              tick * 1e9, stat_s * 1e9, stat_s > 0 ? tick / stat_s : 0);
  double t16 = s["BM_TickAfterMessages/16"], t64 = s["BM_TickAfterMessages/64"];
  std::printf("tick with 16 and 64 page messages of the second: %.1f us, %.1f us, growth for 4x %.2f\n", t16 * 1e6,
              t64 * 1e6, t16 > 0 ? t64 / t16 : 0);
  for (int mib : {16, 64}) {
    // (Appended, not a chain of +: g++ 12 at -O3 warns wrongly of an overlap there.)
    std::string arg = "/";
    arg += std::to_string(mib);
    arg += "/iterations:3/manual_time";
    double app = s["BM_AppStallThreeLargeMessages" + arg], bare = s["BM_BareStallThreeLargeMessages" + arg];
    std::printf("longest main-loop stall, three %d MiB page messages at once: %.1f ms, bare web view taking them: "
                "%.1f ms, ratio %.2f\n", mib, app * 1e3, bare * 1e3, bare > 0 ? app / bare : 0);
  }
  double a16 = s["BM_AppStallThreeLargeMessages/16/iterations:3/manual_time"];
  double a64 = s["BM_AppStallThreeLargeMessages/64/iterations:3/manual_time"];
  std::printf("stall growth for 4x message size: %.2f\n", a16 > 0 ? a64 / a16 : 0);
  benchmark::Shutdown();
  return 0;
}
