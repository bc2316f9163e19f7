#pragma once
// Reading the screen: through shared memory (XShm) when the server offers it, else through a
// plain XGetImage, converted to 8-bit RGB.

#include <cstdint>
#include <vector>

#include "x11/display.hpp"
#include "x11/failure.hpp"

namespace kelto::lin_quorl::x11 {

// Pixels as rows of R, G, B bytes, top to bottom.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// A rectangle in root coordinates.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Captures `area`, clipped to the screen (Fail when nothing of it is on screen). `use_shm`
// false forces the XGetImage path.
Result<RgbImage> capture(const Connection& c, Rect area, bool use_shm = true);

}  // namespace kelto::lin_quorl::x11
