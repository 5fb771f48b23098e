// The release query, download and checks of the self-update against a loopback server.
#include "quor_runner/update.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "quor_runner/test_server.hpp"

namespace quor_runner::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::TestServer;

// sha256("image"), the body the loopback server sends for a release file.
constexpr const char* kImageSha = "6105d6cc76af400325e94d588ce511be5bfdbb73b437dc51eca43917d7a43e3d";

client::Api api_for(const TestServer& server) { return *client::Api::make(server.url(), "quor_session=s1", 60s); }

TEST(Work, PrivateFolderRemovedWithItsContent) {
  fs::path kept;
  {
    auto work = Work::make();
    ASSERT_TRUE(work) << work.error().text();
    kept = work->path();
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(kept / "f") << "x";
    auto moved = std::move(*work);
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Sha256File, DigestOfAFileLargerThanOneReadPiece) {
  auto work = Work::make();
  ASSERT_TRUE(work);
  std::ofstream(work->path() / "abc") << "abc";
  EXPECT_EQ(sha256_file(work->path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::ofstream(work->path() / "big") << std::string(65536 * 2 + 3, 'a');
  auto big = sha256_file(work->path() / "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 64U);
  EXPECT_FALSE(sha256_file(work->path() / "none"));
}

TEST(Download, VerifiedFileKeptWrongDigestOrSizeDeleted) {
  TestServer server;
  auto work = Work::make();
  ASSERT_TRUE(work);
  struct Case {
    std::string sha;
    std::uint64_t size;
    bool ok;
  };
  std::string upper = kImageSha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {{kImageSha, 5, true}, {upper, 5, true}, {std::string(64, 'a'), 5, false}, {kImageSha, 6, false}};
  for (const auto& c : cases) {
    Release r{"0.9.9", "quor-desktop-linux-x86_64.tar.gz", c.size, c.sha, {}, 0};
    auto got = download(api_for(server), r, work->path());
    EXPECT_EQ(got.has_value(), c.ok) << c.sha << " " << c.size;
    if (!c.ok) {
      EXPECT_EQ(got.error().text(), "다운로드한 파일의 SHA-256 이 서버가 알려 준 값과 달라 바꾸지 않았습니다.");
    }
    EXPECT_EQ(fs::exists(work->path() / r.file), c.ok);
    std::error_code ec;
    fs::remove(work->path() / r.file, ec);
  }
  Release bad{"0.9.9", "evil/name", 5, kImageSha, {}, 0};
  EXPECT_EQ(download(api_for(server), bad, work->path()).error().text(), "서버가 알려 준 파일 이름을 쓸 수 없습니다.");
}

TEST(Check, AnswersOfTheReleaseQuery) {
  const json found = {{"version", "0.9.9"}, {"file", "quor-x"}, {"size", 5}, {"sha256", kImageSha}};
  const json older = {{"version", "0.9.8"}, {"file", "quor-x"}, {"size", 5}, {"sha256", kImageSha}};
  const json unusable = {{"version", "0.9.9"}, {"file", "quor-x"}, {"size", 0}, {"sha256", kImageSha}};
  struct Case {
    json answer;
    std::string expect;  // "found", "up", "listed:<v>", or "error:<text>"
  };
  const Case cases[] = {
      {{{"release", found}}, "found"},
      {{{"release", older}}, "up"},
      {{{"release", nullptr}, {"version", "1.0.0"}}, "listed:1.0.0"},
      {{{"release", nullptr}, {"version", "0.9.8"}}, "up"},
      {json::object(), "up"},
      {{{"release", unusable}}, "error:서버가 알려 준 파일 크기(0 바이트)가 받을 수 있는 범위 밖입니다."},
      {{{"release", {{"version", 3}}}}, "error:서버의 업데이트 정보를 읽지 못했습니다"},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.can("/api/clients/latest", {200, c.answer.dump()});
    auto got = check_for(api_for(server), true, "0.9.8+b!", true, "linux", "amd64");
    std::string seen;
    if (!got) {
      seen = "error:" + got.error().text();
    } else if (auto* f = std::get_if<Found>(&*got)) {
      seen = "found";
      EXPECT_EQ(f->release.sha256, kImageSha);
    } else if (auto* n = std::get_if<NotListed>(&*got)) {
      seen = "listed:" + n->version.value_or("");
    } else {
      seen = "up";
    }
    EXPECT_EQ(seen, c.expect) << c.answer;
    EXPECT_EQ(server.last().path, "/api/clients/latest?file=quor-desktop-linux-x86_64.deb&current=0.9.8+b");
  }
  TestServer quiet;
  auto none = check_for(api_for(quiet), true, "0.9.8", false, "linux", "riscv64");
  ASSERT_TRUE(none);
  ASSERT_TRUE(std::holds_alternative<NotListed>(*none));
  EXPECT_EQ(std::get<NotListed>(*none).version, std::nullopt);
  EXPECT_TRUE(quiet.seen().empty());
}

TEST(RunnerTurns, CountOrZero) {
  TestServer server;
  EXPECT_EQ(runner_turns(api_for(server), {"/", "  ", "가"}), 0U);
  EXPECT_TRUE(server.seen().empty());
  server.can("/api/clients/latest", {200, R"({"runner_turns":3})"});
  EXPECT_EQ(runner_turns(api_for(server), {"r1", "r/2"}), 3U);
  EXPECT_EQ(server.last().path, "/api/clients/latest?runners=r1,r2");
  server.can("/api/clients/latest", {200, R"({"runner_turns":-1})"});
  EXPECT_EQ(runner_turns(api_for(server), {"r1"}), 0U);
}

TEST(Marker, FirstNoticeOncePerVersion) {
  auto work = Work::make();
  ASSERT_TRUE(work);
  const char* old = std::getenv("QUOR_CONFIG_DIR");  // NOLINT(concurrency-mt-unsafe)
  std::string saved = old ? old : "";
  ::setenv("QUOR_CONFIG_DIR", (work->path() / "cfg").c_str(), 1);
  EXPECT_TRUE(first_notice(true, "1.0.0"));
  EXPECT_FALSE(first_notice(true, "1.0.0"));
  EXPECT_TRUE(first_notice(false, "1.0.0"));
  EXPECT_TRUE(first_notice(true, "1.0.1"));
  if (old) ::setenv("QUOR_CONFIG_DIR", saved.c_str(), 1);
  else ::unsetenv("QUOR_CONFIG_DIR");
  EXPECT_TRUE(writable(work->path()));
  EXPECT_FALSE(writable(work->path() / "missing"));
  EXPECT_EQ(safe_text("1.2.3-rc+b_7 /x"), "1.2.3-rc+b_7x");
  EXPECT_TRUE(current_exe());
}

}  // namespace
}  // namespace quor_runner::update
