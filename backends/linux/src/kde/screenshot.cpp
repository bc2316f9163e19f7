#include "kde/screenshot.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kde/authorisation.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::lin_quorl::kde {

namespace {

// QImage's formats of 32 bits a pixel: the first three keep blue first in memory on a
// little-endian machine, the others red first.
constexpr std::uint32_t kRgb32 = 4, kArgb32 = 5, kArgb32Premultiplied = 6;
constexpr std::uint32_t kRgbx8888 = 16, kRgba8888 = 17, kRgba8888Premultiplied = 18;

std::string take(GError* e) {
  std::string text = e ? support::message_text(e->message) : "unknown error";
  if (e) g_error_free(e);
  return text;
}

// Reads `fd` to its end, `limit` bytes at most, until `deadline`.
struct Reading {
  std::string data;
  std::string error;
};
void read_all(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline, Reading& out) {
  char buf[1 << 16];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.error = "KWin did not finish writing the screenshot in time";
      return;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      out.error = "cannot read the screenshot: " + support::os_error_text(errno);
      return;
    }
    if (got == 0) return;
    if (out.data.size() + static_cast<std::size_t>(got) > limit) {
      out.error = "KWin wrote more than the screenshot can hold";
      return;
    }
    out.data.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

Result<x11::RgbImage> decode(const RawShot& s) {
  if (s.type != "raw") return std::unexpected(fail("KWin sent a screenshot of type " + support::message_quoted(s.type, '"')));
  if (s.width == 0 || s.height == 0 || s.width > 32768 || s.height > 32768) {
    return std::unexpected(fail("KWin sent a screenshot of " + std::to_string(s.width) + "x" + std::to_string(s.height)));
  }
  bool blue_first = false;
  switch (s.format) {
    case kRgb32: case kArgb32: case kArgb32Premultiplied: blue_first = true; break;
    case kRgbx8888: case kRgba8888: case kRgba8888Premultiplied: break;
    default: return std::unexpected(fail("KWin sent pixels in a format lin-quorl does not read (QImage format " +
                                         std::to_string(s.format) + ")"));
  }
  const std::uint64_t row = std::uint64_t{s.width} * 4;
  if (s.stride < row || std::uint64_t{s.stride} * (s.height - 1) + row > s.data.size()) {
    return std::unexpected(fail("KWin's screenshot is shorter than its size says (" + std::to_string(s.data.size()) +
                                " bytes for " + std::to_string(s.width) + "x" + std::to_string(s.height) + ")"));
  }
  x11::RgbImage img{static_cast<int>(s.width), static_cast<int>(s.height), {}};
  img.rgb.resize(std::size_t{s.width} * s.height * 3);
  auto* out = img.rgb.data();
  for (std::uint32_t y = 0; y < s.height; ++y) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data.data()) + std::size_t{s.stride} * y;
    for (std::uint32_t x = 0; x < s.width; ++x, p += 4) {
      *out++ = blue_first ? p[2] : p[0];
      *out++ = p[1];
      *out++ = blue_first ? p[0] : p[2];
    }
  }
  return img;
}

Result<x11::RgbImage> capture_area(desktop::Rect area, std::chrono::milliseconds timeout) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return std::unexpected(unavailable("no session bus, which KWin's screenshots need: " + take(err)));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    g_object_unref(bus);
    return std::unexpected(fail("cannot make a pipe: " + support::os_error_text(errno)));
  }
  support::UniqueFd read_end(ends[0]);
  GUnixFDList* fds = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(fds, ends[1], &err);
  ::close(ends[1]);
  if (index < 0) {
    g_object_unref(fds);
    g_object_unref(bus);
    return std::unexpected(fail("cannot pass the pipe: " + take(err)));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // KWin writes the pixels from a thread of its own, while or after it answers: they are read
  // beside the call, so that a full pipe never holds up either.
  Reading reading;
  const std::size_t limit = std::size_t{4} * 4 * static_cast<std::size_t>(std::max(area.width, 1)) *
                                static_cast<std::size_t>(std::max(area.height, 1)) +
                            (1 << 20);
  std::thread reader(read_all, read_end.get(), limit, deadline, std::ref(reading));

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(FALSE));
  GVariant* args = g_variant_new("(iiuua{sv}h)", area.x, area.y, static_cast<guint32>(area.width),
                                 static_cast<guint32>(area.height), &options, index);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", kScreenShot, "CaptureArea", args, G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()), fds, nullptr, nullptr, &err);
  // Our copy of the write end goes, so that the reader sees the end of what KWin writes.
  g_object_unref(fds);
  if (!reply) {
    std::string name;
    if (gchar* remote = err ? g_dbus_error_get_remote_error(err) : nullptr) {
      name = remote;
      g_free(remote);
    }
    const std::string text = take(err);
    g_object_unref(bus);
    reader.join();
    if (name.find("NoAuthorized") != std::string::npos || name.find("AccessDenied") != std::string::npos) {
      return std::unexpected(unavailable("KWin refused the screenshot (" + text + "): " + authorisation_hint()));
    }
    if (name.find("UnknownMethod") != std::string::npos || name.find("UnknownObject") != std::string::npos ||
        name.find("ServiceUnknown") != std::string::npos || name.find("UnknownInterface") != std::string::npos) {
      return std::unexpected(unavailable("KWin offers no " + std::string(kScreenShot) +
                                         " (it does only while it composites with OpenGL): " + text));
    }
    return std::unexpected(fail("KWin's screenshot failed: " + text));
  }
  g_object_unref(bus);
  reader.join();
  RawShot shot;
  GVariant* results = g_variant_get_child_value(reply, 0);
  GVariantIter it;
  g_variant_iter_init(&it, results);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    const std::string k = key;
    if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      shot.type = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
      const std::uint32_t v = g_variant_get_uint32(value);
      if (k == "width") shot.width = v;
      if (k == "height") shot.height = v;
      if (k == "stride") shot.stride = v;
      if (k == "format") shot.format = v;
    }
    g_variant_unref(value);
  }
  g_variant_unref(results);
  g_variant_unref(reply);
  if (!reading.error.empty()) return std::unexpected(fail(reading.error));
  shot.data = std::move(reading.data);
  return decode(shot);
}

}  // namespace kelto::lin_quorl::kde
