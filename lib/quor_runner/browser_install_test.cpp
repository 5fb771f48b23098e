#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "quor_browser/test_server.hpp"
#include "quor_runner/browser.hpp"
#include "quor_runner/test_server.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_sys/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using quor_remote::Reply;
using quor_runner::client::Api;

using EnvVar = quor_sys::testing::EnvVar;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tests empty PATH; the archive tools are called as the system has them.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(("PATH=/usr/bin:/bin; " + cmd).c_str()), 0) << cmd; }

const Reply::Err* err(const Reply& r) { return std::get_if<Reply::Err>(&r.kind); }
const Reply::Text* text(const Reply& r) { return std::get_if<Reply::Text>(&r.kind); }

#if defined(__linux__) && defined(__x86_64__)
constexpr const char* kArtifact = "quor-browser-linux-x86_64.tar.gz";
#elif defined(__linux__) && defined(__aarch64__)
constexpr const char* kArtifact = "quor-browser-linux-aarch64.tar.gz";
#endif

// A configuration directory of its own, no browser anywhere, and the server on loopback.
class BrowserInstall : public ::testing::Test {
 protected:
  quor_test::TempDir dir;
  EnvVar config{"QUOR_CONFIG_DIR", dir.path().string()};
  EnvVar bin{"QUOR_BROWSER_BIN", std::nullopt};
  EnvVar path{"PATH", (dir.path() / "empty").string()};
  quor_runner::test::TestServer server;
  Api api = *Api::make(server.url(), std::nullopt, std::chrono::seconds(30));

  // A bundle with the headless shell one folder down.
  std::string bundle() {
    fs::path src = dir.path() / "src" / "chrome-linux64";
    fs::create_directories(src);
    std::ofstream(src / "chrome-headless-shell") << "#!/bin/sh\n";
    sh("tar -czf " + (dir.path() / "b.tgz").string() + " -C " + (dir.path() / "src").string() + " chrome-linux64");
    return read(dir.path() / "b.tgz");
  }
  void list(const std::string& sha, std::uint64_t size) {
    nlohmann::json clients = {{"clients", {{{"file", "other.tar.gz"}}, {{"file", kArtifact}, {"sha256", sha}, {"size", size}}}}};
    server.can("/api/clients", {.body = clients.dump()});
  }
};

TEST_F(BrowserInstall, BundleCheckedUnpackedAndFound) {
  std::string bytes = bundle();
  std::string sha = quor_snapshot::sha256_hex(bytes);
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  list(sha, 0);  // size 0: no size comparison
  server.can(std::string("/api/clients/") + kArtifact, {.body = bytes, .content_type = "application/gzip"});

  Reply r = quor_runner::browser::install(api);
  ASSERT_TRUE(text(r)) << (err(r) ? err(r)->message : "");
  fs::path exe = quor_runner::browser::store_dir() / sha.substr(0, 12) / "chrome-linux64" / "chrome-headless-shell";
  EXPECT_EQ(text(r)->text, "브라우저를 받아 두었습니다: " + exe.string());
  EXPECT_FALSE(fs::exists(quor_runner::browser::store_dir() / ("." + sha.substr(0, 12))));

  // With an executable at hand, the server is not asked again.
  auto asked = server.seen().size();
  Reply again = quor_runner::browser::install(api);
  ASSERT_TRUE(text(again));
  EXPECT_EQ(server.seen().size(), asked);
}

TEST_F(BrowserInstall, Failures) {
  std::string bytes = bundle();
  server.can(std::string("/api/clients/") + kArtifact, {.body = bytes, .content_type = "application/gzip"});
  struct Case {
    const char* what;
    std::string sha;
    std::uint64_t size;
    std::string want;
  };
  const std::string good = quor_snapshot::sha256_hex(bytes);
  const Case cases[] = {
      {"no hash", "abc", 0, "브라우저를 받지 못했습니다: 서버가 묶음의 해시를 알려 주지 않았습니다"},
      {"other hash", std::string(64, '0'), 0,
       "브라우저를 받지 못했습니다: 받은 파일의 해시가 서버 값과 다릅니다. 설치하지 않았습니다"},
      {"other size", good, bytes.size() + 1,
       "브라우저를 받지 못했습니다: 받은 파일의 해시가 서버 값과 다릅니다. 설치하지 않았습니다"},
  };
  for (const auto& c : cases) {
    list(c.sha, c.size);
    Reply r = quor_runner::browser::install(api);
    ASSERT_TRUE(err(r)) << c.what;
    EXPECT_EQ(err(r)->message, c.want) << c.what;
  }
  EXPECT_EQ(quor_runner::browser::binary(), std::nullopt);

  // Not listed and no browser installed.
  server.can("/api/clients", {.body = R"({"clients":[]})"});
  Reply none = quor_runner::browser::install(api);
  ASSERT_TRUE(err(none));
  EXPECT_EQ(err(none)->message, std::string("브라우저를 받지 못했습니다: 서버에 ") + kArtifact +
                                    " 이 없고 이 컴퓨터에 설치된 Chrome·Edge·Chromium 도 없습니다");

  // Not listed, but a browser on PATH: it is written down for later calls.
  fs::path chromium = dir.path() / "empty" / "chromium";
  fs::create_directories(chromium.parent_path());
  std::ofstream(chromium) << "x";
  Reply system = quor_runner::browser::install(api);
  ASSERT_TRUE(text(system)) << (err(system) ? err(system)->message : "");
  EXPECT_EQ(read(quor_runner::browser::system_file()), chromium.string());
}

TEST(BrowserUnpack, MembersOutsideTheFolderAreRefused) {
  quor_test::TempDir dir;
  fs::path src = dir.path() / "src";
  fs::create_directories(src / "d");
  std::ofstream(src / "d" / "f") << "x";
  struct Case {
    const char* what;
    std::string make;  // shell commands run in src, writing ../a.tgz
  };
  const Case cases[] = {
      {"absolute name", "tar -czPf ../a.tgz " + (src / "d" / "f").string()},
      {"dot-dot name", "tar -czPf ../a.tgz ../src/d/f"},
      {"link to an absolute path", "ln -s /etc d/etc && tar -czf ../a.tgz d"},
      {"link upwards", "ln -s ../../x d/up && tar -czf ../a.tgz d"},
      // The listing's owner column comes before the name and may read like a link.
      {"link to an absolute path behind an owner that reads as a link",
       "ln -s /etc d/etc && tar --owner='o d/etc -> in:0' -czf ../a.tgz d"},
  };
  for (const auto& c : cases) {
    fs::remove_all(src / "d");
    fs::create_directories(src / "d");
    std::ofstream(src / "d" / "f") << "x";
    sh("cd " + src.string() + " && " + c.make);
    fs::path dest = dir.path() / "out";
    fs::remove_all(dest);
    auto r = quor_runner::browser::unpack(dir.path() / "a.tgz", dest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with("받은 묶음에 폴더 밖을 가리키는 항목이 있습니다: ")) << c.what;
    EXPECT_TRUE(fs::is_empty(dest)) << c.what;
  }
  // A link that leads down stays, and a broken archive gives tar's first line.
  fs::remove_all(src / "d");
  fs::create_directories(src / "d" / "A");
  sh("cd " + src.string() + " && ln -s A d/Current && tar -czf ../a.tgz d");
  ASSERT_TRUE(quor_runner::browser::unpack(dir.path() / "a.tgz", dir.path() / "ok"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "ok" / "d" / "Current"));
  std::ofstream(dir.path() / "bad.tgz") << "not gzip";
  auto bad = quor_runner::browser::unpack(dir.path() / "bad.tgz", dir.path() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("받은 묶음을 풀지 못했습니다: ")) << bad.error().message();
}

}  // namespace
