#pragma once
// A screenshot's PNG decoded to 8-bit RGB (libpng's simplified API), for tests that look at its
// pixels.

#include <gtest/gtest.h>
#include <png.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kelto::testing {

struct Png {
  int width = 0, height = 0;
  std::string rgb;
  // The pixel at x, y as {r, g, b}.
  std::vector<int> at(int x, int y) const {
    const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

// `bytes` decoded; a test failure, and an empty picture, when they are not a PNG.
inline Png decode_png(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG (" << bytes.size() << " bytes)";
    return out;
  }
  img.format = PNG_FORMAT_RGB;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr));
  return out;
}

}  // namespace kelto::testing
