// The git login offer end to end: the page's message, the server's project answers
// from a loopback server, the user's answer and real git with a credential store in
// a temporary HOME.
#include "gitlogin.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "quor_runner/test_server.hpp"

namespace quor_app::gitlogin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quor_runner::test::Canned;
using quor_runner::test::TestServer;

// A bridge stand-in that only knows the current login.
class FakeHost : public host::Host {
 public:
  std::optional<host::Session> login;
  std::atomic<std::uint64_t> gen{3};
  std::uint64_t generation() const override { return gen.load(); }
  void on_message(const std::string&, PageText) override {}
  void cancel_streams() override { gen.fetch_add(1); }
  config::Config config_snapshot() override { return {}; }
  std::optional<std::string> take_notice() override { return std::nullopt; }
  std::optional<host::Session> session() override { return login; }
  void shutdown() override {}
};

class GitLoginOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    home = fs::temp_directory_path() / ("gitlogin-app-home-" + std::to_string(rd()));
    fs::create_directories(home);
    if (const char* h = ::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    std::ofstream(home / ".gitconfig") << "[credential]\n\thelper = store\n";
    std::ofstream(home / ".git-credentials") << "https://alice:tok123@git.example\n";
    server = std::make_unique<TestServer>();
    server->can("/api/projects", Canned{200, R"([{"id":7,"name":"앱","is_default":true},{"id":8,"name":"x"}])"});
    server->can("/api/projects/7/repo-creds", Canned{200, R"({"can_edit":true,"creds":[{"kind":"git","host":"git.example"}]})"});
    fake = std::make_shared<FakeHost>();
    fake->login = host::Session{server->url(), "quor_session=abc", "kim"};
    channel = std::make_shared<EventChannel>();
  }
  void TearDown() override {
    set_fill_limit(quor_runner::gitlogin::kFillLimit);
    server.reset();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
  }
  void send(json message) { on_message(fake, Proxy(channel), fake->generation(), message["id"], message); }
  json git_login(int id, json pid, std::string url = "https://git.example/org/repo") {
    return {{"type", "git-login"}, {"id", id}, {"pid", std::move(pid)}, {"url", std::move(url)}};
  }
  // The next event: a response posted into the page, or the confirmation request.
  UserEvent next() {
    auto e = channel->pop_until(std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(e) << "nothing posted";
    return e ? std::move(*e) : UserEvent{UserEvent::ReloadPage{}};
  }
  json response() {
    auto e = next();
    auto* p = std::get_if<UserEvent::PostToPage>(&e.value);
    EXPECT_TRUE(p) << "not a response";
    return p ? json::parse(p->json) : json();
  }
  std::shared_ptr<LoginRequest> confirmation() {
    auto e = next();
    auto* c = std::get_if<UserEvent::ConfirmGitLogin>(&e.value);
    EXPECT_TRUE(c) << "no confirmation";
    return c ? c->request : nullptr;
  }
  int posts_to(const std::string& path) {
    int n = 0;
    for (const auto& s : server->seen()) n += s.method == "POST" && s.path == path;
    return n;
  }

  fs::path home;
  std::optional<std::string> old_home;
  std::unique_ptr<TestServer> server;
  std::shared_ptr<FakeHost> fake;
  std::shared_ptr<EventChannel> channel;
};

TEST_F(GitLoginOffer, YesStoresTheLoginInTheProject) {
  send(git_login(1, 7, "HTTPS://Git.Example/org/repo"));
  auto request = confirmation();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->dialog,
            "호스트: Git.Example\n프로젝트: 앱\n서버: " + server->url() +
                "\n\n이 PC에 저장된 Git.Example 로그인의 아이디와 토큰·비밀번호를 위 서버에 암호화해 저장합니다.\n"
                "이 프로젝트의 저장소를 가져올 때 사용하며, 다른 구성원의 작업에도 사용됩니다.\n저장한 값은 설정 > "
                "프로젝트에서 삭제할 수 있습니다.\n저장소를 새 프로젝트에 등록하면 그 프로젝트에도 저장됩니다.\n이 "
                "호스트에 저장되어 있는 값은 이 로그인으로 변경됩니다.");
  // A second offer while the first waits is refused.
  send(git_login(2, 7));
  EXPECT_EQ(response()["error"], "확인 중인 요청이 있습니다. 열려 있는 확인 창을 먼저 처리하십시오.");

  // git is asked for the host as written; its store matches it exactly.
  answer(std::move(request), true);
  EXPECT_EQ(response()["error"],
            "이 PC에 저장된 Git.Example 로그인이 없습니다. 접근 토큰을 직접 입력하거나, 이 PC에서 git으로 한 번 "
            "로그인한 뒤 다시 시도하십시오.");

  // A helper that answers for another host is not used.
  std::ofstream(home / ".gitconfig")
      << "[credential]\n\thelper = \"!f() { echo protocol=https; echo host=evil.example; echo username=u; echo "
         "password=p; }; f\"\n";
  send(git_login(3, 7));
  answer(confirmation(), true);
  EXPECT_EQ(response()["error"], "Git 설정이 git.example와 다른 호스트의 로그인을 반환해 사용하지 않았습니다.");
  EXPECT_EQ(posts_to("/api/projects/7/repo-creds"), 0);

  std::ofstream(home / ".gitconfig") << "[credential]\n\thelper = store\n";
  send(git_login(3, 7));
  answer(confirmation(), true);
  EXPECT_EQ(response(), (json{{"type", "response"}, {"id", 3}, {"ok", true}, {"host", "git.example"}, {"expires", false}}));
  auto seen = server->last();
  EXPECT_EQ(seen.path, "/api/projects/7/repo-creds");
  EXPECT_EQ(json::parse(seen.body),
            (json{{"host", "git.example"}, {"kind", "git"}, {"secret", "tok123"}, {"username", "alice"}}));
  EXPECT_EQ(seen.header("Cookie"), "quor_session=abc");
  EXPECT_FALSE(PENDING.load());
}

TEST_F(GitLoginOffer, NoAndAnOldPageAreCancelledWithoutAskingGit) {
  send(git_login(1, 7));
  answer(confirmation(), false);
  EXPECT_EQ(response(), (json{{"type", "response"}, {"id", 1}, {"cancelled", true}}));

  send(git_login(2, 7));
  auto request = confirmation();
  fake->cancel_streams();  // the page was reloaded meanwhile
  answer(std::move(request), true);
  EXPECT_TRUE(response()["cancelled"]);

  // A request the loop never answered ends the offer when it goes away.
  send(git_login(3, 7));
  confirmation().reset();
  send(git_login(4, 7));
  ASSERT_TRUE(confirmation());
  EXPECT_EQ(posts_to("/api/projects/7/repo-creds"), 0);
}

TEST_F(GitLoginOffer, HangingHelperIsKilledAndAnswered) {
  std::ofstream(home / ".gitconfig") << "[credential]\n\thelper = \"!f() { sleep 600; }; f\"\n";
  // Only this test shortens git's limit: a helper that answers must never meet it on
  // a loaded machine.
  set_fill_limit(300ms);
  send(git_login(1, 7));
  answer(confirmation(), true);
  EXPECT_EQ(response()["error"],
            "Git 로그인 확인이 30초 안에 끝나지 않아 중단했습니다. 접근 토큰을 직접 입력하십시오.");
  EXPECT_FALSE(PENDING.load());
}

TEST_F(GitLoginOffer, RefusalsBeforeAnyDialog) {
  struct Case {
    json pid;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {0, "https://git.example/a", "프로젝트를 먼저 선택하십시오."},
      {-3, "https://git.example/a", "프로젝트를 먼저 선택하십시오."},
      {1.5, "https://git.example/a", "프로젝트를 먼저 선택하십시오."},
      {"7", "https://git.example/a", "프로젝트를 먼저 선택하십시오."},
      {7, "http://git.example/a", "https:// 로 시작하는 저장소 주소에만 사용할 수 있습니다."},
      {8, "https://git.example/a", "이 프로젝트의 자격 증명은 구성원만 저장할 수 있습니다."},
      {9, "https://git.example/a", "이 프로젝트의 구성원이 아닙니다."},
  };
  server->can("/api/projects/8/repo-creds", Canned{200, R"({"can_edit":false})"});
  for (const auto& c : cases) {
    send(git_login(1, c.pid, c.url));
    EXPECT_EQ(response()["error"], c.error) << c.pid << " " << c.url;
  }
  // A plain-http server that is not this computer never sees the offer.
  fake->login = host::Session{"http://192.0.2.1:9", "quor_session=abc", "kim"};
  auto before = server->seen().size();
  send(git_login(1, 7));
  EXPECT_EQ(response()["error"],
            "서버 연결이 암호화되지 않아 이 PC의 로그인을 전송하지 않습니다. 접근 토큰을 직접 입력하십시오.");
  EXPECT_EQ(server->seen().size(), before);
}

TEST_F(GitLoginOffer, ServerRefusingTheStoreGivesItsCode) {
  server->can("/api/projects/7/repo-creds", Canned{409, R"({"error":"x"})"});
  auto api = quor_runner::client::Api::make(server->url(), std::string("quor_session=abc"), 5s);
  ASSERT_TRUE(api);
  auto stored = fill_and_store(*api, 7, *quor_runner::gitlogin::target("https://git.example/a"), 30s);
  EXPECT_EQ(stored.error(), "서버에 저장하지 못했습니다. 응답 코드는 409입니다. 접근 토큰을 직접 입력하십시오.");
}

}  // namespace
}  // namespace quor_app::gitlogin
