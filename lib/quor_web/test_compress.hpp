#pragma once
// For tests of the web modules: bodies compressed the way servers send them.
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quor_test {

// Deflate with the given window bits: 31 for gzip, 15 for the zlib wrapper, -15 raw.
// `repeat` feeds the data that many times, so a small text can stand for a huge body.
inline std::string deflated(std::string_view data, int bits, std::size_t repeat = 1) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out;
  char buf[1 << 16];
  for (std::size_t k = 0; k < repeat; ++k) {
    const bool last = k + 1 == repeat;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || zs.avail_in > 0);
  }
  deflateEnd(&zs);
  return out;
}

inline std::string gzipped(std::string_view data, std::size_t repeat = 1) { return deflated(data, 31, repeat); }

inline std::string brotlied(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(std::max<std::size_t>(size, 64), '\0');
  size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    std::abort();
  out.resize(size);
  return out;
}

}  // namespace quor_test
