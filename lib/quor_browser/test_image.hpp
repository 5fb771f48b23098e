#pragma once
// For the browser tests: the pixels of a screenshot, to tell whether a page's colour
// reached it. Decoded with libjpeg.
#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_browser/outcome.hpp"

namespace quor_test {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

inline std::optional<Image> decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  Image image;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  while (info.output_scanline < info.output_height) {
    unsigned char* row = image.rgb.data() + static_cast<std::size_t>(info.output_scanline) * image.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

// Pixels of a strong red: the colour the tests give the pages that must not be seen.
inline std::size_t red_pixels(const Image& image) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3)
    if (image.rgb[i] > 180 && image.rgb[i + 1] < 90 && image.rgb[i + 2] < 90) ++n;
  return n;
}

// Pixels of a strong blue.
inline std::size_t blue_pixels(const Image& image) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3)
    if (image.rgb[i] < 90 && image.rgb[i + 1] < 90 && image.rgb[i + 2] > 180) ++n;
  return n;
}

inline std::string decode_b64(std::string_view text) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = abc.find(c);
    if (at == std::string::npos) return {};
    acc = (acc << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

inline std::optional<Image> screenshot_of(const quor_browser::Outcome& o) {
  if (!o.jpeg_b64) return std::nullopt;
  return decode_jpeg(decode_b64(*o.jpeg_b64));
}

}  // namespace quor_test
