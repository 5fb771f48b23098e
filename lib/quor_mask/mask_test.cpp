// Text masking: each rule's cases as a table (text in, masked text, kinds and count
// out), the order of kinds, Unicode behaviour, and the fast path held to the plain
// whole-text scan on generated documents.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quor_mask/detail.hpp"
#include "quor_mask/mask.hpp"

namespace quor_mask {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
  std::vector<std::string> kinds;
  std::size_t count;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mask(c.in);
    EXPECT_EQ(m.text, c.out);
    EXPECT_EQ(m.kinds, c.kinds);
    EXPECT_EQ(m.count, c.count);
    EXPECT_EQ(detail::mask_plain(c.in), m);
  }
}

const std::vector<std::string> kNone;
const std::vector<std::string> kSecret{"secret"};

TEST(Mask, NothingToMask) {
  check({
      {"empty", "", "", kNone, 0},
      {"plain log", "2024-05-01 12:00:01 INFO started in 35ms\n", "2024-05-01 12:00:01 INFO started in 35ms\n", kNone,
       0},
      {"secret word without a value", "the password was wrong", "the password was wrong", kNone, 0},
  });
}

TEST(Mask, PrivateKeyBlocks) {
  const std::vector<std::string> pk{"private_key"};
  check({
      {"rsa block", "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEab\ncdef\n-----END RSA PRIVATE KEY-----\nafter",
       "key:\n[MASKED:private_key]\nafter", pk, 1},
      {"end label may differ", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----!",
       "[MASKED:private_key]!", pk, 1},
      {"no end marker runs to the end", "a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blb\nmore\n", "a\n[MASKED:private_key]",
       pk, 1},
      {"two blocks", "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\n-----BEGIN EC PRIVATE KEY-----\nb\n"
                     "-----END EC PRIVATE KEY-----",
       "[MASKED:private_key]\n[MASKED:private_key]", pk, 2},
      {"certificate stays", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", kNone, 0},
      {"lower-case label is no key", "-----BEGIN rsa PRIVATE KEY-----\nx", "-----BEGIN rsa PRIVATE KEY-----\nx", kNone, 0},
  });
}

TEST(Mask, BearerTokens) {
  const std::vector<std::string> b{"bearer"};
  check({
      {"header", "Authorization: Bearer abcdefgh", "Authorization: Bearer [MASKED:bearer]", b, 1},
      {"seven characters stay", "Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg", kNone, 0},
      {"case and spacing kept", "BEARER \t eyJhbGciOi.J9x_~+/=-", "BEARER \t [MASKED:bearer]", b, 1},
      {"needs a word start", "xbearer 12345678", "xbearer 12345678", kNone, 0},
      {"non-ASCII letter is a word character", "\xC3\xA9" "bearer 12345678", "\xC3\xA9" "bearer 12345678", kNone, 0},
      {"punctuation is a boundary", "-bearer 12345678 x", "-bearer [MASKED:bearer] x", b, 1},
      {"white space across lines", "bearer\n\n  12345678", "bearer\n\n  [MASKED:bearer]", b, 1},
      {"ideographic space", "bearer\xE3\x80\x80" "12345678", "bearer\xE3\x80\x80[MASKED:bearer]", b, 1},
  });
}

TEST(Mask, UrlPasswords) {
  const std::vector<std::string> u{"url_password"};
  check({
      {"password replaced", "postgres://alice:pa55@db:5432/app", "postgres://alice:[MASKED:url_password]@db:5432/app",
       u, 1},
      {"lone question mark", "mysql://u:?@h", "mysql://u:?@h", kNone, 0},
      {"named parameter", "mysql://u::pw@h", "mysql://u::pw@h", kNone, 0},
      {"interpolation", "redis://u:${REDIS_PW}@h", "redis://u:${REDIS_PW}@h", kNone, 0},
      {"no password part", "https://example.com/a@b", "https://example.com/a@b", kNone, 0},
  });
}

TEST(Mask, SecretXmlElementsAndAttributes) {
  check({
      {"element", "<password>hunter2</password>", "<password>[MASKED:secret]</password>", kSecret, 1},
      {"element, any case, name around the word", "<DB_Password>x y\nz</DB_Password>",
       "<DB_Password>[MASKED:secret]</DB_Password>", kSecret, 1},
      {"element placeholder", "<apiKey>${API_KEY}</apiKey>", "<apiKey>${API_KEY}</apiKey>", kNone, 0},
      {"element value starting with space", "<token> abc</token>", "<token> abc</token>", kNone, 0},
      {"element with attributes", "<token id=\"1\">abc</token>", "<token id=\"1\">abc</token>", kNone, 0},
      {"name and value", "<add key=\"ApiKey\" value=\"abc123\"/>", "<add key=\"ApiKey\" value=\"[MASKED:secret]\"/>",
       kSecret, 1},
      {"single quotes, later value", "<param name='db.password' type='s' value='x y'>",
       "<param name='db.password' type='s' value='[MASKED:secret]'>", kSecret, 1},
      {"value placeholder", "<add name=\"token\" value=\"${T}\"/>", "<add name=\"token\" value=\"${T}\"/>", kNone, 0},
      {"value must be its own word", "<add name=\"token\" xvalue=\"abc\"/>", "<add name=\"token\" xvalue=\"abc\"/>", kNone,
       0},
      {"tag ends before the value", "<add name=\"token\"> value=\"abc\"", "<add name=\"token\"> value=\"abc\"", kNone, 0},
  });
}

TEST(Mask, KeyAndValue) {
  check({
      {"bare value", "password=hunter2", "password=[MASKED:secret]", kSecret, 1},
      {"quoted json", R"({"api_key": "abc", "n": 1})", R"({"api_key": "[MASKED:secret]", "n": 1})", kSecret, 1},
      {"single quotes kept", "DB_PASSWORD='x y'", "DB_PASSWORD='[MASKED:secret]'", kSecret, 1},
      {"quoted key", "\"client.secret\" : \"s\"", "\"client.secret\" : \"[MASKED:secret]\"", kSecret, 1},
      {"stops at separators", "TOKEN=abc;rest&x", "TOKEN=[MASKED:secret];rest&x", kSecret, 1},
      {"words inside names", "max_tokens=100 password_hint: blue tokens=3",
       "max_tokens=[MASKED:secret] password_hint: [MASKED:secret] tokens=[MASKED:secret]", kSecret, 3},
      {"environment reference", "password: ${DB_PASSWORD}", "password: ${DB_PASSWORD}", kNone, 0},
      {"template with spaces", "password: {{ vault_pw }}", "password: {{ vault_pw }}", kNone, 0},
      {"ruby interpolation", "token = #{ENV['T']}", "token = #{ENV['T']}", kNone, 0},
      // A template closes anywhere later on its line, past other pairs, but never on
      // the next line.
      {"templates among pairs on one line", "password=${A token=b pwd={{c secret=d }} e}",
       "password=${A token=[MASKED:secret] pwd={{c secret=[MASKED:secret] }} e}", kSecret, 2},
      {"templates closed on the next line", "password=${A\ntoken=${B}\npwd={{C }\n}}",
       "password=[MASKED:secret]\ntoken=${B}\npwd=[MASKED:secret] }\n}}", kSecret, 2},
      {"code", "apiKey = process.env.API_TOKEN\nsecret = getSecret()\ntoken = cfg.load(x)\nkey = env[\"TOKEN\"]",
       "apiKey = process.env.API_TOKEN\nsecret = getSecret()\ntoken = cfg.load(x)\nkey = env[\"TOKEN\"]", kNone, 0},
      {"dotted name without a call", "token = cfg.value", "token = [MASKED:secret]", kSecret, 1},
      {"placeholders", "password = null\npassword=?\npassword=:pw\npassword=%(pw)s\npassword=$(pw)\npassword=\"\"",
       "password = null\npassword=?\npassword=:pw\npassword=%(pw)s\npassword=$(pw)\npassword=\"\"", kNone, 0},
      {"not placeholders", "pwd=!\npwd=${\npwd={{}\npwd=:1",
       "pwd=[MASKED:secret]\npwd=[MASKED:secret]\npwd=[MASKED:secret]\npwd=[MASKED:secret]", kSecret, 4},
      {"separator on the next line", "secret\n=\n  abc", "secret\n=\n  [MASKED:secret]", kSecret, 1},
      {"already masked", "password=[MASKED:secret]", "password=[MASKED:secret]", kNone, 0},
  });
}

TEST(Mask, NetrcAndPasswordFiles) {
  check({
      {"netrc", "machine example.com login alice password s3cr3t\n",
       "machine example.com login alice password [MASKED:secret]\n", kSecret, 1},
      {"netrc placeholder", "login alice password ?", "login alice password ?", kNone, 0},
      {"pgpass", "db.example.com:5432:app:alice:pa55w0rd\n*:*:*:bob:x\n",
       "db.example.com:5432:app:alice:[MASKED:secret]\n*:*:*:bob:[MASKED:secret]\n", kSecret, 2},
      {"pgpass needs a port", "host:http:db:user:pw", "host:http:db:user:pw", kNone, 0},
      {"pgpass with Unicode digits", "h:\xD9\xA5\xD9\xA4:db:u:pw", "h:\xD9\xA5\xD9\xA4:db:u:[MASKED:secret]", kSecret, 1},
      {"carriage return ends no line", "h:1:d:u:pw\r\n", "h:1:d:u:pw\r\n", kNone, 0},
  });
}

TEST(Mask, CloudKeysAndVendorTokens) {
  const std::vector<std::string> aws{"aws_key"}, tok{"token"};
  check({
      {"access key id", "id AKIAIOSFODNN7EXAMPLE.", "id [MASKED:aws_key].", aws, 1},
      {"temporary key id", "(ASIAY34FZKBOKMUTVV7A)", "([MASKED:aws_key])", aws, 1},
      {"longer run is no key", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX", kNone, 0},
      {"word before", "xAKIAIOSFODNN7EXAMPLE", "xAKIAIOSFODNN7EXAMPLE", kNone, 0},
      {"non-ASCII letter after", "AKIAIOSFODNN7EXAMPLE\xC3\xA9", "AKIAIOSFODNN7EXAMPLE\xC3\xA9", kNone, 0},
      {"ai key", "use sk-abcdefghijklmnop now", "use [MASKED:token] now", tok, 1},
      {"ai key too short", "sk-abcdefghijklmno", "sk-abcdefghijklmno", kNone, 0},
      {"hosting token", "ghp_abcdefghijklmnopqrstuvwxyz", "[MASKED:token]", tok, 1},
      {"second hosting token", "glpat-abcdef_ghij-klmnop", "[MASKED:token]", tok, 1},
      {"chat token", "xoxb-1234-5678-ab xoxp-12345", "[MASKED:token] xoxp-12345", tok, 1},
      {"token inside a word", "mask-abcdefghijklmnopq", "mask-abcdefghijklmnopq", kNone, 0},
  });
}

TEST(Mask, HighEntropyRuns) {
  const std::vector<std::string> he{"high_entropy"};
  const std::string sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  const std::string mixed = "Zx9Kq2LmN8pR4tV6wY1bC3dF5gH7jK0lM2nP4qR6";
  const std::string temp = "/var/folders/3f/k2l9m8n7b6v5c4x3z2q1w0e9r8t7y6u5/T/";
  check({
      {"git object id", "commit " + sha1, "commit " + sha1, kNone, 0},
      {"object id with padding", sha1 + "=", "[MASKED:high_entropy]", he, 1},
      {"sha-256", std::string(64, 'a') + " x", "[MASKED:high_entropy] x", he, 1},
      {"random mix", "k=" + mixed, "k=[MASKED:high_entropy]", he, 1},
      {"upper case and digits only", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD",
       kNone, 0},
      {"path of words", "/usr/local/share/applications/something/else/more",
       "/usr/local/share/applications/something/else/more", kNone, 0},
      {"path with an extension", "src/main/java/com/example/Project9Service/UserService2.java",
       "src/main/java/com/example/Project9Service/UserService2.java", kNone, 0},
      {"temp folder, short rest", temp + "Xy7abc", temp + "Xy7abc", kNone, 0},
      {"temp folder, random rest", temp + mixed, temp + "[MASKED:high_entropy]", he, 1},
      {"touching runs", mixed + "=" + mixed + "==" + mixed,
       "[MASKED:high_entropy][MASKED:high_entropy][MASKED:high_entropy]", he, 3},
      {"base64 with padding", "data: QWxhZGRpbjpvcGVuIHNlc2FtZQ1234567890abcXYZ==",
       "data: [MASKED:high_entropy]", he, 1},
  });
}

TEST(Mask, KindsFollowRuleOrderAndCountEveryReplacement) {
  check({
      {"secret before bearer in the text", "password=x\nAuthorization: Bearer abcdefghijk",
       "password=[MASKED:secret]\nAuthorization: Bearer [MASKED:bearer]", {"bearer", "secret"}, 2},
      {"several secret rules", "<password>a</password>\ntoken=b\nlogin u password c",
       "<password>[MASKED:secret]</password>\ntoken=[MASKED:secret]\nlogin u password [MASKED:secret]", kSecret, 3},
      {"a later rule sees an earlier marker", "<token>ftp://u:pw@h</token>", "<token>[MASKED:secret]</token>",
       {"url_password", "secret"}, 2},
  });
}

TEST(Mask, UnicodeFoldingAndSpace) {
  check({
      {"long s folds to s", "pa\xC5\xBF\xC5\xBFword=x", "pa\xC5\xBF\xC5\xBFword=[MASKED:secret]", kSecret, 1},
      {"kelvin sign folds to k", "to\xE2\x84\xAA" "en: x", "to\xE2\x84\xAA" "en: [MASKED:secret]", kSecret, 1},
      {"ideographic space around the separator", "password\xE3\x80\x80=\xE3\x80\x80x",
       "password\xE3\x80\x80=\xE3\x80\x80[MASKED:secret]", kSecret, 1},
      {"no-break space ends a bare value", "token=abc\xC2\xA0" "def", "token=[MASKED:secret]\xC2\xA0" "def", kSecret, 1},
      {"ill-formed bytes are replaced", "password=\xFF\xFE ok \xC3", "password=[MASKED:secret] ok \xEF\xBF\xBD", kSecret,
       1},
  });
}

TEST(Mask, PlaceholderTest) {
  for (const char* v : {"", "  ", "null", "NuLL", "?", "[MASKED", "[MASKED:x]", "${}", "${A}", "#{a}", "{{}}", "{{ x }}",
                        "$()", "$(pw)", "%()s", "%(pw)s", ":a", ":pw_1", " ${X} "})
    EXPECT_TRUE(detail::is_placeholder(v)) << v;
  for (const char* v : {"!", "${", "{{}", "$(", "%(s", ":", ":1", ":a-b", "nul", "[MASKE", "x${A}", "\xC2\xA0?x"})
    EXPECT_FALSE(detail::is_placeholder(v)) << v;
}

TEST(Mask, CodeLikeTest) {
  for (const char* v : {"process.env.X", "os.environ['X']", "System.getenv(\"X\")", "ENV.fetch('X')", "ENV[\"X\"]",
                        "getSecret()", "cfg.load(x)", "env[0]", "_a.b$(", "a1.b2[3]"})
    EXPECT_TRUE(detail::is_code_like(v)) << v;
  for (const char* v : {"cfg.value", "(x)", "_a.$b(", "a..b()", "1a()", "a-b()", "abc", "a.b c()"})
    EXPECT_FALSE(detail::is_code_like(v)) << v;
}

// Documents stitched from fragments that exercise every rule, its triggers and the
// edges between them; the windowed scan must give what a whole-text scan gives.
TEST(Mask, FastPathAgreesWithWholeTextScan) {
  const std::vector<std::string> parts = {
      "password", "PASSWORD", "pa\xC5\xBF\xC5\xBFword", "to\xE2\x84\xAA" "en", "api-key", "secret", "credential",
      "=", ":", ": ", " = ", "\"", "'", "<", ">", "</", "/>", "name=", "key=", " value=", "value", " ", "\n", "\t",
      "\xE3\x80\x80", "\xC3\xA9", "x", "hunter2", "${X}", "{{ y }}", "getX()", "bearer ", "Bearer\n", "abcdefghij",
      "://", "user:", "pw@", "login ", "alice ", "password ", "h:5432:db:u:", "pw\n", "AKIAIOSFODNN7EXAMPLE",
      "sk-abcdefghijklmnopq", "ghp_abcdefghijklmnopqrstu", "xoxb-123456789012", "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----", "Zx9Kq2LmN8pR4tV6wY1bC3dF5gH7jK0lM2nP4qR6", "/var/folders/ab/", "==", ";", ",",
      "[MASKED:secret]", "#", "-", "_", ".", "=", "===", "\xC4\xB0", "\xC4\xB1", "\xC3\x9F", "\xE1\xBA\x9E",
      "da39a3ee5e6b4b0d3255bfef95601890afd80709", "\xE2\x84\xAA", "\xC5\xBF", "<password>", "name=\"token\"",
  };
  std::mt19937 rng(7);
  for (int doc = 0; doc < 3000; ++doc) {
    std::string text;
    int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += parts[rng() % parts.size()];
    auto fast = mask(text);
    auto plain = detail::mask_plain(text);
    ASSERT_EQ(fast, plain) << "input: " << text;
  }
}

TEST(Mask, ConcurrentCallsAgree) {
  const std::string text =
      "password=hunter2\nAuthorization: Bearer abcdefghijk\n<token>t</token>\nAKIAIOSFODNN7EXAMPLE\n"
      "Zx9Kq2LmN8pR4tV6wY1bC3dF5gH7jK0lM2nP4qR6\n";
  const Masked expected = mask(text);
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < 200; ++r) bad[i] += !(mask(text) == expected) + (secret_view("a.env", text).empty() ? 1 : 0);
    });
  }
  for (auto& t : threads) t.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace quor_mask
