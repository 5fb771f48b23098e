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

namespace quor_app::test {

// The server client's address rules with a built-in address of the test's choice.
inline config::AddressRules fake_rules(std::optional<std::string> built_in = std::nullopt) {
  auto rules = config::client_rules();
  rules.built_in_server = [built_in] { return built_in; };
  return rules;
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
    config::set_address_rules(config::client_rules());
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
