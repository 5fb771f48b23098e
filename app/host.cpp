#include "host.hpp"

#include <nlohmann/json.hpp>

#include <iostream>

#include "assets.hpp"
#include "quor_remote/json.hpp"

namespace quor_app::host {

void post(const Proxy& proxy, std::uint64_t generation, const nlohmann::json& message) {
  auto text = quor_remote::dump_json(message);
  if (!text) {
    std::cerr << "quor-desktop: 화면에 보낼 메시지를 쓰지 못해 버렸습니다: " << text.error().message() << "\n";
    return;
  }
  proxy.post(UserEvent::PostToPage{std::move(*text), generation});
}

Basic::Basic(Proxy proxy) : proxy_(std::move(proxy)) {
  auto stamp = config::stamp();
  config_ = {config::load(), stamp};
}

config::Config Basic::config_snapshot() {
  std::lock_guard lock(mutex_);
  config::reload_if_changed(config_);
  return config_.first;
}

std::optional<std::string> Basic::take_notice() {
  std::lock_guard lock(mutex_);
  return std::exchange(notice_, std::nullopt);
}

void Basic::on_message(const std::string& origin, PageText text) {
  if (!assets::is_page_url(origin)) {
    std::cerr << "quor-desktop: 화면 문서가 아닌 곳의 메시지를 버렸습니다\n";
    return;
  }
  std::uint64_t g = generation();
  auto msg = quor_remote::parse_json(text.view()).value_or(nlohmann::json());
  if (!msg.is_object()) return;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return;
  if (*type == "server") {
    auto id = msg.find("id");
    if (id == msg.end() || !(id->is_number_integer())) return;
    auto cfg = config_snapshot();
    std::string server = cfg.address() ? *cfg.address() : cfg.server_text;
    post(proxy_, g, {{"type", "response"}, {"id", *id}, {"server", server}});
  }
}

}  // namespace quor_app::host
