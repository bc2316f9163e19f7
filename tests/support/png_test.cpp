#include "support/png.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>

namespace kelto::support {
namespace {

struct Decoded {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  std::string rgb;
};

// Decodes with libpng, which checks every CRC, the zlib stream and its Adler-32.
std::optional<Decoded> decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Decoded d;
  d.width = image.width;
  d.height = image.height;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return std::nullopt;
  return d;
}

TEST(PngEncoder, DecodesToThePixelsItWasGiven) {
  std::mt19937 rng(7);
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::function<unsigned char(std::uint32_t, std::uint32_t, int)> px;
  };
  const Case cases[] = {
      {"one pixel", 1, 1, [](auto, auto, int c) { return static_cast<unsigned char>(40 * c + 1); }},
      {"flat, runs far past the longest match", 1000, 40, [](auto, auto, int) { return 0x5a; }},
      {"noise, no matches", 97, 53, [&](auto, auto, int) { return static_cast<unsigned char>(rng()); }},
      {"stripes repeating beyond the window", 4000, 12,
       [](std::uint32_t x, std::uint32_t y, int c) { return static_cast<unsigned char>((x / 3 + y * 7 + c) % 251); }},
      {"text-like glyphs on a flat page", 640, 80,
       [](std::uint32_t x, std::uint32_t y, int) { return static_cast<unsigned char>(((x % 9) * (y % 13)) % 5 ? 255 : 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string rgb(std::size_t{c.w} * c.h * 3, '\0');
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        for (int k = 0; k < 3; ++k) rgb[(std::size_t{y} * c.w + x) * 3 + k] = static_cast<char>(c.px(x, y, k));
      }
    }
    auto png = encode_png_rgb(c.w, c.h, rgb);
    ASSERT_TRUE(png) << png.error();
    auto d = decode(*png);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.w);
    EXPECT_EQ(d->height, c.h);
    EXPECT_TRUE(d->rgb == rgb);
  }
}

TEST(PngEncoder, FlatScreensAreSmall) {
  const std::string rgb(std::size_t{1280} * 800 * 3, '\x30');
  auto png = encode_png_rgb(1280, 800, rgb);
  ASSERT_TRUE(png);
  EXPECT_LT(png->size(), rgb.size() / 100);
}

TEST(PngEncoder, RefusesPicturesThatDoNotFit) {
  EXPECT_FALSE(encode_png_rgb(0, 5, ""));
  EXPECT_FALSE(encode_png_rgb(2, 2, std::string(11, '\0')));
  EXPECT_FALSE(encode_png_rgb(2, 2, std::string(13, '\0')));
  EXPECT_TRUE(encode_png_rgb(2, 2, std::string(12, '\0')));
}

}  // namespace
}  // namespace kelto::support
