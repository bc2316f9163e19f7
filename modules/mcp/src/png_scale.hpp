#pragma once
// Scaling a screenshot down for a model, or cutting out a part of it: a PNG decoded, averaged
// down to a narrower width (the height in proportion) or cropped, and encoded again.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelto::mcp {

// A PNG and its size in pixels.
struct Png {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The most pixels a screenshot may have to be scaled here (a 16384 x 8192 screen).
inline constexpr std::uint64_t kMaxScaledPixels = std::uint64_t{16384} * 8192;

// The bounds a screenshot is scaled to fit for a model unless the client asks for every pixel:
// no more than this on its long side, nor more pixels than this.
inline constexpr std::uint32_t kFitLongSide = 1568;
inline constexpr std::uint64_t kFitPixels = 1'150'000;

// The width a width x height image takes to fit those bounds (its own when it fits); the height
// follows as scale_to_width makes it.
std::uint32_t fit_width(std::uint32_t width, std::uint32_t height);

// The width and height of a PNG, read from its header alone.
std::expected<Png, std::string> png_size(std::string bytes);

// `png` no wider than `max_width`: the same bytes when it already fits, else each new pixel the
// average of the pixels it covers, the height scaled by the same factor (at least 1).
std::expected<Png, std::string> scale_to_width(Png png, std::uint32_t max_width);

// The part of `png` in the rectangle at (x, y) of width x height, clipped to the image; an
// error when nothing of it is in the image.
std::expected<Png, std::string> crop(const Png& png, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                     std::uint32_t height);

}  // namespace kelto::mcp
