#include "webview.hpp"

#include <iostream>
#include <system_error>

#include "assets.hpp"

namespace quor_app::webview {

bool on_drop(const Proxy& proxy, platform::DropStage stage, const std::vector<std::filesystem::path>& paths) {
  if (stage != platform::DropStage::Drop) return false;
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      proxy.post(UserEvent::OpenFolder{p.string()});
      return true;
    }
  }
  return false;
}

std::optional<std::chrono::milliseconds> Restarts::ended(platform::Clock::time_point now) {
  if (last_ && now - *last_ > kSettled) in_a_row_ = 0;
  last_ = now;
  if (in_a_row_ >= kWaits.size()) return std::nullopt;
  return kWaits[in_a_row_++];
}

platform::WebHooks main_hooks(std::shared_ptr<host::Host> host, Proxy proxy) {
  platform::WebHooks h;
  h.on_ipc = [host](const std::string& page_url, PageText text) { host->on_message(page_url, std::move(text)); };
  h.allow_navigation = [](const std::string& url) {
    if (assets::is_page_url(url)) return true;
    std::cerr << "quor-desktop: 우리 화면 밖으로의 이동을 막았습니다: " << assets::short_url(url) << "\n";
    return false;
  };
  h.on_new_window = [](const std::string& url) {
    std::cerr << "quor-desktop: 새 창 열기를 막았습니다: " << assets::short_url(url) << "\n";
  };
  h.on_download = [](const std::string& url) {
    std::cerr << "quor-desktop: 웹뷰 자체 내려받기를 막았습니다: " << assets::short_url(url) << "\n";
  };
  h.on_page_load = [host, proxy](platform::LoadStage stage, const std::string& url) {
    if (stage == platform::LoadStage::Started) {
      host->cancel_streams();
    } else {
      proxy.post(UserEvent::ShowNotice{});
      proxy.post(UserEvent::PageLoaded{});
    }
    if (!assets::is_page_url(url)) {
      std::cerr << "quor-desktop: 문서가 우리 주소가 아니라 다시 띄웁니다: " << assets::short_url(url) << "\n";
      proxy.post(UserEvent::ReloadPage{});
    }
  };
  h.on_drop = [proxy](platform::DropStage stage, const std::vector<std::filesystem::path>& paths) {
    return on_drop(proxy, stage, paths);
  };
  h.on_process_ended = [proxy, restarts = std::make_shared<Restarts>()] {
    auto wait = restarts->ended(platform::Clock::now());
    if (!wait) {
      std::cerr << "quor-desktop: 화면을 그리던 프로세스가 거듭 끝나 화면을 더 띄우지 않습니다. 앱을 다시 "
                   "시작하십시오.\n";
      // The window still shows the last picture of the page: it says so itself.
      proxy.post(UserEvent::PageStopped{});
      return;
    }
    std::string line = "quor-desktop: 화면을 그리던 프로세스가 끝나 화면을 다시 띄웁니다";
    if (*wait > std::chrono::milliseconds(0))
      line += " (" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*wait).count()) + "초 뒤)";
    std::cerr << line + "\n";
    proxy.post(UserEvent::ReloadPage{*wait});
  };
  return h;
}

std::function<void(const std::string&)> on_menu_event(Proxy proxy) {
  return [proxy](const std::string& id) { proxy.post(UserEvent::Menu{id}); };
}

}  // namespace quor_app::webview
