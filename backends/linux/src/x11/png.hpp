#pragma once
// PNG encoding of captured pixels, tuned for speed: screens are large and mostly flat.

#include <string>

#include "x11/capture.hpp"
#include "x11/failure.hpp"

namespace kelto::lin_quorl::x11 {

// The image as a PNG file's bytes (8-bit RGB, no interlacing, a fast compression level).
Result<std::string> encode_png(const RgbImage& image);

}  // namespace kelto::lin_quorl::x11
