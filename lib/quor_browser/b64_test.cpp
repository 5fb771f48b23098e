#include "quor_browser/b64.hpp"

#include <gtest/gtest.h>

namespace quor_browser::b64 {
namespace {

TEST(B64, Rfc4648Vectors) {
  // RFC 4648 section 10, and every padding length.
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foob"), "Zm9vYg==");
  EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  // High bits and both non-alphanumeric letters of the alphabet.
  EXPECT_EQ(encode(std::string("\xFB\xFF\xBF\x00", 4)), "+/+/AA==");
  std::string big(3000, '\xAB');
  EXPECT_EQ(encode(big).size(), 4000u);
  EXPECT_EQ(encode(big).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace quor_browser::b64
