#include "appwin.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <string>

#include "assets.hpp"
#include "main.hpp"
#include "quor_runner/os.hpp"

namespace quor_app::appwin {

using json = nlohmann::json;

namespace {
constexpr const char *kAutoWarning =
    "전체 자동 실행은 확인 없이 이 컴퓨터에서 명령을 실행합니다.";
}

bool is_own_page(int kind, std::string_view url) {
  url = url.substr(0, url.find('#'));
  return url == (kind == 0 ? "quorapp://localhost/settings.html"
                           : "quorapp://localhost/update.html");
}

json settings_data(const config::Config &cfg) {
  return {{"server", cfg.server_text},
          {"insecure", cfg.insecure_http},
          {"mode", std::string(cfg.mode.name())},
          {"editor", cfg.editor},
          {"reopen", cfg.reopen},
          {"auto_warning", kAutoWarning}};
}

std::optional<json> save_settings(const json &save,
                                  const config::Config &in_force) {
  auto member = [&](const char *key) -> const json * {
    if (!save.is_object())
      return nullptr;
    auto it = save.find(key);
    return it == save.end() ? nullptr : &*it;
  };
  const json *s = member("server");
  const json *i = member("insecure");
  const json *m = member("mode");
  const json *e = member("editor");
  const json *r = member("reopen");
  std::string server = s && s->is_string() ? s->get<std::string>() : "";
  bool insecure = i && i->is_boolean() && i->get<bool>();
  quor_remote::Mode mode = quor_remote::Mode::Auto;
  if (m && m->is_string())
    mode = quor_remote::Mode::parse(m->get<std::string>())
               .value_or(quor_remote::Mode::Auto);
  std::vector<std::string> editor;
  if (e && e->is_array())
    for (const auto &w : *e)
      if (w.is_string())
        editor.push_back(w.get<std::string>());
  bool reopen = !(r && r->is_boolean()) || r->get<bool>();
  auto saved = config::save(server, insecure, mode, editor, reopen);
  if (saved)
    return std::nullopt;
  return json{{"server", server},
              {"insecure", insecure},
              {"mode", std::string(mode.name())},
              {"editor", editor},
              {"reopen", reopen},
              {"error", saved.error().message()},
              {"_old", in_force.server_text},
              {"auto_warning", kAutoWarning}};
}

double fit_height(const std::vector<platform::Monitor> &monitors,
                  double height) {
  if (monitors.empty())
    return height;
  const auto &primary = monitors.front();
  double limit = primary.px_h / primary.scale - 100;
  if (std::isnan(limit))
    return height;
  return std::min(height, limit);
}

std::expected<AppWindow, std::string>
open_window(platform::Platform &platform, const Proxy &proxy, int kind,
            const std::string &title, platform::Size size, bool focused) {
  platform::WindowSpec spec;
  spec.title = title;
  spec.content = {size.w, fit_height(platform.monitors(), size.h)};
  spec.focused = focused;
  auto window = platform.create_window(spec);
  if (!window)
    return std::unexpected(window.error().message());

  platform::WebViewSpec view;
  view.schemes.emplace_back("quorapp", assets::serve_appwin);
  view.start_url = std::string("quorapp://localhost") + "/" +
                   (kind == kSettings ? "settings.html" : "update.html");
  view.data_dir = quor_runner::os::config_dir() / "desktop-appwin";
  // Made private here: the engine would make it with the umask's mode. A link put in
  // its place since the start is not followed.
  if (auto refused = config::own_folder(view.data_dir, false))
    return std::unexpected(*refused);
  platform::WindowId id = (*window)->id();
  view.hooks.on_ipc = [proxy, id](const std::string &page_url, PageText text) {
    proxy.post(UserEvent::AppWindowMessage{page_url, std::string(text.view()), id});
  };
  view.hooks.allow_navigation = [kind](const std::string &url) {
    return is_own_page(kind, url);
  };
  // Refused without a word: these pages have no links of their own.
  view.hooks.on_new_window = [](const std::string &) {};
  view.hooks.on_download = [](const std::string &) {};
  // The window then shows its last picture, which no longer answers.
  view.hooks.on_process_ended = [title] {
    std::cerr << "quor-desktop: '" << title
              << "' 창의 화면을 그리던 프로세스가 끝나 창이 멈췄습니다. 창을 닫고 "
                 "다시 여십시오.\n";
  };
  auto made = platform.create_webview(**window, std::move(view));
  if (!made)
    return std::unexpected(made.error().message());
  return AppWindow{std::move(*window), std::move(*made), kind};
}

void push(const AppWindow &window, const json &value) {
  auto url = window.view->url();
  if (!url || !is_own_page(window.kind, *url))
    return;
  std::string text = main::escape_line_separators(
      value.dump(-1, ' ', false, json::error_handler_t::replace));
  window.view->eval("window.quorShow && window.quorShow(" + text + ")");
}

} // namespace quor_app::appwin
