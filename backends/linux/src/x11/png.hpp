#pragma once
// PNG encoding of captured pixels, tuned for screens: large, mostly flat colour and text.

#include <string>

#include "x11/capture.hpp"
#include "x11/failure.hpp"

namespace kelto::lin_quorl::x11 {

// The image as a PNG file's bytes (8-bit RGB, no interlacing, the "up" filter, deflate level 4).
Result<std::string> encode_png(const RgbImage& image);

}  // namespace kelto::lin_quorl::x11
