#include "appwin.hpp"

#include <nlohmann/json.hpp>

#include <string>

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

} // namespace quor_app::appwin
