#include "update.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <thread>

#include "host_bridge.hpp"
#include "quor_remote/text.hpp"
#include "quor_runner/browser.hpp"
#include "quor_runner/update.hpp"
#include "quor_sys/process.hpp"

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
  quor_sys::Options o;
  o.program = exe;
  o.args = {"--after-update"};
  o.out = quor_sys::Stream::Null;
  o.err = quor_sys::Stream::Null;
  auto child = quor_sys::Child::start(o);
  if (!child) {
    std::cerr << "quor-desktop: 새 버전을 띄우지 못했습니다: " << child.error().message() << "\n";
    return;
  }
  child->detach();
}

namespace {

constexpr const char* kAlreadyInstalling = "업데이트가 이미 진행 중입니다.";
constexpr const char* kLoginFirst = "로그인한 뒤에 업데이트를 확인합니다.";

void start_thread(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the step is skipped, as a failed check would be.
  }
}

}  // namespace

void wait_until_idle(const Proxy& proxy, const quor_runner::client::Api& api,
                     const quor_remote::update::Release& release, const Busy& busy,
                     const std::function<void()>& pause) {
  bool told = false;
  for (;;) {
    auto ids = busy.runner_ids ? busy.runner_ids() : std::vector<std::string>{};
    std::uint64_t jobs = busy.running_jobs ? busy.running_jobs() : 0;
    auto text = quor_remote::update::busy_text(quor_runner::update::runner_turns(api, ids), jobs);
    if (!text) return;
    if (!told) proxy.post(UserEvent::Toast{quor_remote::update::wait_line(release.version, *text)});
    told = true;
    pause();
  }
}

Updater::Updater(Proxy proxy, std::shared_ptr<host::Host> host, Busy busy)
    : proxy_(std::move(proxy)), host_(std::move(host)), busy_(std::move(busy)), shared_(std::make_shared<Shared>()) {}

std::optional<quor_runner::client::Api> Updater::login_client(std::chrono::seconds timeout) const {
  auto session = host_ ? host_->session() : std::nullopt;
  if (!session) return std::nullopt;
  auto api = quor_runner::client::Api::make(session->server, session->cookie, timeout);
  if (!api) return std::nullopt;
  return std::move(*api);
}

void Updater::start_checker() const {
  if (shared_->checker_started.exchange(true)) return;
  start_thread("quor-update", [self = *this] { self.checker_loop(); });
}

void Updater::checker_loop() const {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::this_thread::sleep_until(next);
    next = Clock::now() + std::chrono::seconds(21600);
    auto api = login_client(std::chrono::seconds(15));
    if (!api) {
      next = Clock::now() + std::chrono::seconds(60);
      continue;
    }
    auto latest = quor_runner::update::check(*api, true, kVersion, false);
    if (latest)
      if (auto* found = std::get_if<quor_runner::update::Found>(&*latest)) announce(found->release, false);
  }
}

void Updater::announce(const quor_remote::update::Release& release, bool manual) const {
  std::string menu = quor_remote::update::status_text(quor_remote::visible(release.version), true);
  bool first = quor_runner::update::first_notice(true, release.version);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->release = release;
  }
  proxy_.post(UserEvent::UpdateMenuText{menu});
  if (first || manual) proxy_.post(UserEvent::ShowUpdate{manual});
}

std::optional<nlohmann::json> Updater::window_data() const {
  std::optional<quor_remote::update::Release> release;
  {
    std::lock_guard lock(shared_->mutex);
    release = shared_->release;
  }
  if (!release) return std::nullopt;
  nlohmann::json changes = nlohmann::json::array();
  for (const auto& item : quor_remote::update::change_items(*release)) changes.push_back(quor_remote::visible(item));
  std::string note = "코드 서명이 없는 설치 파일입니다. 서버가 알려 준 SHA-256 값과 일치할 때만 설치합니다.";
  auto* bridge = dynamic_cast<host::Bridge*>(host_.get());
  auto login = bridge ? bridge->current_login() : std::nullopt;
  if (!login || !login->saved) note += " 로그인 유지를 선택하지 않았으므로 업데이트 후 다시 로그인해야 합니다.";
  return nlohmann::json{{"changes", changes},
                        {"head", quor_remote::visible(quor_remote::update::found_line(kVersion, release->version))},
                        {"history", "바뀐 점 보기"},
                        {"later", "나중에"},
                        {"note", note},
                        {"now", "지금 업데이트"},
                        {"page", "다운로드 페이지 열기"}};
}

void Updater::install_now() const {
  std::optional<quor_remote::update::Release> release;
  {
    std::lock_guard lock(shared_->mutex);
    release = shared_->release;
  }
  if (!release) return;
  if (shared_->installing.exchange(true)) {
    proxy_.post(UserEvent::Toast{kAlreadyInstalling});
    return;
  }
  auto self = *this;
  auto flag = shared_;
  try {
    std::thread([self, release = *release] {
      if (auto api = self.login_client(std::chrono::seconds(15))) {
        // The swap must not pull the program away from work in progress.
        wait_until_idle(self.proxy_, *api, release, self.busy_,
                        [] { std::this_thread::sleep_for(std::chrono::seconds(20)); });
        auto exe = quor_runner::update::current_exe();
        if (!exe) {
          self.proxy_.post(UserEvent::StickyToast{
              quor_remote::visible(quor_remote::update::failed_line(exe.error().text()))});
        } else {
          auto installer = system_installer();
          install(self.proxy_, *api, release, Target{*exe, installer.get(), plain_rename});
        }
      } else {
        self.proxy_.post(UserEvent::Toast{kLoginFirst});
      }
      self.shared_->installing.store(false);
    }).detach();
  } catch (const std::system_error&) {
    flag->installing.store(false);
  }
}

void Updater::check_now() const {
  if (shared_->installing.load()) {
    proxy_.post(UserEvent::Toast{kAlreadyInstalling});
    return;
  }
  start_thread(nullptr, [self = *this] {
    auto api = self.login_client(std::chrono::seconds(15));
    if (!api) {
      self.proxy_.post(UserEvent::Toast{kLoginFirst});
      return;
    }
    auto latest = quor_runner::update::check(*api, true, kVersion, false);
    if (!latest) {
      self.proxy_.post(UserEvent::Toast{"업데이트를 확인하지 못했습니다: " + latest.error().text(), true});
    } else if (std::holds_alternative<quor_runner::update::UpToDate>(*latest)) {
      self.proxy_.post(UserEvent::Toast{std::string("지금 버전이 최신입니다. (") + kVersion + ")"});
    } else if (auto* nl = std::get_if<quor_runner::update::NotListed>(&*latest)) {
      self.proxy_.post(UserEvent::Toast{quor_remote::update::not_listed_line(nl->version)});
    } else {
      self.announce(std::get<quor_runner::update::Found>(*latest).release, true);
    }
  });
}

void Updater::open_page(const std::string& path) const {
  auto api = login_client(std::chrono::seconds(15));
  if (!api) {
    proxy_.post(UserEvent::Toast{kLoginFirst});
    return;
  }
  proxy_.post(UserEvent::OpenWeb{api->server() + path});
}

}  // namespace quor_app::update
