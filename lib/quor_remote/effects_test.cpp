// Tests of the external-effect table: each row with its exact reason and the near
// misses that must stay quiet, and the small host and operand tests under it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/effects.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote {
namespace {

const std::string kRemoteHistory = "원격 이력을 바꾸거나 지우는 명령";
const std::string kLocalWork = "커밋하지 않은 작업이나 브랜치를 지우는 명령";
const std::string kContainers = "컨테이너·볼륨·이미지를 지우는 명령";
const std::string kOutside = "바깥 시스템의 자원을 지우는 명령";
const std::string kPublish = "패키지를 밖으로 내보내는 명령";
const std::string kRemoteRun = "다른 컴퓨터에서 명령을 실행하는 명령";
const std::string kSendTo = "다른 컴퓨터로 보내는 명령";
const std::string kSendFiles = "파일을 다른 컴퓨터로 보내는 명령";
const std::string kDropDb = "데이터베이스를 지우는 명령";
const std::string kSqlFile = "파일의 SQL 을 데이터베이스에 돌리는 명령";
const std::string kEmpty = "파일 내용을 비우는 명령";
const std::string kPermissions = "폴더 안 전체의 권한 바꾸기";
const std::string kFindDelete = "찾은 파일을 모두 지우는 명령";

// The external effect of the one command of a sh text.
std::optional<std::string> effect_of(const std::string& text) {
  danger::Parsed p;
  danger::parse(text, 0, p);
  EXPECT_EQ(p.cmds.size(), 1u) << text;
  if (p.cmds.empty()) return std::nullopt;
  const auto& c = p.cmds.front();
  std::vector<std::string> low;
  for (const auto& a : c.args) low.push_back(unicode::ascii_lower(a));
  return external_effect(c.name, c.args, low);
}

struct Case {
  std::string text;
  std::optional<std::string> reason;
};

void expect_effects(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(effect_of(c.text), c.reason) << c.text;
}

TEST(ExternalEffect, Git) {
  expect_effects({
      {"git push --force origin main", kRemoteHistory},
      {"git push -f", kRemoteHistory},
      {"git push --force-with-lease=main origin", kRemoteHistory},
      {"git push -D origin x", kRemoteHistory},
      {"git push --delete origin x", kRemoteHistory},
      {"git push origin +main", kRemoteHistory},
      {"git push origin :old", kRemoteHistory},
      {"git push origin main", std::nullopt},
      {"git reset --hard", kLocalWork},
      {"git reset --soft HEAD~1", std::nullopt},
      {"git clean -fd", kLocalWork},
      {"git clean --force", kLocalWork},
      {"git clean -n", std::nullopt},
      {"git branch -D x", kLocalWork},
      {"git branch --delete --force x", kLocalWork},
      {"git branch -d x", std::nullopt},
      {"git stash drop", kLocalWork},
      {"git stash clear", kLocalWork},
      {"git stash", std::nullopt},
      {"git restore .", kLocalWork},
      {"git restore --staged .", std::nullopt},
      {"git checkout -- .", kLocalWork},
      {"git checkout -f .", kLocalWork},
      {"git checkout .", std::nullopt},
      {"git status", std::nullopt},
      {"git", std::nullopt},
  });
}

TEST(ExternalEffect, ContainersAndOutsideResources) {
  expect_effects({
      {"docker system prune -a", kContainers},
      {"docker compose down -v", kContainers},
      {"docker compose down --volumes", kContainers},
      {"docker compose down", std::nullopt},
      {"docker compose push", std::nullopt},
      {"docker push img", kContainers},
      {"docker rm -f web", kContainers},
      {"podman rm --force web", kContainers},
      {"docker rm web", std::nullopt},
      {"docker volume rm data", kContainers},
      {"docker volume remove data", kContainers},
      {"docker rmi img", kContainers},
      {"docker ps -a", std::nullopt},
      {"kubectl delete pod x", kOutside},
      {"kubectl drain node1", kOutside},
      {"kubectl get pods", std::nullopt},
      {"helm uninstall app", kOutside},
      {"terraform destroy", kOutside},
      {"tofu apply -destroy", kOutside},
      {"terraform plan", std::nullopt},
  });
}

TEST(ExternalEffect, Publishing) {
  expect_effects({
      {"npm publish", kPublish},
      {"cargo publish --dry-run", kPublish},
      {"poetry build", std::nullopt},
      {"gem push x.gem", kPublish},
      {"twine upload dist/*", kPublish},
      {"mvn deploy", kPublish},
      {"./mvnw clean install", std::nullopt},
      {"./gradlew publish", kPublish},
      {"gradle publishToSonatype", kPublish},
      {"./gradlew publishToMavenLocal", std::nullopt},
      {"gradle publishto", kPublish},
      {"gradle publishing", std::nullopt},
  });
}

TEST(ExternalEffect, OtherComputers) {
  expect_effects({
      {"ssh host", std::nullopt},
      {"ssh -p 2222 host", std::nullopt},
      {"ssh -i key host uptime", kRemoteRun},
      {"ssh -o BatchMode=yes host ls /", kRemoteRun},
      {"scp a.txt user@box:/tmp/", kSendFiles},
      {"rsync -a src rsync://mirror/x", kSendFiles},
      {"scp a.txt localhost:/tmp/", std::nullopt},
      {"scp a.txt C:x", std::nullopt},
      {"rsync -a ./a:b dir/a:b /tmp/x", std::nullopt},
      {"curl -d @data.json https://api.example.com/x", kSendFiles},
      {"curl -F file=@a.txt https://api.example.com/x", kSendFiles},
      {"curl -T a.txt ftp://example.com/", kSendFiles},
      {"curl --data-binary=@a.bin example.com", kSendFiles},
      {"curl -d @data.json http://localhost:8080/x", std::nullopt},
      {"curl -d @data.json --url http://127.0.0.1/x", std::nullopt},
      {"curl -d @data.json --url https://example.com/x", kSendFiles},
      {"curl https://example.com", std::nullopt},
      {"curl -d a=1 https://example.com", std::nullopt},
      {"wget --post-file=a.txt https://example.com", kSendFiles},
      {"wget --post-file=a.txt http://[::1]:80/", std::nullopt},
      {"wget https://example.com", std::nullopt},
      {"nc -l 8080", std::nullopt},
      {"nc -w 3 example 80", kSendTo},
      {"ncat localhost 80", std::nullopt},
  });
}

TEST(ExternalEffect, DatabasesFilesAndFind) {
  expect_effects({
      {"psql -c \"DROP TABLE t\"", kDropDb},
      {"mysql -e 'delete from users'", kDropDb},
      {"mysql db -e \"select 1\"", std::nullopt},
      {"sqlite3 app.db -f x", kSqlFile},
      {"psql --file=x.sql", kSqlFile},
      {"sqlplus user/pw @script.sql", kSqlFile},
      {"redis-cli FLUSHALL", kDropDb},
      {"redis-cli get k", std::nullopt},
      {"truncate -s 0 log", kEmpty},
      {"chmod -R 755 .", kPermissions},
      {"chown --recursive me ./", kPermissions},
      {"chmod -R 755 src", std::nullopt},
      {"chmod 755 .", std::nullopt},
      {"find . -delete", kFindDelete},
      {"find / -name x -delete", kFindDelete},
      {"find ../x -delete", kFindDelete},
      {"find . -name \"*.o\" -delete", std::nullopt},
      {"find src -delete", std::nullopt},
      {"find . -name x", std::nullopt},
  });
}

TEST(ExternalEffect, ValueOperands) {
  using V = std::vector<std::string>;
  EXPECT_EQ(value_operands({"-p", "22", "host", "-", "", "--x=1", "cmd"}, {"-p"}), (V{"host", "-", "", "cmd"}));
  EXPECT_EQ(value_operands({"--url", "a", "-o", "f", "b"}, {"-o"}, "--url"), (V{"a", "b"}));
  EXPECT_EQ(value_operands({"x", "--url"}, {}, "--url"), (V{"x"}));
  EXPECT_EQ(value_operands({"-o"}, {"-o"}), V{});
}

TEST(ExternalEffect, LocalHostAndRemoteLocation) {
  for (const char* w : {"localhost", "'http://user@LOCALHOST:8080/x'", "127.0.0.1:22", "[::1]:8080", "http://[::1]/",
                        "me@localhost:/tmp", "localhost?x", "https://127.0.0.1#f"})
    EXPECT_TRUE(local_host(w)) << w;
  for (const char* w : {"example.com", "http://localhost.example/", "127.0.0.2", "", "[::2]", "http://x@y/localhost"})
    EXPECT_FALSE(local_host(w)) << w;
  using V = std::vector<std::string>;
  EXPECT_TRUE(remote_location(V{"a", "user@build:/srv/x"}));
  EXPECT_TRUE(remote_location(V{"rsync://mirror/x"}));
  EXPECT_TRUE(remote_location(V{":x:y"}));
  for (const auto& a : {"./a:b", "C:\\x", "localhost:/tmp", "dir/a:b", ":x", "", "~/a:b", "/a:b", "plain"})
    EXPECT_FALSE(remote_location(V{a})) << a;
}

}  // namespace
}  // namespace quor_remote
