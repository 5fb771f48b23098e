#include "headless.hpp"

namespace quor_app::headless {

// Proxy lives in quor_app; the platform header names it through events.hpp.
platform::SchemeResponse FakeWebView::request(const std::string& method, const std::string& url) const {
  auto sep = url.find(':');
  std::string scheme = url.substr(0, sep);
  for (const auto& [name, handler] : spec.schemes)
    if (name == scheme) return handler(platform::SchemeRequest{method, url});
  return {404, {}, {}};
}

HeadlessPlatform::HeadlessPlatform() = default;

quor_remote::Result<std::shared_ptr<platform::Window>> HeadlessPlatform::create_window(const platform::WindowSpec& spec) {
  if (fail_window) return quor_remote::fail(*fail_window);
  auto w = std::make_shared<FakeWindow>();
  w->win_id = ++next_id_;
  w->is_active = spec.focused;
  w->spec = spec;
  w->title_text = spec.title;
  w->content = spec.content;
  w->frame = {spec.content.w, spec.content.h + (frame_later ? 0 : 28)};
  w->is_framed = !frame_later;
  w->is_maximized = spec.maximized;
  if (spec.position) w->outer_px = spec.position;
  w->origin_px = platform::Point{w->outer_px ? w->outer_px->x : 0, (w->outer_px ? w->outer_px->y : 0) + 28};
  last_window = w;
  windows.push_back(w);
  return w;
}

quor_remote::Result<std::shared_ptr<platform::WebView>> HeadlessPlatform::create_webview(platform::Window&,
                                                                                        platform::WebViewSpec spec) {
  auto v = std::make_shared<FakeWebView>();
  v->current = spec.start_url;
  v->spec = std::move(spec);
  last_webview = v;
  webviews.push_back(v);
  return v;
}

namespace {

platform::MenuItem* find_item(std::vector<platform::MenuItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (item.id == id) return &item;
    if (auto* inner = find_item(item.children, id)) return inner;
  }
  return nullptr;
}

}  // namespace

quor_remote::Result<void> HeadlessPlatform::set_menu_items(std::string_view submenu_id,
                                                           const std::vector<platform::MenuItem>& items) {
  auto* item = find_item(menu_bar, submenu_id);
  if (!item || item->kind != platform::MenuItem::Kind::Submenu)
    return quor_remote::fail("no submenu " + std::string(submenu_id));
  item->children = items;
  return {};
}

quor_remote::Result<void> HeadlessPlatform::set_menu_text(std::string_view item_id, const std::string& text) {
  auto* item = find_item(menu_bar, item_id);
  if (!item) return quor_remote::fail("no menu item " + std::string(item_id));
  item->text = text;
  return {};
}

int HeadlessPlatform::run(platform::Handler handler) {
  platform::Control control;
  handler(platform::AllHandled{}, control);
  while (!control.exit_code) {
    if (auto e = channel->pop_until(control.wait_until)) {
      handler(std::move(*e), control);
    } else if (channel->closed()) {
      break;
    } else {
      handler(platform::WaitReached{}, control);
    }
    if (!control.exit_code) handler(platform::AllHandled{}, control);
  }
  channel->close();
  handler(platform::LoopDestroyed{}, control);
  return control.exit_code.value_or(0);
}

}  // namespace quor_app::headless
