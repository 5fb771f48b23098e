#include "quor_web/coding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_web/test_compress.hpp"

namespace {

using quor_test::brotlied;
using quor_test::deflated;
using quor_test::gzipped;
using quor_web::coding::decode;

std::string msg(const quor_remote::Result<std::string>& r) { return r ? "(ok) " + *r : r.error().message(); }

TEST(Coding, EachCodingUndone) {
  const std::string page = "<p>caf\xc3\xa9 " + std::string(300, 'x') + "</p>";
  const std::string gz = gzipped(page);
  struct Case {
    std::string name, coding, body;
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", gz},
      {"x-gzip, cased and spaced", " X-GZip ", gz},
      {"two gzip members", "gzip", gzipped(page.substr(0, 10)) + gzipped(page.substr(10))},
      {"gzip member and bytes that are none", "gzip", gz + std::string("\0\0\0", 3)},
      {"gzip naming the zlib wrapper", "gzip", deflated(page, 15)},
      {"deflate in its zlib wrapper", "deflate", deflated(page, 15)},
      {"deflate raw", "DEFLATE", deflated(page, -15)},
      {"br", "br", brotlied(page)},
      {"identity", "identity", page},
      {"no name", " ", page},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(decode(c.body, c.coding, 1 << 20)), "(ok) " + page) << c.name;
}

TEST(Coding, BrokenAndUnknown) {
  const std::string page(5000, 'a');
  const std::string gz = gzipped(page);
  std::string flipped = gz;
  flipped[12] = static_cast<char>(flipped[12] ^ 0x55);
  const std::string br = brotlied(page);
  struct Case {
    std::string name, coding, body, message;
  };
  const std::vector<Case> cases = {
      {"gzip cut short", "gzip", gz.substr(0, gz.size() - 6), "압축한 본문(gzip)이 깨졌다"},
      {"gzip damaged", "gzip", flipped, "압축한 본문(gzip)이 깨졌다"},
      {"plain text called gzip", "gzip", page, "압축한 본문(gzip)이 깨졌다"},
      {"deflate cut short", "deflate", deflated(page, -15).substr(0, 3), "압축한 본문(deflate)이 깨졌다"},
      {"zlib wrapper with a wrong check", "deflate", deflated(page, 15).substr(0, deflated(page, 15).size() - 1) + "x",
       "압축한 본문(deflate)이 깨졌다"},
      {"br cut short", "br", br.substr(0, br.size() / 2), "압축한 본문(br)이 깨졌다"},
      {"plain text called br", "br", page, "압축한 본문(br)이 깨졌다"},
      {"unknown", " zstd ", page, "본문의 압축 방식(zstd)을 풀 수 없다"},
      {"compress", "compress", page, "본문의 압축 방식(compress)을 풀 수 없다"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(decode(c.body, c.coding, 1 << 20)), c.message) << c.name;
  // Nothing to unpack is nothing, whatever the coding.
  EXPECT_EQ(msg(decode("", "zstd", 10)), "(ok) ");
  EXPECT_EQ(msg(decode("", "gzip", 10)), "(ok) ");
}

// The limit holds for what comes out, in every coding: exactly the limit passes, one
// byte more fails, and a body that unpacks to far more stops there.
TEST(Coding, UnpackedBytesHeldToTheLimit) {
  const std::string at(100'000, 'z');
  const std::string over = at + "z";
  const std::string mib(1 << 20, '\0');
  struct Case {
    std::string coding;
    std::string (*pack)(std::string_view);
  };
  const std::vector<Case> cases = {
      {"gzip", [](std::string_view d) { return gzipped(d); }},
      {"deflate", [](std::string_view d) { return deflated(d, 15); }},
      {"deflate", [](std::string_view d) { return deflated(d, -15); }},
      {"br", [](std::string_view d) { return brotlied(d); }},
  };
  const std::string too_large = "Response too large (exceeds 100000 byte limit)";
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.pack(at), c.coding, at.size()).value_or("(failed)"), at) << c.coding;
    EXPECT_EQ(msg(decode(c.pack(over), c.coding, at.size())), too_large) << c.coding;
  }
  EXPECT_EQ(msg(decode(at, "identity", 99'999)), "Response too large (exceeds 99999 byte limit)");
  // 64 MiB of zeros in one gzip member of about 64 KiB.
  const std::string bomb = gzipped(mib, 64);
  ASSERT_LT(bomb.size(), 128u << 10);
  EXPECT_EQ(msg(decode(bomb, "gzip", 100'000)), too_large);
  EXPECT_EQ(msg(decode(brotlied(std::string(16u << 20, '\0')), "br", 100'000)), too_large);
}

}  // namespace
