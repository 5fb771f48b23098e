// Tests of the secret name tests: secret paths, masked files, git paths,
// configuration files and secret environment variable names.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/secret.hpp"

namespace quor_remote {
namespace {

struct PathCase {
  std::string_view path;
  bool secret;
  bool masked;
  bool git;
};

TEST(SecretPath, Table) {
  const PathCase cases[] = {
      // secret directories, any depth, either separator; the dot is needed
      {".ssh/config", true, true, false},
      {"C:\\Users\\me\\.aws\\credentials", true, true, false},
      {"deploy/secrets/db.txt", true, true, false},
      {"k8s/.kube/config", true, true, false},
      {"home/.gnupg/pubring.kbx", true, true, false},
      {"x/.docker/config.json", true, true, false},
      {"x/.Secrets/a", true, true, false},
      {"SSH/config", false, false, false},
      {".SSH/config", true, true, false},
      {"ssh/config", false, false, false},
      // secret file names
      {".env", true, true, false},
      {".env.local", true, true, false},
      {"app/.ENV.production", true, true, false},
      {"certs/server.PEM", true, true, false},
      {"id_ed25519.pub", true, true, false},
      {"credentials.json", true, true, false},
      {"settings.xml", true, true, false},
      {"prod.tfvars", true, true, false},
      {"terraform.tfstate", true, true, false},
      {"a/.git-credentials", true, true, false},
      {"vault.kdbx", true, true, false},
      {"putty.ppk", true, true, false},
      {".envrc", false, false, false},
      {"environment.ts", false, false, false},
      {"keys.txt", false, false, false},
      {"src/keyboard.c", false, false, false},
      {"", false, false, false},
      // a secret name on a source-code file is shown in full
      {"my_secret_notes.md", true, false, false},
      {"src/secret_handler.py", true, false, false},
      {"secrets/README.md", true, false, false},
      {"secrets/values.yaml", true, true, false},
      {"config/.env", true, true, false},
      {"lib/Secret.JAVA", true, false, false},
      // credential-named data files
      {"db_password.yml", true, true, false},
      {"계정.txt", true, true, false},
      {"관리자_비밀번호.csv", true, true, false},
      {"db_password.md", false, false, false},
      {"account.txt", true, true, false},
      {"account.csv", false, false, false},
      {"user_passwd.properties", true, true, false},
      {".password", false, false, false},  // only dot leads: no extension, no stem
      // git directories are secret but never shown, masked or not
      {"src/.git/config", true, false, true},
      {".git", true, false, true},
      {"repo\\.GIT\\HEAD", true, false, true},
      {"notes/.gitignore", false, false, false},
      {"notes/.github/workflows/ci.yml", false, false, false},
      // lexical normalisation: either reading of the path can make it secret
      {"a/.ssh/../b", true, true, false},
      {"keys/id_rsa/.", true, true, false},
      {"keys/id_rsa/", true, true, false},
      {"keys/id_rsa/x/..", true, true, false},
      {"keys\\id_rsa\\.\\", true, true, false},
      {"keys/x/..", false, false, false},
      {"../../.env", true, true, false},
      {"a/.env/../b.txt", false, false, false},  // ".env" names a file, not a directory
      {"/", false, false, false},
      {"..", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_path(c.path), c.secret) << c.path;
    EXPECT_EQ(masked_secret(c.path), c.masked) << c.path;
    EXPECT_EQ(git_path(c.path), c.git) << c.path;
  }
}

// The plain reading of the rule: the piece test on the path as written and on its
// lexical normal form, the latter built with a stack of copied pieces. A single
// plain piece has no normal form of its own, so secret_path on it is the file-name
// test alone (plus the directory test, which the component check covers anyway).
bool piece_test(const std::vector<std::string>& components, std::string_view last) {
  for (std::string c : components) {
    for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c == ".git" || c == ".ssh" || c == ".aws" || c == ".kube" || c == ".gnupg" || c == ".docker" ||
        c == "secrets" || c == ".secrets") {
      return true;
    }
  }
  return !last.empty() && last != "." && last != ".." && secret_path(last);
}

bool reference_secret_path(std::string path) {
  for (char& ch : path) {
    if (ch == '\\') ch = '/';
  }
  std::vector<std::string> written;
  std::vector<std::string> kept;
  std::string piece;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') {
      piece += path[i];
      continue;
    }
    if (!piece.empty()) written.push_back(piece);
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    piece.clear();
  }
  std::string_view last_written = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string last_kept = kept.empty() ? "" : kept.back();
  return piece_test(written, last_written) || piece_test(kept, last_kept);
}

TEST(SecretPath, NormalisedReadingMatchesAPlainStack) {
  // Pieces that only a correct ".." pairing tells apart.
  const std::string_view pieces[] = {"a", "id_rsa", ".", "..", "", ".ENV", "b.pem", "src", ".Ssh"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string path;
    int n = static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) {
      if (i > 0 || rng() % 4 == 0) path += (rng() % 3 == 0) ? '\\' : '/';
      path += pieces[rng() % std::size(pieces)];
    }
    ASSERT_EQ(secret_path(path), reference_secret_path(path)) << path;
  }
}

TEST(SecretPath, NamesLongerThanAFileSystemAllows) {
  // Past the usual 255-byte name limit the name is folded on the heap instead.
  const std::string stem(400, 'A');
  EXPECT_TRUE(secret_path("dir/" + stem + ".PEM"));
  EXPECT_TRUE(secret_path("dir/" + stem + "SECRET"));
  EXPECT_FALSE(secret_path("dir/" + stem + ".txt"));
  EXPECT_TRUE(masked_secret(stem + "_password.TXT"));
}

TEST(ConfigFile, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"app.YML", true},       {"pom.xml", true},        {"x.js", false},          {"yml", false},
      {".yml", true},          {"a/b\\c.toml", true},    {"conf/", false},         {"", false},
      {"gradle.properties", true}, {"nginx.conf", true}, {"setup.cfg", true},      {"a.ini.bak", false},
      {"x.yml/readme", false}, {"tsconfig.JSON", true},  {"app.jsonc", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(config_file(path), want) << path;
}

TEST(SecretEnvName, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"GITHUB_TOKEN", true},
      {"npm_config_authtoken", true},
      {"AWS_REGION", true},
      {"AZURE_TENANT", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"GOOGLE_APPLICATION", true},
      {"QUOR_SERVER", true},
      {"quor_x", true},
      {"STRIPE_KEY", true},
      {"AUTHOR", true},  // contains "AUTH"
      {"db_passphrase", true},
      {"JSESSIONID", true},
      {"PATH", false},
      {"HOME", false},
      {"AWS", false},  // too short for the prefix
      {"KEYS", false},
      {"MONKEY", false},
      {"GOOGLE_CLOUD_PROJECT", false},
      {"GCP_PROJECT", true},
      {"_KEY", true},
      {"KEY", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(secret_env_name(name), want) << name;
}

}  // namespace
}  // namespace quor_remote
