#pragma once
// Shared by the application's tests: a private configuration folder of its own, and
// address rules standing in for the server client's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_app::test {

inline quor_remote::Result<std::string> fake_norm(std::string_view text) {
  std::string t(quor_remote::unicode::trim(text));
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.find("://") == std::string::npos) t = "https://" + t;
  if (!t.starts_with("https://") && !t.starts_with("http://"))
    return quor_remote::fail("서버 주소는 http:// 나 https:// 로 시작해야 합니다: " + t);
  return t;
}

inline config::AddressRules fake_rules(std::optional<std::string> built_in = std::nullopt) {
  return {fake_norm,
          [](std::string_view s, bool allow) -> quor_remote::Result<void> {
            if (s.starts_with("https://") || s.starts_with("http://localhost") || allow) return {};
            return quor_remote::fail("plain http");
          },
          [built_in] { return built_in; }};
}

// QUOR_CONFIG_DIR points at a fresh private folder for each test.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("quor-app-test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    dir = root / "config";
    std::filesystem::create_directories(dir);
    ::chmod(root.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    ::setenv("QUOR_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QUOR_SHELL_ENV", "off", 1);  // no login shell in the tests
    config::set_address_rules(fake_rules());
  }
  void TearDown() override {
    config::set_address_rules({});
    std::filesystem::remove_all(root);
  }
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path root;
  std::filesystem::path dir;
};

}  // namespace quor_app::test
