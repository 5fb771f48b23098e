// Bytes as a server's answer to one request: the reader must end every input with a
// response within the limit or a message, never read past what it was given, and
// never grow the body past the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "quor_web/http.hpp"

namespace {

using namespace quor_web::http;

class Bytes final : public Stream {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::expected<std::size_t, IoError> read(char* buf, std::size_t n) override {
    // Small, uneven pieces, so that lines and chunks straddle reads.
    std::size_t take = std::min({n, data_.size(), std::size_t{1} + data_.size() % 977});
    if (take > 0) std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }
  std::expected<void, IoError> write(const char*, std::size_t) override { return {}; }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  std::string_view data_;
};

struct Given : Connector {
  std::string_view data;
  quor_remote::Result<Connected> connect(std::string_view, std::string_view, std::uint16_t,
                                         Clock::time_point) const override {
    return Connected{std::make_unique<Bytes>(data), false};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Given given;
  given.data = std::string_view(reinterpret_cast<const char*>(data), size);
  for (const char* method : {"GET", "HEAD"}) {
    Request req{.method = method,
                .url = "http://fuzz.example/x",
                .deadline = Clock::now() + std::chrono::seconds(60),
                .limit = 4096,
                .timeout_s = 60};
    auto got = send(given, req);
    if (got && (got->body.size() > req.limit || (got->status >= 100 && got->status <= 199))) std::abort();
  }
  return 0;
}
