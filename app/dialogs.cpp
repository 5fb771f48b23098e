#include "dialogs.hpp"

#include <atomic>
#include <thread>

#include "open.hpp"

namespace quor_app::main {

void open_file_thread(OpenFileRequest request) {
  std::thread([r = std::move(request)] {
    auto file = open::open_link(r.roots, r.target);
    std::string text;
    if (!file)
      text = file.error();
    else if (!r.editor.empty())
      text = open::open_in_editor(r.editor, *file, r.line);
    else
      text = open::reveal(r.reveal_command(*file), *file);
    r.proxy.post(UserEvent::Toast{std::move(text)});
  }).detach();
}

void open_web_thread(Proxy proxy, std::vector<std::string> browser_command, std::string address) {
  std::thread([proxy = std::move(proxy), cmd = std::move(browser_command), address = std::move(address)] {
    if (auto failed = open::open_browser(cmd, address)) proxy.post(UserEvent::Toast{std::move(*failed), true});
  }).detach();
}

void pick_sync_folder(platform::Dialogs& dialogs, std::shared_ptr<std::atomic<bool>> dialog_open,
                      std::function<void(const std::filesystem::path&)> picked) {
  if (dialog_open->exchange(true)) return;
  std::thread([&dialogs, flag = std::move(dialog_open), picked = std::move(picked)] {
    auto chosen = dialogs.pick_folder("동기화할 폴더 선택");
    flag->store(false);
    if (chosen) picked(*chosen);
  }).detach();
}

void save_download(platform::Dialogs& dialogs, Proxy proxy, DownloadFn download, std::string path, std::string name) {
  std::thread([&dialogs, proxy = std::move(proxy), download = std::move(download), path = std::move(path),
               name = std::move(name)] {
    auto dest = dialogs.save_file("다운로드한 파일 저장", name);
    if (!dest) return;
    auto got = download(path, *dest);
    if (got)
      proxy.post(UserEvent::Toast{"저장했습니다: " + dest->string() + " (" + std::to_string(*got) + " 바이트)"});
    else
      proxy.post(UserEvent::Toast{"다운로드하지 못했습니다: " + got.error(), true});
  }).detach();
}

}  // namespace quor_app::main
