#include "x11/png.hpp"

#include <png.h>
#include <zlib.h>

namespace kelto::lin_quorl::x11 {

namespace {

void append(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

void flush(png_structp) {}

// libpng reports errors by longjmp; nothing here owns anything that needs unwinding but the
// two libpng structures, which the caller destroys.
bool write_all(png_structp png, png_infop info, const RgbImage& image, std::string* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, append, flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screens are flat colour and text. Text repeats its glyphs, which only deflate's matching
  // finds (run-length coding does not), and level 4 is the first to look past the first match:
  // on a terminal full of text it writes 0.6 times the bytes of level 1, in less time than
  // libpng's choice of filter per row takes. The "up" filter costs little and keeps gradients
  // and pictures small.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 4);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  for (int y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.rgb.data() + stride * static_cast<std::size_t>(y)));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<std::string> encode_png(const RgbImage& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::unexpected(fail("cannot start the PNG encoder"));
  png_infop info = png_create_info_struct(png);
  std::string out;
  out.reserve(static_cast<std::size_t>(image.width) * image.height / 4 + 1024);
  const bool ok = info != nullptr && write_all(png, info, image, &out);
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!ok) return std::unexpected(fail("the PNG encoder failed"));
  return out;
}

}  // namespace kelto::lin_quorl::x11
