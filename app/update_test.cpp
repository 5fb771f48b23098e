// The installation against a loopback server: a real .tar.gz of an application
// folder, downloaded, verified, opened, copied and swapped in beside a stand-in for
// the running application.
#include "update.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "quor_runner/test_server.hpp"
#include "quor_runner/update.hpp"
#include "test_util.hpp"

namespace quor_app::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor_runner::test::Canned;
using quor_runner::test::TestServer;

constexpr const char* kFile = "quor-desktop-linux-x86_64.tar.gz";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An application folder whose program writes its arguments beside itself.
void make_app(const fs::path& app, const std::string& version) {
  fs::create_directories(app / "Contents" / "MacOS");
  fs::path exe = app / "Contents" / "MacOS" / "quor-desktop";
  std::ofstream(exe) << "#!/bin/sh\necho \"" << version << " $*\" > \"$(dirname \"$0\")/launched.tmp\"\n"
                     << "mv \"$(dirname \"$0\")/launched.tmp\" \"$(dirname \"$0\")/launched\"\n";
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::ofstream(app / "Contents" / "version") << version;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root = fs::temp_directory_path() / ("quor-update-test-" + std::to_string(rd()));
    folder = root / "Applications";
    make_app(folder / "Malvora Quor.app", "0.9.8");
    exe = folder / "Malvora Quor.app" / "Contents" / "MacOS" / "quor-desktop";
    server = std::make_unique<TestServer>();
    channel = std::make_shared<EventChannel>();
    installer = system_installer();
  }
  void TearDown() override {
    server.reset();
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, ec);
    fs::remove_all(root);
  }
  // A release file holding `top` (a folder under root/pack) and the server's record of it.
  quor_remote::update::Release serve(const std::string& top, const std::string& tar_member = "") {
    fs::path pack = root / "pack";
    fs::create_directories(pack);
    fs::path file = root / kFile;
    std::string cmd = "tar -czf '" + file.string() + "' -C '" + pack.string() + "' " +
                      (tar_member.empty() ? "'" + top + "'" : tar_member);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    quor_remote::update::Release r;
    r.version = "0.9.9";
    r.file = kFile;
    r.size = fs::file_size(file);
    r.sha256 = *quor_runner::update::sha256_file(file);
    server->can(std::string("/api/clients/") + kFile, Canned{200, slurp(file), "application/gzip"});
    return r;
  }
  std::optional<std::string> run(const quor_remote::update::Release& r, Rename rename = plain_rename) {
    auto api = quor_runner::client::Api::make(server->url(), std::string("quor_session=abc"), 15s);
    EXPECT_TRUE(api);
    return install_files(*api, r, Target{exe, installer.get(), std::move(rename)});
  }
  // The running version untouched, nothing else left in its folder.
  void expect_untouched() {
    EXPECT_EQ(slurp(folder / "Malvora Quor.app" / "Contents" / "version"), "0.9.8");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Malvora Quor.app"});
  }

  fs::path root, folder, exe;
  std::unique_ptr<TestServer> server;
  std::shared_ptr<EventChannel> channel;
  std::unique_ptr<Installer> installer;
};

TEST_F(Install, NewVersionReplacesTheRunningOneAndIsRelaunched) {
  make_app(root / "pack" / "Malvora Quor.app", "0.9.9");
  auto r = serve("Malvora Quor.app");
  install(Proxy(channel), *quor_runner::client::Api::make(server->url(), std::nullopt, 15s), r,
          Target{exe, installer.get(), plain_rename});
  auto toast = channel->try_pop();
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::get<UserEvent::Toast>(toast->value).text, "다운로드 중: quor-desktop-linux-x86_64.tar.gz (" +
                                                               std::to_string(r.size) + " 바이트)");
  auto done = channel->try_pop();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<UserEvent::Toast>(done->value).text, "새 버전(0.9.9)으로 바꿨습니다. 앱을 다시 시작합니다.");
  auto relaunch_event = channel->try_pop();
  ASSERT_TRUE(relaunch_event);
  EXPECT_EQ(std::get<UserEvent::Relaunch>(relaunch_event->value).path, exe.string());
  EXPECT_EQ(slurp(folder / "Malvora Quor.app" / "Contents" / "version"), "0.9.9");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);

  relaunch(exe);
  fs::path launched = exe.parent_path() / "launched";
  for (int i = 0; i < 3000 && !fs::exists(launched); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slurp(launched), "0.9.9 --after-update\n");
}

TEST_F(Install, FailuresLeaveTheRunningVersionWithTheirTexts) {
  make_app(root / "pack" / "Other.app", "0.9.9");
  auto missing = serve("Other.app");
  EXPECT_EQ(run(missing), ".dmg 안에 Malvora Quor.app 이 없습니다");
  expect_untouched();

  auto wrong = missing;
  wrong.sha256 = std::string(64, '0');
  EXPECT_EQ(run(wrong), "다운로드한 파일의 SHA-256 이 서버가 알려 준 값과 달라 바꾸지 않았습니다.");
  expect_untouched();

  // A member that would land outside the scratch folder: nothing is unpacked.
  auto escaping = serve("", "--transform='s,^Other.app,../Malvora Quor.app,' 'Other.app'");
  auto text = run(escaping);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(".dmg 를 열지 못했습니다: ")) << *text;
  expect_untouched();

  // Outside an application folder nothing is downloaded.
  exe = root / "quor-desktop";
  auto before = server->seen().size();
  EXPECT_EQ(run(missing), "앱 번들(.app) 안에서 실행 중이 아니므로 자동으로 업데이트할 수 없습니다.");
  EXPECT_EQ(server->seen().size(), before);
}

// Sets or clears the immutable flag of a folder: the one way to refuse root a write.
bool set_immutable(const fs::path& folder, bool on) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(Install, UnwritableInstallFolderIsRefusedBeforeTheDownload) {
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes into read-only folders; an immutable folder refuses even root.
  struct Unlock {
    fs::path folder;
    bool locked = false;
    ~Unlock() {
      if (locked) set_immutable(folder, false);
    }
  } unlock{folder};
  if (::access(folder.c_str(), W_OK) == 0) unlock.locked = set_immutable(folder, true);
  if (::access(folder.c_str(), W_OK) == 0 && !unlock.locked)
    GTEST_SKIP() << "this user writes into read-only folders and the file system has no immutable flag";
  make_app(root / "pack" / "Malvora Quor.app", "0.9.9");
  auto r = serve("Malvora Quor.app");
  auto text = run(r);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("설치 폴더(" + folder.string() + ")에 쓸 수 없어 바꾸지 못했습니다.")) << *text;
  if (unlock.locked) unlock.locked = !set_immutable(folder, false);
  fs::permissions(folder, fs::perms::owner_all);
  expect_untouched();
}

TEST_F(Install, PlainHttpServerIsRefused) {
  quor_remote::update::Release r;
  r.version = "0.9.9";
  r.file = kFile;
  auto api = quor_runner::client::Api::make("http://192.0.2.1:9", std::nullopt, 15s);
  ASSERT_TRUE(api);
  EXPECT_EQ(install_files(*api, r, Target{exe, installer.get(), plain_rename}),
            "서버 연결이 암호화되지 않아 업데이트를 내려받지 않습니다.");
  expect_untouched();
}

TEST_F(Install, SwapRollsBack) {
  make_app(root / "pack" / "Malvora Quor.app", "0.9.9");
  auto r = serve("Malvora Quor.app");
  int calls = 0;
  auto second_fails = [&](const fs::path& from, const fs::path& to) {
    if (++calls == 2) return std::make_error_code(std::errc::permission_denied);
    return plain_rename(from, to);
  };
  auto text = run(r, second_fails);
  EXPECT_EQ(text, "새 앱으로 바꾸지 못했습니다: " + std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(calls, 3);  // the way back was taken
  expect_untouched();

  calls = 0;
  auto first_fails = [&](const fs::path& from, const fs::path& to) {
    if (++calls == 1) return std::make_error_code(std::errc::device_or_resource_busy);
    return plain_rename(from, to);
  };
  text = run(r, first_fails);
  EXPECT_EQ(text, "지금 앱을 옆으로 옮기지 못했습니다: " + std::make_error_code(std::errc::device_or_resource_busy).message());
  expect_untouched();
}

TEST_F(Install, StartUpPutsTheOldCopyBack) {
  // The process ended between the two moves: only the old copy and the new one remain.
  fs::rename(folder / "Malvora Quor.app", folder / ".quor-app-old.4242");
  make_app(folder / ".quor-app-new.4242", "0.9.9");
  EXPECT_TRUE(repair(folder / ".quor-app-old.4242" / "Contents" / "MacOS" / "quor-desktop"));
  EXPECT_EQ(slurp(folder / "Malvora Quor.app" / "Contents" / "version"), "0.9.8");
  // With the application in place nothing moves.
  EXPECT_FALSE(repair(exe));
  EXPECT_TRUE(fs::exists(folder / ".quor-app-new.4242"));
}

TEST_F(Install, WaitsUntilTheServerAndThisComputerHaveNoWorkLeft) {
  server->can("/api/clients/latest", Canned{200, R"({"runner_turns":1})", "application/json"});
  auto api = quor_runner::client::Api::make(server->url(), std::string("quor_session=abc"), 15s);
  ASSERT_TRUE(api);
  quor_remote::update::Release r;
  r.version = "0.9.9";
  std::uint64_t jobs = 2;
  int pauses = 0;
  Busy busy{[] { return std::vector<std::string>{"r-1"}; }, [&] { return jobs; }};
  wait_until_idle(Proxy(channel), *api, r, busy, [&] {
    // The server's turns end first, then the local commands.
    if (++pauses == 1)
      server->can("/api/clients/latest", Canned{200, R"({"runner_turns":0})", "application/json"});
    else
      jobs = 0;
  });
  EXPECT_EQ(pauses, 2);
  auto toast = channel->try_pop();
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::get<UserEvent::Toast>(toast->value).text,
            quor_remote::update::wait_line("0.9.9", "이 앱이 연 로컬 폴더에서 진행 중인 대화 1개, 이 앱이 실행 중인 명령 2개"));
  EXPECT_FALSE(channel->try_pop());  // told once
  EXPECT_NE(server->last().path.find("runners=r-1"), std::string::npos);
}

TEST(FindBundle, ThirdAncestorWithTheAppExtension) {
  EXPECT_EQ(find_bundle("/Applications/Malvora Quor.app/Contents/MacOS/quor-desktop"),
            fs::path("/Applications/Malvora Quor.app"));
  EXPECT_EQ(find_bundle("/opt/x.APP/a/b/quor-desktop"), std::nullopt);
  EXPECT_EQ(find_bundle("/opt/x/a/b/quor-desktop"), std::nullopt);
  EXPECT_EQ(find_bundle("/a.app/quor-desktop"), std::nullopt);
}

}  // namespace
}  // namespace quor_app::update

namespace quor_app::update {
namespace {

class NoLogin : public host::Host {
 public:
  std::uint64_t generation() const override { return 0; }
  void on_message(const std::string&, PageText) override {}
  void cancel_streams() override {}
  config::Config config_snapshot() override { return {}; }
  std::optional<std::string> take_notice() override { return std::nullopt; }
  std::optional<host::Session> session() override { return std::nullopt; }
  void shutdown() override {}
};

class Announce : public test::ConfigDir {};

TEST_F(Announce, FirstNoticeOpensTheWindowOnceAManualCheckEveryTime) {
  auto channel = std::make_shared<EventChannel>();
  Updater updater(Proxy(channel), std::make_shared<NoLogin>(), Busy{});
  EXPECT_FALSE(updater.window_data());
  quor_remote::update::Release r;
  r.version = "0.9.9";
  r.file = "quor-desktop-linux-x86_64.tar.gz";
  updater.announce(r, false);
  updater.announce(r, false);
  updater.announce(r, true);
  std::vector<std::string> seen;
  while (auto e = channel->try_pop()) {
    if (auto* m = std::get_if<UserEvent::UpdateMenuText>(&e->value)) seen.push_back("menu " + m->text);
    if (auto* s = std::get_if<UserEvent::ShowUpdate>(&e->value)) seen.push_back(s->focus ? "show focus" : "show");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"menu 새 버전 0.9.9 업데이트 안내", "show", "menu 새 버전 0.9.9 업데이트 안내",
                                            "menu 새 버전 0.9.9 업데이트 안내", "show focus"}));
  auto data = updater.window_data();
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["note"],
            "코드 서명이 없는 설치 파일입니다. 서버가 알려 준 SHA-256 값과 일치할 때만 설치합니다. 로그인 유지를 선택하지 "
            "않았으므로 업데이트 후 다시 로그인해야 합니다.");
  EXPECT_EQ((*data)["now"], "지금 업데이트");

  // Without a login the page link and the install say so.
  updater.open_page("/site/download");
  auto toast = channel->try_pop();
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::get<UserEvent::Toast>(toast->value).text, "로그인한 뒤에 업데이트를 확인합니다.");
}

}  // namespace
}  // namespace quor_app::update
