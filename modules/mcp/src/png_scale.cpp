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

std::expected<Png, std::string> scale_to_width(Png png, std::uint32_t max_width) {
  if (max_width == 0) return std::unexpected(std::string("max_width must be at least 1"));
  if (png.width <= max_width) return png;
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
  const std::size_t w = in.width, h = in.height;
  std::vector<unsigned char> src(PNG_IMAGE_SIZE(in));
  if (!png_image_finish_read(&in, nullptr, src.data(), 0, nullptr)) {
    return std::unexpected(std::string("cannot read the screenshot PNG: ") + in.message);
  }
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
  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(nw);
  out.height = static_cast<png_uint_32>(nh);
  out.format = PNG_FORMAT_RGB;
  ImageGuard out_guard{&out};
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(out, size, 0, dst.data(), 0, nullptr)) {
    return std::unexpected(std::string("cannot encode the scaled screenshot: ") + out.message);
  }
  Png scaled;
  scaled.bytes.resize(size);
  if (!png_image_write_to_memory(&out, scaled.bytes.data(), &size, 0, dst.data(), 0, nullptr)) {
    return std::unexpected(std::string("cannot encode the scaled screenshot: ") + out.message);
  }
  scaled.bytes.resize(size);
  scaled.width = static_cast<std::uint32_t>(nw);
  scaled.height = static_cast<std::uint32_t>(nh);
  return scaled;
}

}  // namespace kelto::mcp
