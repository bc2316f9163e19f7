// The size of lin-quorl's screenshots of a real terminal full of text, against what scrot
// writes for the same pixels.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backends/linux/x_session.hpp"
#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

struct Rgb {
  int width = 0, height = 0;
  std::vector<unsigned char> bytes;
};

Rgb decode(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Rgb out;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return out;
  img.format = PNG_FORMAT_RGB;
  out.bytes.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.bytes.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  return out;
}

void append(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

// The pixels as scrot writes them (through imlib2): libpng choosing a filter per row, deflate
// level 2. Its files for this picture differ from these only by scrot's text chunks.
std::string encode_as_scrot(const Rgb& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_compression_level(png, 2);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    png_write_row(png, image.bytes.data() + static_cast<std::size_t>(y) * image.width * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(LinQuorlScreenshot, TerminalFullOfTextIsNoBiggerThanScrotWrites) {
  XSession x(1280, 800);
  TempDir dir;
  // A terminal over most of the screen, full of a directory listing, as a user would see one.
  x.launch({"xterm", "-geometry", "200x56+0+0", "-e", "sh", "-c",
            "ls -l /usr/bin /usr/lib /usr/share | head -n 400; exec sleep 600"},
           dir.path());
  ASSERT_EQ(x.lin_quorl({"wait", "--class", "XTerm", "--timeout", "30"}).status, 0);
  // The terminal has drawn its text once two screenshots in a row agree.
  std::string png, previous;
  for (int i = 0; i < 100; ++i) {
    const RunResult r = x.lin_quorl({"screenshot"});
    ASSERT_EQ(r.status, 0) << r.err;
    png = r.out;
    if (png == previous && png.size() > 20000) break;
    previous = png;
    std::this_thread::sleep_for(200ms);
  }
  const Rgb pixels = decode(png);
  ASSERT_EQ(pixels.width, 1280);
  ASSERT_EQ(pixels.height, 800);
  const std::string scrot = encode_as_scrot(pixels);
  ASSERT_FALSE(scrot.empty());
  EXPECT_LE(png.size(), scrot.size()) << "lin-quorl " << png.size() << " bytes, scrot's encoding " << scrot.size();
}

}  // namespace
}  // namespace kelto::testing
