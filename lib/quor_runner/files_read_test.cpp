// Tests of the read tools (read, read_bytes, line, list) and the near hint.
#include <gtest/gtest.h>

#include "quor_browser/b64.hpp"
#include "quor_runner/files_fixture.hpp"
#include "quor_snapshot/digest.hpp"

namespace quor_runner::files {
namespace {
namespace fs = std::filesystem;
using quor_remote::Reply;
using testing::FolderTest;
using testing::put;
using Got = std::pair<std::string, bool>;

std::pair<std::string, bool> text_of(const Reply& r) {
  const auto* t = std::get_if<Reply::Text>(&r.kind);
  if (!t) return {testing::err_text(r), false};
  return {t->text, t->truncated};
}

class ReadTest : public FolderTest {};

TEST_F(ReadTest, TextAndLimits) {
  EXPECT_EQ(text_of(root.read("src/lib.rs", 100)), Got("pub fn lib() {}\n", false));
  EXPECT_EQ(text_of(root.read("link-in", 100)).first, "pub fn lib() {}\n");
  EXPECT_EQ(text_of(root.read("src/lib.rs", 3)), Got("pub", true));
  EXPECT_EQ(text_of(root.read("src/lib.rs", 0)), Got("", true));
  // UTF-8 cut inside a character ends in U+FFFD.
  EXPECT_EQ(text_of(root.read("notes/한글.txt", 4)), Got("한\uFFFD", true));
  // EUC-KR is decoded; cut inside a double-byte character, the cut character goes.
  EXPECT_EQ(text_of(root.read("korean.txt", 100)).first, "한글 가나다\n");
  EXPECT_EQ(text_of(root.read("korean.txt", 3)), Got("한", true));
  // EUC-KR without a Hangul syllable is read as lossy UTF-8.
  put(folder / "symbols.txt", "\xA1\xA1\xA2\xE6");
  EXPECT_EQ(text_of(root.read("symbols.txt", 100)).first, "\uFFFD\uFFFD\uFFFD\uFFFD");
  // Secrets in ordinary files are masked.
  put(folder / "conf.txt", "token = ghp_abcdefghijklmnopqrstuvwxyz0123456789\n");
  auto conf = text_of(root.read("conf.txt", 1000)).first;
  EXPECT_EQ(conf.find("ghp_abcdef"), std::string::npos) << conf;
  // A secret file shows only its masked view, cut at the limit on a character boundary.
  auto env = text_of(root.read(".env", 1000));
  EXPECT_NE(env.first.find("API_TOKEN"), std::string::npos) << env.first;
  EXPECT_EQ(env.first.find("sk-live"), std::string::npos) << env.first;
  EXPECT_FALSE(env.second);
  EXPECT_TRUE(text_of(root.read(".env", 5)).second);
}

TEST_F(ReadTest, Refusals) {
  const std::string outside = "outside: 고른 폴더(" + root.shown + ") 밖은 읽을 수 없습니다";
  for (std::string p : {"../outside/secret.txt", "src/../../outside/secret.txt", "..\\outside\\secret.txt",
                        "link-out", "dir-out/secret.txt", "/etc/passwd", "~/.bashrc", "C:\\Windows\\win.ini"})
    EXPECT_EQ(testing::err_text(root.read(p, 100)), outside) << p;
  EXPECT_EQ(testing::err_text(root.read(std::string("src/lib.rs\0x", 12), 100)), outside);
  EXPECT_EQ(testing::err_text(root.read(".git/config", 100)), "refused: .git 안은 읽지 않습니다");
  EXPECT_EQ(testing::err_text(root.read_bytes("link-out", 0)), outside);
  EXPECT_EQ(testing::err_text(root.line("dir-out/secret.txt", 1)), outside);
  EXPECT_EQ(testing::err_text(root.list("dir-out", 10)), outside);
  // The undo store, when it lies inside the folder.
  fs::create_directories(folder / "data/snapshot");
  ::setenv("QUOR_DATA_DIR", (folder / "data").c_str(), 1);
  auto inner = Root::make(folder);
  ::unsetenv("QUOR_DATA_DIR");
  ASSERT_TRUE(inner);
  EXPECT_EQ(testing::err_text(inner->list("data/snapshot", 10)),
            "refused: Quor 의 되돌리기 보관 폴더는 읽거나 쓰지 않습니다");
}

TEST_F(ReadTest, MissingAndFolderHints) {
  EXPECT_EQ(testing::err_text(root.read("src/mian.rs", 100)),
            "not_found: 없는 경로입니다: src/mian.rs"
            "\n- 가장 가까운 있는 폴더: " + shown("src") +
            "\n- 그 폴더의 닮은 이름: " + shown("src/main.rs") +
            "\n- 이 중 하나면 그 경로로 다시 읽고, 아니면 검색으로 위치를 먼저 찾는다(경로를 지어내지 않는다).");
  EXPECT_EQ(testing::err_text(root.read("src", 100)),
            "not_found: 파일이 아닙니다"
            "\n- 폴더입니다(파일이 아님): " + shown("src") +
            "\n- 그 안의 것: " + shown("src/lib.rs") + ", " + shown("src/main.rs") +
            "\n- 이 중 읽을 파일의 경로로 다시 읽는다.");
  // The folder itself, by its display form.
  auto top = testing::err_text(root.read(root.shown, 100));
  EXPECT_TRUE(top.starts_with("not_found: 파일이 아닙니다\n- 폴더입니다(파일이 아님): " + root.shown + "\n- 그 안의 것: "))
      << top;
  // The agent put the folder's own name in front: the corrected path names the file.
  auto named = testing::err_text(root.read("proj/src/lib.rs", 100));
  EXPECT_NE(named.find("\n- 소스 위치를 바로잡은 경로(있는 파일): " + shown("src/lib.rs") + "\n"), std::string::npos)
      << named;
  // Special files are no files either, without a hint.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(testing::err_text(root.read("pipe", 10)), "not_found: 파일이 아닙니다");
}

TEST_F(ReadTest, ReadBytes) {
  auto bytes = [&](std::string_view p, std::uint64_t off) -> std::pair<std::string, std::uint64_t> {
    auto r = root.read_bytes(p, off);
    if (const auto* b = std::get_if<Reply::Bytes>(&r.kind)) return {b->b64, b->total};
    return {testing::err_text(r), 0};
  };
  std::string png = testing::kPng + std::string(100, 'x');
  EXPECT_EQ(bytes("img/logo.png", 0), std::pair(quor_browser::b64::encode(png), std::uint64_t{116}));
  EXPECT_EQ(bytes("img/logo.png", 100), std::pair(quor_browser::b64::encode(png.substr(100)), std::uint64_t{116}));
  EXPECT_EQ(bytes("img/logo.png", 500), std::pair(std::string(), std::uint64_t{116}));
  EXPECT_EQ(bytes("docs/spec.pdf", 0).second, 59u);
  const std::string not_media = "other: 그림·PDF 가 아니거나 20MB 를 넘습니다";
  EXPECT_EQ(bytes("src/lib.rs", 0).first, not_media);
  EXPECT_EQ(bytes("img", 0).first, "not_found: 파일이 아닙니다");
  put(folder / "key.pem", testing::kPng);
  EXPECT_EQ(bytes("key.pem", 0).first, "refused: 비밀 파일은 그림이나 PDF 로 읽지 않습니다");
  // Windows of 1.5 MiB: a file of 2 MiB in two calls; a byte over 20 MiB is refused.
  std::string pdf = "%PDF-" + std::string(2 * 1024 * 1024 - 5, 'q');
  put(folder / "big.pdf", pdf);
  auto first = bytes("big.pdf", 0);
  EXPECT_EQ(first.first.size(), 2097152u);
  EXPECT_EQ(first.first, quor_browser::b64::encode(pdf.substr(0, 1572864)));
  EXPECT_EQ(bytes("big.pdf", 1572864).first, quor_browser::b64::encode(pdf.substr(1572864)));
  put(folder / "huge.png", testing::kPng);
  fs::resize_file(folder / "huge.png", 20971520);
  EXPECT_EQ(bytes("huge.png", 0).second, 20971520u);
  fs::resize_file(folder / "huge.png", 20971521);
  EXPECT_EQ(bytes("huge.png", 0).first, not_media);
}

TEST_F(ReadTest, Line) {
  auto line = [&](std::string_view p, std::uint64_t n) {
    auto r = root.line(p, n);
    const auto* l = std::get_if<Reply::Line>(&r.kind);
    if (!l) return testing::err_text(r);
    return (l->text ? "[" + *l->text + "]" : std::string("none")) + " " + std::to_string(l->total) + " " + l->sha256;
  };
  const std::string readme = quor_snapshot::sha256_hex("# proj\r\nsecond line\r\n");
  EXPECT_EQ(line("README.md", 1), "[# proj] 2 " + readme);
  EXPECT_EQ(line("README.md", 2), "[second line] 2 " + readme);
  EXPECT_EQ(line("README.md", 3), "none 2 " + readme);
  EXPECT_EQ(line("README.md", 0), "none 2 " + readme);
  EXPECT_EQ(line("korean.txt", 1), "[한글 가나다] 1 " + quor_snapshot::sha256_hex("\xC7\xD1\xB1\xDB \xB0\xA1\xB3\xAA\xB4\xD9\n"));
  EXPECT_EQ(line("bin.dat", 1), "none 1 " + quor_snapshot::sha256_hex(std::string("abc\0def", 7)));
  put(folder / "empty.txt", "");
  EXPECT_EQ(line("empty.txt", 1), "none 0 " + quor_snapshot::sha256_hex(""));
  auto env = line(".env", 1);
  EXPECT_TRUE(env.starts_with("[API_TOKEN")) << env;
  EXPECT_EQ(env.find("sk-live"), std::string::npos) << env;
  EXPECT_EQ(line("src", 1), "other: 읽을 수 없는 파일입니다");
  std::string big;
  for (int i = 0; i < 1024 * 1024; ++i) big += "abc\n";
  put(folder / "big.txt", big);
  EXPECT_EQ(line("big.txt", 7), "[abc] 1048576 " + quor_snapshot::sha256_hex(big));
  put(folder / "big.txt", big + "x");
  EXPECT_EQ(line("big.txt", 1), "other: 읽을 수 없는 파일입니다");
  EXPECT_EQ(line("none.txt", 1), "not_found: 없는 경로입니다: none.txt");
}

TEST_F(ReadTest, List) {
  auto list = [&](std::string_view p, std::uint64_t max) {
    auto r = root.list(p, max);
    const auto* l = std::get_if<Reply::Lines>(&r.kind);
    if (!l) return testing::err_text(r);
    std::string out = l->truncated ? "+" : "";
    for (const auto& s : l->lines) out += s + ",";
    return out;
  };
  EXPECT_EQ(list("", 100),
            "build/,docs/,img/,node_modules/,notes/,src/,.env,README.md,bin.dat,dir-out,korean.txt,link-in,link-out,");
  EXPECT_EQ(list(root.shown, 3), "+build/,docs/,img/,");
  EXPECT_EQ(list("src", 0), "+");
  EXPECT_EQ(list("./src/", 2), "lib.rs,main.rs,");
  fs::create_directories(folder / "only/.git");
  fs::create_directories(folder / "only/.GIT");
  EXPECT_EQ(list("only", 0), "");
  EXPECT_EQ(list("src/lib.rs", 10), "not_found: 폴더가 아닙니다: src/lib.rs");
}

}  // namespace
}  // namespace quor_runner::files
