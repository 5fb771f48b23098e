// Views of secret files: the choice of rendering, the note, PEM lines, the JSON and XML
// views and line-by-line masking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_mask/detail.hpp"
#include "quor_mask/mask.hpp"

namespace quor_mask {
namespace {

std::string binary_note(std::size_t n) {
  return "[MASKED:secret] 비밀 파일이라 내용을 가렸습니다(이진 파일, 크기 " + std::to_string(n) + "바이트)\n";
}
std::string encoding_note(std::size_t n) {
  return "[MASKED:secret] 비밀 파일이라 내용을 가렸습니다(글자 코드를 알 수 없음, 크기 " + std::to_string(n) +
         "바이트)\n";
}

struct ViewCase {
  const char* name;
  std::string file;
  std::string content;
  std::string out;
};

void check(const std::vector<ViewCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secret_view(c.file, c.content), c.out);
  }
}

TEST(SecretView, Notes) {
  std::string nul_at_8191(9000, 'a'), nul_at_8192(9000, 'a');
  nul_at_8191[8191] = '\0';
  nul_at_8192[8192] = '\0';
  check({
      {"key store by name, any content", "certs/KEYSTORE.P12", "password=x", binary_note(10)},
      {"windows path", "C:\\keys\\vault.KDBX", "", binary_note(0)},
      {"extension in the middle is no key store", "a.p12.txt", "x", "[MASKED:secret]"},
      {"NUL inside the first 8192 bytes", "data.bin", nul_at_8191, binary_note(9000)},
      {"NUL at 8192 is text", "data.txt", nul_at_8192, "[MASKED:secret]"},
      {"ill-formed UTF-8", ".env", "A=\xFF\xFE", encoding_note(4)},
  });
}

TEST(SecretView, PemBlockLines) {
  check({
      {"certificate and key", "server.pem",
       "-----BEGIN CERTIFICATE-----\nMIIB\nabcd\n\nefgh\n-----END CERTIFICATE-----\n"
       "  -----BEGIN PRIVATE KEY-----  \r\nxyz\r\n-----END PRIVATE KEY-----",
       "-----BEGIN CERTIFICATE-----\n[MASKED:secret]\n-----END CERTIFICATE-----\n"
       "-----BEGIN PRIVATE KEY-----\n[MASKED:secret]\n-----END PRIVATE KEY-----\n"},
      {"header text around the block", "id", "Bag Attributes\n  friendlyName: x\n-----BEGIN RSA PRIVATE KEY-----\nQ\n",
       "[MASKED:secret]\n-----BEGIN RSA PRIVATE KEY-----\n[MASKED:secret]\n"},
      {"PEM wins over JSON", "k.json", "{\"k\": \"-----BEGIN X\"}", "[MASKED:secret]\n"},
  });
}

TEST(SecretView, Json) {
  check({
      {"nested objects and arrays", "creds.json", "{\"a\": {\"b\": [1, \"x\", true]}, \"c\": null}\n",
       "{\"a\": {\"b\": [\"[MASKED:secret]\", \"[MASKED:secret]\", \"[MASKED:secret]\"]}, \"c\": \"[MASKED:secret]\"}\n"},
      {"escaped quotes and keys kept", "x", "  {\"k\\\"ey\": \"v\\\"al\\\\\", \"e\": []}",
       "  {\"k\\\"ey\": \"[MASKED:secret]\", \"e\": []}"},
      {"trailing comma", "a.json", "{\"a\": 1,}", "{\"a\": \"[MASKED:secret]\",}"},
      {"top-level array", "list", "[-1.5e3,\"s\"]", "[\"[MASKED:secret]\",\"[MASKED:secret]\"]"},
      {"bare word key falls back to lines", "a.json", "{a: 1}", "[MASKED:secret]"},
      {"unbalanced falls back to lines", "a.json", "{\"a\": 1\n", "[MASKED:secret]\n"},
      {"unterminated string falls back to lines", "a.json", "[\"abc\n", "[MASKED:secret]\n"},
      {"mismatched bracket falls back to XML", "a.json", "<a>[1}</a>", "<a>[MASKED:secret]</a>"},
  });
}

TEST(SecretView, Xml) {
  check({
      {"document", "config.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <db host=\"localhost\" port='5432'>\n"
       "    <password>hunter2</password>\n    <!-- admin: root -->\n    <![CDATA[secret stuff]]>\n"
       "    <note>[MASKED:secret]</note>\n  </db>\n</config>\n",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <db host=\"[MASKED:secret]\" port=\"[MASKED:secret]\">\n"
       "    <password>[MASKED:secret]</password>\n    <!--[MASKED:secret]-->\n    <![CDATA[[MASKED:secret]]]>\n"
       "    <note>[MASKED:secret]</note>\n  </db>\n</config>\n"},
      {"text outside the tags is masked by lines", "s.xml", "token: abc\n<a k='v'>x</a>\ntrailing = value",
       "token: [MASKED:secret]\n<a k=\"[MASKED:secret]\">[MASKED:secret]</a>\ntrailing = [MASKED:secret]"},
      {"xml file without tags", "secrets.xml", "password=hunter2\n", "password=[MASKED:secret]\n"},
      {"text glued to the first tag", "s.xml", "junk<root/>", "[MASKED:secret]<root/>"},
      {"content starting with a tag", "settings", "  <a>1</a>", "  <a>[MASKED:secret]</a>"},
  });
}

TEST(SecretView, Lines) {
  check({
      {"dotenv", ".env",
       "# database\nexport API_KEY=\"abc def\"\nEMPTY=\n  PORT = 5432  \nURL: https://host:8080/x\nhost:8080\n",
       "# [MASKED:secret]\nexport API_KEY=[MASKED:secret]\nEMPTY=\n  PORT = [MASKED:secret]\nURL: [MASKED:secret]\n"
       "[MASKED:secret]\n"},
      {"keys and sentences", "creds",
       "a sentence: with colon\n\"quoted key with space\": v\n[section]\n[a=b]\n- item\n- key: value\n---\n...\n#\n//   \n; x\n! y\n",
       "[MASKED:secret]\n\"quoted key with space\": [MASKED:secret]\n[section]\n[a=[MASKED:secret]\n- [MASKED:secret]\n"
       "- key: [MASKED:secret]\n---\n...\n#\n//   \n; [MASKED:secret]\n! [MASKED:secret]\n"},
      {"line endings kept", "creds", "a=1\r\nb=2\n\r\nc=3", "a=[MASKED:secret]\r\nb=[MASKED:secret]\n\r\nc=[MASKED:secret]"},
      {"empty", "creds", "", ""},
      {"unicode key", "creds", "비밀번호: 1234\n", "비밀번호: [MASKED:secret]\n"},
      {"export without separator", "creds", "export FOO\n", "[MASKED:secret]\n"},
  });
}

TEST(SecretView, KeyLengthLimit) {
  const std::string k120(120, 'k'), k121(121, 'k');
  EXPECT_EQ(secret_lines(k120 + "=v"), k120 + "=[MASKED:secret]");
  EXPECT_EQ(secret_lines(k121 + "=v"), "[MASKED:secret]");
  // Characters, not bytes: 120 Hangul syllables are 360 bytes.
  std::string h120;
  for (int i = 0; i < 120; ++i) h120 += "가";
  EXPECT_EQ(secret_lines(h120 + ": v"), h120 + ": [MASKED:secret]");
  EXPECT_EQ(secret_lines("\"" + k121 + "\"=v"), "[MASKED:secret]");
}

TEST(SecretView, SecretLinesUsesPemLinesForKeys) {
  EXPECT_EQ(secret_lines("x\n-----BEGIN EC PRIVATE KEY-----\nAAA\n-----END EC PRIVATE KEY-----"),
            "[MASKED:secret]\n-----BEGIN EC PRIVATE KEY-----\n[MASKED:secret]\n-----END EC PRIVATE KEY-----\n");
}

}  // namespace
}  // namespace quor_mask
