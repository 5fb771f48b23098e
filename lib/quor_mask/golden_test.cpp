// Realistic files (a log, a dotenv file, JSON, YAML, XML, PEM, source code) against
// their expected masked text (<file>.mask, with the kinds and count on its first line)
// and secret-file view (<file>.view). QUOR_MASK_UPDATE_GOLDEN=1 rewrites the expected
// files instead of comparing; review the diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quor_mask/mask.hpp"

namespace quor_mask {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string summary(const Masked& m) {
  std::string s = "count " + std::to_string(m.count) + ", kinds";
  for (const auto& k : m.kinds) s += " " + k;
  return s + "\n";
}

TEST(Golden, Files) {
  const bool update = std::getenv("QUOR_MASK_UPDATE_GOLDEN") != nullptr;
  int files = 0;
  for (const auto& e : fs::directory_iterator("testdata/golden")) {
    const auto ext = e.path().extension();
    if (ext == ".mask" || ext == ".view") continue;
    ++files;
    SCOPED_TRACE(e.path().string());
    const std::string in = slurp(e.path());
    const Masked m = mask(in);
    const std::string masked = summary(m) + m.text;
    const std::string view = secret_view(e.path().filename().string(), in);
    const fs::path mask_file = e.path().string() + ".mask", view_file = e.path().string() + ".view";
    if (update) {
      std::ofstream(mask_file, std::ios::binary) << masked;
      std::ofstream(view_file, std::ios::binary) << view;
      continue;
    }
    EXPECT_EQ(masked, slurp(mask_file));
    EXPECT_EQ(view, slurp(view_file));
  }
  EXPECT_EQ(files, 7);
}

}  // namespace
}  // namespace quor_mask
