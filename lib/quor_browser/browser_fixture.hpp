// One headless Chromium profile for a whole test suite, serving `site` on loopback;
// the browser is closed once, after the suite's last test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quor_browser/run.hpp"
#include "quor_browser/test_pages.hpp"
#include "quor_browser/test_server.hpp"

namespace quor_test {

template <Page (*site)(const std::string&)>
class BrowserSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    site_ = new PageServer(site);
    config_ = quor_browser::Config{.profile_dir = dir_->path() / "profile",
                                   .executable = std::filesystem::absolute("testdata/chromium-test.sh"),
                                   .text_budget = 12000,
                                   .time_budget = 20};
  }
  static void TearDownTestSuite() {
    quor_browser::run(config_, quor_browser::Action{quor_browser::Action::Close{}});
    delete site_;
    delete dir_;
  }

  static quor_browser::Outcome act(quor_browser::Action::Kind kind) {
    return quor_browser::run(config_, quor_browser::Action{std::move(kind)});
  }

  static inline TempDir* dir_ = nullptr;
  static inline PageServer* site_ = nullptr;
  static inline quor_browser::Config config_{};
};

}  // namespace quor_test
