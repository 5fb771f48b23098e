#include "quor_web/coding.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "quor_remote/unicode.hpp"
#include "quor_web/http.hpp"

namespace quor_web::coding {

namespace {

using quor_remote::fail;
using quor_remote::Result;

// Output grows by at most this much per step, so the limit is passed by one byte at most.
constexpr std::size_t kStep = 64 * 1024;

std::string broken(std::string_view coding) { return "압축한 본문(" + std::string(coding) + ")이 깨졌다"; }

// Room for the next step of output: never more than one byte past the limit, which is
// how passing it shows.
std::size_t grow(std::string& out, std::uint64_t limit) {
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, limit + 1 - out.size()));
  out.resize(out.size() + room);
  return room;
}

struct InflateEnd {
  void operator()(z_stream* zs) const { inflateEnd(zs); }
};

// One pass of zlib's inflate with the given window bits.
Result<std::string> inflate_body(std::string_view body, std::string_view coding, int bits, std::uint64_t limit) {
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  const bool gzip = coding == "gzip";
  z_stream zs{};
  if (inflateInit2(&zs, bits) != Z_OK) return fail(broken(coding));
  const std::unique_ptr<z_stream, InflateEnd> guard(&zs);
  std::size_t fed = 0;
  std::string out;
  while (true) {
    if (zs.avail_in == 0 && fed < body.size()) {
      const std::size_t piece = std::min<std::size_t>(body.size() - fed, UINT_MAX);
      zs.next_in = const_cast<unsigned char*>(in + fed);
      zs.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    const std::size_t at = out.size();
    const std::size_t room = grow(out, limit);
    zs.next_out = reinterpret_cast<unsigned char*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(at + room - zs.avail_out);
    if (out.size() > limit) return fail(http::too_large(limit));
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; anything else after the end is not the page.
      const std::size_t rest = zs.avail_in + (body.size() - fed);
      const unsigned char* next = zs.avail_in > 0 ? zs.next_in : in + fed;
      if (gzip && rest >= 2 && next[0] == 0x1f && next[1] == 0x8b) {
        if (inflateReset(&zs) != Z_OK) return fail(broken(coding));
        continue;
      }
      return out;
    }
    // No progress is possible: the input ended before the stream did.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == body.size()) return fail(broken(coding));
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(broken(coding));
  }
}

Result<std::string> inflate_any(std::string_view body, std::string_view coding, std::uint64_t limit) {
  // gzip: its own header, or the zlib one of a server that names it loosely.
  if (coding == "gzip") return inflate_body(body, coding, MAX_WBITS + 32, limit);
  // deflate: the zlib wrapper the standard names, told by its two check bytes, or raw
  // deflate, which many servers send (its first block never starts that way).
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  const bool wrapped =
      body.size() >= 2 && (in[0] & 0x0f) == Z_DEFLATED && (in[0] >> 4) <= 7 && ((in[0] << 8) | in[1]) % 31 == 0;
  return inflate_body(body, coding, wrapped ? MAX_WBITS : -MAX_WBITS, limit);
}

struct BrotliEnd {
  void operator()(BrotliDecoderState* st) const { BrotliDecoderDestroyInstance(st); }
};

Result<std::string> unbrotli(std::string_view body, std::uint64_t limit) {
  const std::unique_ptr<BrotliDecoderState, BrotliEnd> st(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!st) return fail(broken("br"));
  std::size_t avail_in = body.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  std::string out;
  while (true) {
    const std::size_t at = out.size();
    const std::size_t room = grow(out, limit);
    std::size_t avail_out = room;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(at + room - avail_out);
    if (out.size() > limit) return fail(http::too_large(limit));
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // More input wanted when there is none, or an error.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return fail(broken("br"));
  }
}

}  // namespace

Result<std::string> decode(std::string_view body, std::string_view coding, std::uint64_t limit) {
  std::string name = quor_remote::unicode::ascii_lower(quor_remote::unicode::trim(coding));
  if (name == "x-gzip") name = "gzip";
  if (name.empty() || name == "identity" || body.empty()) {
    if (body.size() > limit) return fail(http::too_large(limit));
    return std::string(body);
  }
  if (name == "gzip" || name == "deflate") return inflate_any(body, name, limit);
  if (name == "br") return unbrotli(body, limit);
  return fail("본문의 압축 방식(" + std::string(quor_remote::unicode::trim(coding)) + ")을 풀 수 없다");
}

}  // namespace quor_web::coding
