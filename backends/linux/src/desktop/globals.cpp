#include "desktop/globals.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <memory>

#include "support/sys.hpp"

namespace kelto::lin_quorl::desktop {

namespace {

// A compositor announcing more globals than this is not one.
constexpr std::size_t kMaxGlobals = 1024;

struct Reading {
  std::vector<WaylandGlobal> globals;
  bool done = false;
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* r = static_cast<Reading*>(data);
  if (interface != nullptr && r->globals.size() < kMaxGlobals) r->globals.push_back({name, interface, version});
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void on_done(void* data, wl_callback*, std::uint32_t) { static_cast<Reading*>(data)->done = true; }
const wl_callback_listener kCallback = {on_done};

struct DisplayCloser {
  void operator()(wl_display* d) const {
    if (d != nullptr) wl_display_disconnect(d);
  }
};

}  // namespace

std::expected<WaylandGlobals, std::string> wayland_globals(const std::string& socket,
                                                          std::chrono::milliseconds timeout) {
  std::shared_ptr<wl_display> display(wl_display_connect(socket.c_str()), DisplayCloser{});
  if (!display) return std::unexpected("cannot connect: " + support::os_error_text(errno));
  wl_display* d = display.get();
  Reading reading;
  wl_registry* registry = wl_display_get_registry(d);
  wl_registry_add_listener(registry, &kRegistry, &reading);
  wl_callback* sync = wl_display_sync(d);
  wl_callback_add_listener(sync, &kCallback, &reading);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string why;
  while (!reading.done && why.empty()) {
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) break;
    }
    if (reading.done) {
      wl_display_cancel_read(d);
      break;
    }
    wl_display_flush(d);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    const int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) {
      wl_display_cancel_read(d);
      continue;
    }
    if (n <= 0) {
      wl_display_cancel_read(d);
      why = "the compositor did not list its globals within " + std::to_string(timeout.count()) + " ms";
    } else if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) {
      why = "the connection failed: " + support::os_error_text(wl_display_get_error(d));
    }
  }
  wl_callback_destroy(sync);
  wl_registry_destroy(registry);
  if (!why.empty()) return std::unexpected(why);
  return WaylandGlobals{std::move(display), std::move(reading.globals)};
}

}  // namespace kelto::lin_quorl::desktop
