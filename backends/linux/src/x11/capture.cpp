/*
 * Reads a rectangle of the root window and converts it to packed RGB. capture() clips the area,
 * tries capture_shm(), and falls back to XGetImage when that yields nothing; both paths end in
 * convert(). Each path has its own ErrorTrap, and the one in capture_shm() ends before the other
 * begins, since traps cannot nest.
 */
#include "x11/capture.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>

namespace kelto::lin_quorl::x11 {

namespace {

// XDestroyImage also frees the pixel buffer in `data`, so that pointer must be null wherever the
// buffer is not Xlib's.
struct ImageFree {
  void operator()(XImage* img) const { XDestroyImage(img); }
};
using ImagePtr = std::unique_ptr<XImage, ImageFree>;

// One channel's shift and width from its mask.
struct Channel {
  // For the 16-bit red mask 0xf800, shift is 11 and bits is 5. A zero mask leaves both 0, and
  // get() then returns 0.
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    bits = std::popcount(mask);
  }
  std::uint8_t get(unsigned long pixel, unsigned long mask) const {
    const unsigned long v = (pixel & mask) >> shift;
    // Wide channels drop their low bits: 10-bit 1023 >> 2 gives 255. Narrow ones are scaled so
    // that their maximum becomes 255: 5-bit 31 gives 255, and 16 gives 16 * 255 / 31 = 131.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(bits == 0 ? 0 : v * 255 / ((1ul << bits) - 1));
  }
};

RgbImage convert(XImage* img) {
  RgbImage out;
  out.width = img->width;
  out.height = img->height;
  out.rgb.resize(static_cast<std::size_t>(img->width) * img->height * 3);
  std::uint8_t* dst = out.rgb.data();
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                    img->green_mask == 0xff00 && img->blue_mask == 0xff;
  if (fast) {
    // The common case on every current server: B, G, R, X bytes.
    for (int y = 0; y < img->height; ++y) {
      // Rows may be padded, so each start comes from bytes_per_line and not from the width.
      const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(y) * img->bytes_per_line;
      for (int x = 0; x < img->width; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    }
    return out;
  }
  const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x, dst += 3) {
      const unsigned long p = XGetPixel(img, x, y);
      dst[0] = r.get(p, img->red_mask);
      dst[1] = g.get(p, img->green_mask);
      dst[2] = b.get(p, img->blue_mask);
    }
  }
  return out;
}

// Through a shared-memory segment; nothing when the server cannot attach it (a remote display).
std::optional<RgbImage> capture_shm(const Connection& c, Rect r) {
  Display* d = c.get();
  if (!XShmQueryExtension(d)) return std::nullopt;
  const int screen = DefaultScreen(d);
  // The image keeps a pointer to this structure, so it is declared first and outlives `img`.
  XShmSegmentInfo info{};
  ImagePtr img(XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &info,
                               r.width, r.height));
  if (!img) return std::nullopt;
  info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  if (info.shmid < 0) return std::nullopt;
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  if (info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(info.shmid, IPC_RMID, nullptr);
    // shmat's failure value of -1 is not null, and XDestroyImage would try to free it.
    img->data = nullptr;
    return std::nullopt;
  }
  info.readOnly = False;
  std::optional<RgbImage> out;
  {
    ErrorTrap trap(d);
    // XShmAttach only queues a request. failed() waits for the server, so a refusal is known here,
    // before the segment is marked for removal.
    const bool attached = XShmAttach(d, &info) && !trap.failed();
    // Marked for removal at once: the segment goes when both sides detach, even after a crash.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (attached) {
      // The pixels live in the segment, so they are converted before it is detached.
      if (XShmGetImage(d, c.root(), img.get(), r.x, r.y, AllPlanes) && !trap.failed()) out = convert(img.get());
      XShmDetach(d, &info);
    }
  }
  shmdt(info.shmaddr);
  img->data = nullptr;  // not XDestroyImage's to free
  return out;
}

}  // namespace

Result<RgbImage> capture(const Connection& c, Rect area, bool use_shm) {
  // An area with x -10 and width 100 becomes x 0 and width 90, so the image can be smaller than
  // asked for.
  const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
  const int x1 = std::min(area.x + area.width, c.width()), y1 = std::min(area.y + area.height, c.height());
  if (x1 <= x0 || y1 <= y0) return std::unexpected(fail("the area to capture is not on the screen"));
  const Rect r{x0, y0, x1 - x0, y1 - y0};
  if (use_shm) {
    if (auto img = capture_shm(c, r)) return std::move(*img);
  }
  ErrorTrap trap(c.get());
  ImagePtr img(XGetImage(c.get(), c.root(), r.x, r.y, static_cast<unsigned>(r.width),
                         static_cast<unsigned>(r.height), AllPlanes, ZPixmap));
  if (!img || trap.failed()) return std::unexpected(fail("the X server refused to read the screen: " + trap.text()));
  return convert(img.get());
}

}  // namespace kelto::lin_quorl::x11
