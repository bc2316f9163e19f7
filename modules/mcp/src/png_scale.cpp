#include "png_scale.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kelto::mcp {

namespace {

// Big-endian 32-bit number at `at`.
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Frees what libpng's simplified reader holds, whatever path leaves.
struct ImageGuard {
  png_image* image;
  ~ImageGuard() { png_image_free(image); }
};

}  // namespace

std::expected<Png, std::string> png_size(std::string bytes) {
  // The signature, then the IHDR chunk: length 13, type, width, height.
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 24 || std::string_view(bytes).substr(0, 8) != kSignature ||
      std::string_view(bytes).substr(12, 4) != "IHDR") {
    return std::unexpected(std::string("the screenshot is not a PNG"));
  }
  Png png;
  png.width = be32(bytes, 16);
  png.height = be32(bytes, 20);
  if (png.width == 0 || png.height == 0) return std::unexpected(std::string("the screenshot PNG has no pixels"));
  png.bytes = std::move(bytes);
  return png;
}

namespace {

// The pixels of `png` as RGB rows.
std::expected<std::vector<unsigned char>, std::string> decode_rgb(const Png& png) {
  if (std::uint64_t{png.width} * png.height > kMaxScaledPixels) {
    return std::unexpected("the screenshot is " + std::to_string(png.width) + "x" + std::to_string(png.height) +
                           ", more pixels than can be scaled here");
  }
  png_image in;
  std::memset(&in, 0, sizeof in);
  in.version = PNG_IMAGE_VERSION;
  ImageGuard in_guard{&in};
  if (!png_image_begin_read_from_memory(&in, png.bytes.data(), png.bytes.size())) {
    return std::unexpected(std::string("cannot read the screenshot PNG: ") + in.message);
  }
  in.format = PNG_FORMAT_RGB;
  if (in.width != png.width || in.height != png.height) {
    return std::unexpected(std::string("the screenshot PNG's header disagrees with itself"));
  }
  std::vector<unsigned char> src(PNG_IMAGE_SIZE(in));
  if (!png_image_finish_read(&in, nullptr, src.data(), 0, nullptr)) {
    return std::unexpected(std::string("cannot read the screenshot PNG: ") + in.message);
  }
  return src;
}

// RGB rows as a PNG.
std::expected<Png, std::string> encode_rgb(std::size_t width, std::size_t height, const std::vector<unsigned char>& rgb) {
  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(width);
  out.height = static_cast<png_uint_32>(height);
  out.format = PNG_FORMAT_RGB;
  ImageGuard out_guard{&out};
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(out, size, 0, rgb.data(), 0, nullptr)) {
    return std::unexpected(std::string("cannot encode the screenshot: ") + out.message);
  }
  Png png;
  png.bytes.resize(size);
  if (!png_image_write_to_memory(&out, png.bytes.data(), &size, 0, rgb.data(), 0, nullptr)) {
    return std::unexpected(std::string("cannot encode the screenshot: ") + out.message);
  }
  png.bytes.resize(size);
  png.width = static_cast<std::uint32_t>(width);
  png.height = static_cast<std::uint32_t>(height);
  return png;
}

}  // namespace

std::uint32_t fit_width(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return width;
  const auto height_at = [&](std::uint64_t w) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(static_cast<double>(height) *
                                                                              static_cast<double>(w) / width)));
  };
  const auto fits = [&](std::uint64_t w) {
    const std::uint64_t h = height_at(w);
    return w <= kFitLongSide && h <= kFitLongSide && w * h <= kFitPixels;
  };
  if (fits(width)) return width;
  // The widest that fits: the largest factor's width, or a little less where rounding passes.
  const double by_side = static_cast<double>(kFitLongSide) / std::max(width, height);
  const double by_area = std::sqrt(static_cast<double>(kFitPixels) / (static_cast<double>(width) * height));
  auto w = static_cast<std::uint64_t>(std::floor(width * std::min(by_side, by_area)));
  while (w > 1 && !fits(w)) --w;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(w, 1));
}

std::expected<Png, std::string> scale_to_width(Png png, std::uint32_t max_width) {
  if (max_width == 0) return std::unexpected(std::string("max_width must be at least 1"));
  if (png.width <= max_width) return png;
  auto decoded = decode_rgb(png);
  if (!decoded) return std::unexpected(decoded.error());
  const std::vector<unsigned char>& src = *decoded;
  const std::size_t w = png.width, h = png.height;
  const std::size_t nw = max_width;
  const std::size_t nh = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::llround(static_cast<double>(h) * static_cast<double>(nw) / static_cast<double>(w))));
  // Each new pixel averages the block of old pixels between its edges, at least one wide.
  const auto span = [](std::size_t i, std::size_t old_size, std::size_t new_size) {
    const std::size_t begin = i * old_size / new_size;
    const std::size_t end = std::max(begin + 1, (i + 1) * old_size / new_size);
    return std::pair{begin, std::min(end, old_size)};
  };
  std::vector<unsigned char> dst(nw * nh * 3);
  std::vector<std::uint64_t> sum(nw * 3);
  for (std::size_t y = 0; y < nh; ++y) {
    const auto [y0, y1] = span(y, h, nh);
    std::fill(sum.begin(), sum.end(), 0);
    for (std::size_t sy = y0; sy < y1; ++sy) {
      const unsigned char* row = src.data() + sy * w * 3;
      for (std::size_t x = 0; x < nw; ++x) {
        const auto [x0, x1] = span(x, w, nw);
        for (std::size_t sx = x0; sx < x1; ++sx) {
          for (int c = 0; c < 3; ++c) sum[x * 3 + c] += row[sx * 3 + c];
        }
      }
    }
    for (std::size_t x = 0; x < nw; ++x) {
      const auto [x0, x1] = span(x, w, nw);
      const std::uint64_t n = (x1 - x0) * (y1 - y0);
      for (int c = 0; c < 3; ++c) dst[(y * nw + x) * 3 + c] = static_cast<unsigned char>((sum[x * 3 + c] + n / 2) / n);
    }
  }
  return encode_rgb(nw, nh, dst);
}

std::expected<Png, std::string> crop(const Png& png, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                     std::uint32_t height) {
  if (x >= png.width || y >= png.height || width == 0 || height == 0) {
    return std::unexpected("the region at " + std::to_string(x) + "," + std::to_string(y) + " is outside the " +
                           std::to_string(png.width) + "x" + std::to_string(png.height) + " screen");
  }
  const std::size_t w = std::min<std::uint64_t>(width, png.width - x);
  const std::size_t h = std::min<std::uint64_t>(height, png.height - y);
  auto decoded = decode_rgb(png);
  if (!decoded) return std::unexpected(decoded.error());
  std::vector<unsigned char> dst(w * h * 3);
  for (std::size_t row = 0; row < h; ++row) {
    const unsigned char* from = decoded->data() + ((y + row) * std::size_t{png.width} + x) * 3;
    std::copy(from, from + w * 3, dst.data() + row * w * 3);
  }
  return encode_rgb(w, h, dst);
}

}  // namespace kelto::mcp
