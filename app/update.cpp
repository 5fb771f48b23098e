#include "update.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "quor_remote/text.hpp"
#include "quor_runner/browser.hpp"
#include "quor_runner/update.hpp"

namespace quor_app::update {
namespace fs = std::filesystem;
using quor_remote::fail;
using quor_remote::Result;

namespace {

constexpr const char* kNewPrefix = ".quor-app-new.";
constexpr const char* kOldPrefix = ".quor-app-old.";
constexpr const char* kPlainHttp = "서버 연결이 암호화되지 않아 업데이트를 내려받지 않습니다.";

// The release file is a .tar.gz whose top holds the application folder.
class TarInstaller : public Installer {
 public:
  Result<fs::path> open(const fs::path& image, const fs::path& scratch) override {
    fs::path dest = scratch / "mnt";
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return fail(ec.message());
    if (auto ok = quor_runner::browser::unpack(image, dest); !ok)
      return fail(".dmg 를 열지 못했습니다: " + ok.error().text());
    return dest;
  }
  void close(const fs::path&) override {}  // the scratch folder goes with its owner
  Result<void> copy(const fs::path& source, const fs::path& dest) override {
    std::error_code ec;
    fs::copy(source, dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      fs::remove_all(dest, ec);
      return fail("새 앱을 복사하지 못했습니다");
    }
    return {};
  }
  void clear_mark(const fs::path&) override {}  // Linux marks no downloaded file
};

bool plain_http(const std::string& server) {
  return !server.starts_with("https://") && !quor_runner::client::loopback_http(server);
}

}  // namespace

std::unique_ptr<Installer> system_installer() { return std::make_unique<TarInstaller>(); }

std::optional<fs::path> find_bundle(const fs::path& exe) {
  fs::path bundle = exe.parent_path().parent_path().parent_path();
  if (bundle.empty() || bundle == exe.root_path() || bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::optional<std::string> swap(const fs::path& bundle, const fs::path& fresh, const fs::path& old,
                                const Rename& rename) {
  std::error_code ignored;
  if (auto ec = rename(bundle, old)) {
    fs::remove_all(fresh, ignored);
    return "지금 앱을 옆으로 옮기지 못했습니다: " + ec.message();
  }
  if (auto ec = rename(fresh, bundle)) {
    (void)rename(old, bundle);
    fs::remove_all(fresh, ignored);
    return "새 앱으로 바꾸지 못했습니다: " + ec.message();
  }
  fs::remove_all(old, ignored);
  return std::nullopt;
}

bool repair(const fs::path& exe) {
  fs::path bundle = exe.parent_path().parent_path().parent_path();
  std::string name = bundle.filename().string();
  // Started from a copy a swap left behind: the application's own place is the
  // fixed name beside it.
  if (name.starts_with(kOldPrefix) || name.starts_with(kNewPrefix)) {
    name = kAppName;
  } else if (!find_bundle(exe)) {
    return false;
  }
  fs::path folder = bundle.parent_path();
  fs::path place = folder / name;
  std::error_code ec;
  if (fs::symlink_status(place, ec).type() != fs::file_type::not_found) return false;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    auto entry_name = entry.path().filename().string();
    if (!entry_name.starts_with(kOldPrefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    auto t = entry.last_write_time(ec);
    if (!newest || t > newest_time) {
      newest = entry.path();
      newest_time = t;
    }
  }
  if (!newest) return false;
  fs::rename(*newest, place, ec);
  return !ec;
}

std::optional<std::string> install_files(const quor_runner::client::Api& api, const quor_remote::update::Release& release,
                                         const Target& target) {
  // The hash that checks the file comes from the same server: over plain http both
  // could be replaced on the way.
  if (plain_http(api.server())) return std::string(kPlainHttp);
  auto slow = api.with_timeout(std::chrono::seconds(1800));
  if (!slow) return slow.error().text();
  auto work = quor_runner::update::Work::make();
  if (!work) return work.error().text();
  auto bundle = find_bundle(target.exe);
  if (!bundle) return std::string("앱 번들(.app) 안에서 실행 중이 아니므로 자동으로 업데이트할 수 없습니다.");
  fs::path folder = bundle->parent_path();
  if (folder.empty()) return std::string("설치 폴더를 알 수 없습니다");
  if (!quor_runner::update::writable(folder))
    return quor_remote::update::not_writable_line(folder.string(), api.server(), true);
  auto image = quor_runner::update::download(*slow, release, work->path());
  if (!image) return image.error().text();
  auto app_name = bundle->filename();
  if (app_name.empty()) return std::string("앱 이름을 알 수 없습니다");

  auto opened = target.installer->open(*image, work->path());
  if (!opened) return opened.error().text();
  struct Closer {
    Installer* installer;
    fs::path at;
    ~Closer() { installer->close(at); }
  } closer{target.installer, *opened};

  fs::path source = *opened / kAppName;
  std::error_code ec;
  auto st = fs::symlink_status(source, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::string(".dmg 안에 Malvora Quor.app 이 없습니다");
  if (st.type() != fs::file_type::directory) return std::string(".dmg 안의 Malvora Quor.app 이 폴더가 아닙니다");

  std::string pid = std::to_string(::getpid());
  fs::path fresh = folder / (kNewPrefix + pid);
  fs::path old = folder / (kOldPrefix + pid);
  fs::remove_all(fresh, ec);
  if (auto copied = target.installer->copy(source, fresh); !copied) return copied.error().text();
  target.installer->clear_mark(fresh);
  return swap(*bundle, fresh, old, target.rename);
}

void install(Proxy proxy, const quor_runner::client::Api& api, const quor_remote::update::Release& release,
             const Target& target) {
  proxy.post(UserEvent::Toast{"다운로드 중: " + release.file + " (" + std::to_string(release.size) + " 바이트)"});
  if (auto failed = install_files(api, release, target)) {
    proxy.post(UserEvent::StickyToast{quor_remote::visible(quor_remote::update::failed_line(*failed))});
    return;
  }
  proxy.post(UserEvent::Toast{quor_remote::update::done_line(release.version, true)});
  proxy.post(UserEvent::Relaunch{target.exe.string()});
}

void relaunch(const fs::path& exe) {
  // Not waited for: the new version outlives this process, in a group of its own.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string path = exe.string();
  std::string arg = "--after-update";
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) std::cerr << "quor-desktop: 새 버전을 띄우지 못했습니다: " << std::error_code(err, std::generic_category()).message() << "\n";
}

}  // namespace quor_app::update
