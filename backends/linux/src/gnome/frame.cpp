#include "gnome/frame.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/param/buffers.h>
#include <spa/buffer/meta.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <optional>
#include <string>

namespace kelto::lin_quorl::gnome {

namespace {

// What one read shares with PipeWire's callbacks.
struct Reader {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_video_info_raw format{};
  bool have_format = false;
  std::optional<x11::RgbImage> image;
  std::string error;
};

void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* r = static_cast<Reader*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    r->error = std::string("the screen cast stream failed: ") + (error ? error : "unknown error");
    pw_main_loop_quit(r->loop);
  }
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* r = static_cast<Reader*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  if (spa_format_video_raw_parse(param, &r->format) < 0) return;
  r->have_format = true;
  // Buffers this process can read: shared memory, never GPU buffers; and the part of each that
  // holds the picture (a window's cast is drawn into a buffer of the monitor's size).
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
  pw_stream_update_params(r->stream, params, 2);
}

void on_process(void* data) {
  auto* r = static_cast<Reader*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(r->stream);
  if (!b) return;
  spa_buffer* buf = b->buffer;
  const spa_data& d = buf->datas[0];
  int x0 = 0, y0 = 0;
  int w = static_cast<int>(r->format.size.width), h = static_cast<int>(r->format.size.height);
  // Only the part the crop names, where it names one within the buffer.
  if (const auto* crop = static_cast<const spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
    const spa_region& c = crop->region;
    if (spa_meta_region_is_valid(crop) && c.position.x >= 0 && c.position.y >= 0 &&
        static_cast<std::int64_t>(c.position.x) + c.size.width <= w && static_cast<std::int64_t>(c.position.y) + c.size.height <= h) {
      x0 = c.position.x;
      y0 = c.position.y;
      w = static_cast<int>(c.size.width);
      h = static_cast<int>(c.size.height);
    }
  }
  const int full_w = static_cast<int>(r->format.size.width), full_h = static_cast<int>(r->format.size.height);
  const bool corrupted = d.chunk && (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
  if (!r->image && r->have_format && d.data && d.chunk && d.chunk->size > 0 && !corrupted && w > 0 && h > 0) {
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : full_w * 4;
    const auto* base = static_cast<const uint8_t*>(d.data) + d.chunk->offset + static_cast<std::size_t>(y0) * stride +
                       static_cast<std::size_t>(x0) * 4;
    if (d.chunk->offset <= d.maxsize && full_w * 4 <= stride &&
        static_cast<std::uint64_t>(stride) * (full_h - 1) + static_cast<std::uint64_t>(full_w) * 4 <= d.maxsize - d.chunk->offset) {
      // Where red, green and blue sit in each four bytes.
      int ri = 2, gi = 1, bi = 0;
      switch (r->format.format) {
        case SPA_VIDEO_FORMAT_RGBx: case SPA_VIDEO_FORMAT_RGBA: ri = 0; gi = 1; bi = 2; break;
        case SPA_VIDEO_FORMAT_xBGR: case SPA_VIDEO_FORMAT_ABGR: ri = 3; gi = 2; bi = 1; break;
        case SPA_VIDEO_FORMAT_xRGB: case SPA_VIDEO_FORMAT_ARGB: ri = 1; gi = 2; bi = 3; break;
        default: break;  // BGRx, BGRA
      }
      x11::RgbImage img{w, h, {}};
      img.rgb.resize(static_cast<std::size_t>(w) * h * 3);
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = base + static_cast<std::size_t>(y) * stride;
        uint8_t* out = img.rgb.data() + static_cast<std::size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x, row += 4, out += 3) {
          out[0] = row[ri];
          out[1] = row[gi];
          out[2] = row[bi];
        }
      }
      r->image = std::move(img);
      pw_main_loop_quit(r->loop);
    }
  }
  pw_stream_queue_buffer(r->stream, b);
}

void on_timeout(void* data, uint64_t) {
  auto* r = static_cast<Reader*>(data);
  r->error = r->have_format ? "no frame came from the screen cast stream in time"
                            : "the screen cast stream was never linked to this reader (is a PipeWire session manager "
                              "such as WirePlumber running?)";
  pw_main_loop_quit(r->loop);
}

const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

}  // namespace

Result<x11::RgbImage> read_frame(std::uint32_t node, std::chrono::milliseconds timeout) {
  pw_init(nullptr, nullptr);
  Reader r;
  r.loop = pw_main_loop_new(nullptr);
  if (!r.loop) return std::unexpected(Error{true, "cannot start a PipeWire loop"});
  pw_context* context = pw_context_new(pw_main_loop_get_loop(r.loop), nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!core) {
    if (context) pw_context_destroy(context);
    pw_main_loop_destroy(r.loop);
    return std::unexpected(Error{true, "cannot reach the session's PipeWire: screenshots need it"});
  }
  r.stream = pw_stream_new(core, "lin-quorl screenshot",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  spa_hook listener{};
  pw_stream_add_listener(r.stream, &listener, &kEvents, &r);
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  spa_rectangle min_size = SPA_RECTANGLE(1, 1), max_size = SPA_RECTANGLE(16384, 16384), def_size = SPA_RECTANGLE(1280, 800);
  spa_fraction min_rate = SPA_FRACTION(0, 1), max_rate = SPA_FRACTION(1000, 1), def_rate = SPA_FRACTION(30, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                             SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate)));
  spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(r.loop), on_timeout, &r);
  timespec when{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000000L};
  pw_loop_update_timer(pw_main_loop_get_loop(r.loop), timer, &when, nullptr, false);
  if (pw_stream_connect(r.stream, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                        1) < 0) {
    r.error = "cannot connect to the screen cast stream";
  } else {
    pw_main_loop_run(r.loop);
  }
  pw_stream_destroy(r.stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(r.loop);
  if (r.image) return std::move(*r.image);
  return std::unexpected(Error{false, r.error.empty() ? "no frame came from the screen cast stream" : r.error});
}

}  // namespace kelto::lin_quorl::gnome
