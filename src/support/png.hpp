#pragma once
// A PNG encoder that needs no library: 8-bit RGB, the "up" filter on every row, and a deflate
// stream of its own (fixed Huffman codes over greedy LZ77 matches), so that a build without
// libpng and zlib (the Windows one) still writes compact screenshots.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelto::support {

// `rgb` holds height rows of width pixels, three bytes each (red, green, blue), top row first.
// The error names what is wrong with the picture (an empty one, or bytes that do not fit it).
std::expected<std::string, std::string> encode_png_rgb(std::uint32_t width, std::uint32_t height,
                                                        std::string_view rgb);

// The CRC-32 of PNG chunks and zip files.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace kelto::support
