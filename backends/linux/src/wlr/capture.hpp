#pragma once
// Screenshots through zwlr_screencopy_manager_v1 into shared memory.

#include <cstdint>
#include <optional>
#include <vector>

#include "wlr/connection.hpp"

namespace kelto::lin_quorl::wlr {

// A rectangle in layout coordinates.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The byte order of each 4-byte pixel.
enum class PixelOrder { Rgba, Bgra };

// Captured pixels, top row first, 4 bytes a pixel, alpha 255.
struct Image {
  int width = 0;
  int height = 0;
  PixelOrder order = PixelOrder::Rgba;
  std::vector<std::uint8_t> pixels;
};

// Whether a buffer the compositor offers can be read: not empty, at most 65536 pixels a side,
// and rows of at least four bytes a pixel (in 64 bits: the compositor's numbers never wrap).
bool usable_buffer(std::uint32_t width, std::uint32_t height, std::uint32_t stride);

// Copies the whole output, or `region` of it (clipped to nothing is an error), in physical
// pixels of the output.
Result<Image> capture(Connection& connection, std::optional<Rect> region = std::nullopt,
                      PixelOrder order = PixelOrder::Rgba);

}  // namespace kelto::lin_quorl::wlr
