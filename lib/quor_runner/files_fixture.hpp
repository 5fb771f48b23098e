#pragma once
// A folder for the file-tool tests, built fresh for each test: text, Korean, image,
// PDF, binary and secret files, links pointing inside and outside, .git,
// node_modules and build output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "quor_runner/files.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::files::testing {

namespace fs = std::filesystem;

using quor_sys::testing::put;

inline const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

// "code: message" of an error reply.
inline std::string err_text(const quor_remote::Reply& r) {
  if (const auto* e = std::get_if<quor_remote::Reply::Err>(&r.kind)) return std::string(e->code.name()) + ": " + e->message;
  return "(no error)";
}

// The folder's root, with the store's data kept under `data` instead of the user's own.
inline quor_remote::Result<Root> make_root(const fs::path& folder, const fs::path& data) {
  ::setenv("QUOR_DATA_DIR", data.c_str(), 1);
  auto made = Root::make(folder);
  ::unsetenv("QUOR_DATA_DIR");
  return made;
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::canonical(fs::temp_directory_path()) / ("files-" + std::to_string(rd()));
    folder = base / "proj";
    put(folder / "src/main.rs", "fn main() {\n    println!(\"hi\");\n}\n");
    put(folder / "src/lib.rs", "pub fn lib() {}\n");
    put(folder / "README.md", "# proj\r\nsecond line\r\n");
    put(folder / "notes/한글.txt", "한국어 메모\n");
    put(folder / "korean.txt", "\xC7\xD1\xB1\xDB \xB0\xA1\xB3\xAA\xB4\xD9\n");  // 한글 가나다 in EUC-KR
    put(folder / "img/logo.png", kPng + std::string(100, 'x'));
    put(folder / "docs/spec.pdf", "%PDF-1.4\n" + std::string(50, 'p'));
    put(folder / "bin.dat", std::string("abc\0def", 7));
    put(folder / ".env", "API_TOKEN=sk-live-abcdefghijklmnopqrstuvwx\n");
    put(folder / ".git/config", "[core]\n");
    put(folder / "node_modules/pkg/index.js", "module.exports = 1;\n");
    put(folder / "build/out.rs", "fn built() {}\n");
    put(base / "outside/secret.txt", "outside text\n");
    fs::create_symlink(base / "outside/secret.txt", folder / "link-out");
    fs::create_symlink(base / "outside", folder / "dir-out");
    fs::create_symlink(folder / "src/lib.rs", folder / "link-in");
    auto made = make_root(folder, base / "data");
    ASSERT_TRUE(made);
    root = *made;
  }
  void TearDown() override { fs::remove_all(base); }

  static const quor_remote::Reply::Lines& lines(const quor_remote::Reply& r) {
    static const quor_remote::Reply::Lines none;
    const auto* l = std::get_if<quor_remote::Reply::Lines>(&r.kind);
    EXPECT_TRUE(l) << err_text(r);
    return l ? *l : none;
  }
  std::string shown(std::string_view rel) const { return root.shown + "/" + std::string(rel); }

  fs::path base, folder;
  Root root;
};

}  // namespace quor_runner::files::testing
