/*
 * Copies an output, or a region of it, into an Image through the compositor's wlr screencopy
 * protocol. The exchange has two waits: the compositor first describes the buffer it wants, then
 * fills the shared memory made to that description. The frame's listener records each answer in a
 * FrameState on capture's stack, which the dispatch_until predicates watch. Last, the rows are
 * copied out without padding, top row first and in the byte order the caller asked for.
 */
#include "wlr/capture.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace kelto::lin_quorl::wlr {
namespace {

// What the compositor says about one frame.
struct FrameState {
  // Tells that format to stride below are filled in; they come together from the one accepted
  // offer.
  bool have_shm = false;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool buffers_done = false;
  std::uint32_t flags = 0;
  bool ready = false;
  bool failed = false;
};

void on_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
               uint32_t stride) {
  auto* s = static_cast<FrameState*>(data);
  // The 32-bit formats whose bytes we know how to read; the first one offered wins.
  bool known = format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888 ||
               format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888;
  if (known && !s->have_shm) {
    s->have_shm = true;
    s->format = format;
    s->width = width;
    s->height = height;
    s->stride = stride;
  }
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) { static_cast<FrameState*>(data)->flags = flags; }
void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
  static_cast<FrameState*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->failed = true; }
void on_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->buffers_done = true; }
const zwlr_screencopy_frame_v1_listener kFrameListener = {on_buffer, on_flags,  on_ready,      on_failed,
                                                          on_damage, on_dmabuf, on_buffer_done};

// A shared memory file mapped here, unmapped and closed when dropped.
struct SharedMemory {
  // Both members start at values that mean "nothing to release", so the destructor is right at
  // whichever step capture gives up.
  int fd = -1;
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ~SharedMemory() {
    if (data != MAP_FAILED) munmap(data, size);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Checks the offer before memory is sized and read by it. The copy loop reads width * 4 bytes from
// each row, so a smaller stride would carry it past the row and, at the last one, past the
// mapping: 1920 pixels need a stride of at least 7680.
bool usable_buffer(std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  return width != 0 && height != 0 && width <= 65536 && height <= 65536 &&
         std::uint64_t{stride} >= std::uint64_t{width} * 4 && stride <= 4 * 65536;
}

// The region is given in the same coordinates as the output's own position and must lie wholly
// inside it; it is refused, not clipped. The image takes its size from the compositor's offer,
// which need not equal the region's.
Result<Image> capture(Connection& connection, std::optional<Rect> region, PixelOrder order) {
  if (!connection.screencopy_manager() || !connection.shm())
    return std::unexpected(unavailable("the compositor offers no screen copy (zwlr_screencopy_manager_v1)"));
  const auto& o = connection.output_info();
  if (region) {
    Rect r = *region;
    // In 64 bits: the numbers come from the compositor's answers and must not wrap.
    using W = long long;
    if (r.width <= 0 || r.height <= 0 || r.x < o.x || r.y < o.y || W{r.x} + r.width > W{o.x} + o.width ||
        W{r.y} + r.height > W{o.y} + o.height)
      return std::unexpected(usage("the region " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                                   std::to_string(r.x) + "+" + std::to_string(r.y) + " is not inside the output (" +
                                   std::to_string(o.width) + "x" + std::to_string(o.height) + ")"));
  }
  FrameState state;
  // The protocol counts the region from the output's corner: with the output at x 1920, a region
  // at x 2000 is requested at 80. The 0 leaves the cursor out of the picture.
  zwlr_screencopy_frame_v1* frame =
      region ? zwlr_screencopy_manager_v1_capture_output_region(connection.screencopy_manager(), 0,
                                                                connection.output(), region->x - o.x,
                                                                region->y - o.y, region->width, region->height)
             : zwlr_screencopy_manager_v1_capture_output(connection.screencopy_manager(), 0, connection.output());
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &state);
  // The listener holds the address of the local `state`, so the frame must be destroyed on each
  // return path before `state` goes. Being declared after `state`, the guard is destroyed first.
  struct FrameGuard {
    zwlr_screencopy_frame_v1* f;
    ~FrameGuard() { zwlr_screencopy_frame_v1_destroy(f); }
  } frame_guard{frame};

  // Version 3 ends the offers with buffer_done; before it, the shm offer comes alone.
  bool v3 = connection.screencopy_version() >= 3;
  // A failure also ends the wait, as no offer need follow it. From version 3 on, the wait goes
  // past the first usable offer to the end of the list, because the copy may be requested only
  // then.
  auto offered = connection.dispatch_until([&] { return state.failed || (v3 ? state.buffers_done : state.have_shm); });
  if (!offered) return std::unexpected(offered.error());
  if (state.failed) return std::unexpected(fail("the compositor refused to copy the output"));
  if (!state.have_shm) return std::unexpected(fail("the compositor offers no shared-memory format we read"));
  if (!usable_buffer(state.width, state.height, state.stride))
    return std::unexpected(fail("the compositor offered an unusable buffer"));

  SharedMemory shm;
  shm.size = static_cast<std::size_t>(state.stride) * state.height;
  shm.fd = memfd_create("kelto-capture", MFD_CLOEXEC);
  // A new memfd is empty; without ftruncate, touching the mapping would raise SIGBUS.
  if (shm.fd < 0 || ftruncate(shm.fd, static_cast<off_t>(shm.size)) < 0)
    return std::unexpected(fail(std::string("shared memory: ") + std::strerror(errno)));
  shm.data = mmap(nullptr, shm.size, PROT_READ | PROT_WRITE, MAP_SHARED, shm.fd, 0);
  if (shm.data == MAP_FAILED) return std::unexpected(fail(std::string("mmap: ") + std::strerror(errno)));
  wl_shm_pool* pool = wl_shm_create_pool(connection.shm(), shm.fd, static_cast<int32_t>(shm.size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(state.width),
                                                static_cast<int32_t>(state.height), static_cast<int32_t>(state.stride),
                                                state.format);
  // The buffer keeps the pool's memory alive on the compositor's side, so the pool object is no
  // longer needed once the buffer exists.
  wl_shm_pool_destroy(pool);
  zwlr_screencopy_frame_v1_copy(frame, buffer);
  auto copied = connection.dispatch_until([&] { return state.ready || state.failed; });
  // Destroyed before the result is looked at, so that the error returns below do not leak it.
  wl_buffer_destroy(buffer);
  if (!copied) return std::unexpected(copied.error());
  if (state.failed) return std::unexpected(fail("the compositor could not copy the output"));

  Image image;
  image.width = static_cast<int>(state.width);
  image.height = static_cast<int>(state.height);
  image.order = order;
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  // In memory (little-endian): XRGB8888 is B G R X, XBGR8888 is R G B X.
  bool source_bgr = state.format == WL_SHM_FORMAT_XRGB8888 || state.format == WL_SHM_FORMAT_ARGB8888;
  // Red and blue trade places only when source and target differ: XRGB8888 to Bgra gives true !=
  // true, so no swap, while XBGR8888 to Bgra gives false != true and swaps.
  bool swap = source_bgr != (order == PixelOrder::Bgra);
  bool flip = state.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
  const auto* src = static_cast<const std::uint8_t*>(shm.data);
  for (int y = 0; y < image.height; ++y) {
    // Source rows are stride bytes apart and may end in padding, while the image's rows are
    // packed. For an inverted frame of height 1080, output row 0 reads source row 1079.
    const std::uint8_t* row = src + static_cast<std::size_t>(flip ? image.height - 1 - y : y) * state.stride;
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    for (int x = 0; x < image.width; ++x, row += 4, out += 4) {
      out[0] = swap ? row[2] : row[0];
      out[1] = row[1];
      out[2] = swap ? row[0] : row[2];
      // The fourth source byte is undefined in the X formats, so the image is made opaque whatever
      // it holds.
      out[3] = 255;
    }
  }
  return image;
}

}  // namespace kelto::lin_quorl::wlr
