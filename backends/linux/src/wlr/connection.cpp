#include "wlr/connection.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "wlr/peers.hpp"

namespace kelto::lin_quorl::wlr {
namespace {

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  static_cast<Connection*>(data)->announce(name, interface, version);
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                 int32_t) {
  static_cast<Connection*>(data)->output_geometry(x, y);
}
void on_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  static_cast<Connection*>(data)->output_mode(flags & WL_OUTPUT_MODE_CURRENT, width, height);
}
void on_done(void*, wl_output*) {}
void on_capabilities(void* data, wl_seat*, uint32_t caps) { static_cast<Connection*>(data)->seat_capabilities(caps); }
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {on_capabilities, on_seat_name};
void on_scale(void* data, wl_output*, int32_t factor) { static_cast<Connection*>(data)->output_scale(factor); }
void on_name(void* data, wl_output*, const char* name) { static_cast<Connection*>(data)->output_name(name); }
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

}  // namespace

std::uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void Connection::announce(std::uint32_t name, const char* interface, std::uint32_t version) {
  auto is = [&](const wl_interface& i) { return std::strcmp(interface, i.name) == 0; };
  auto bind = [&](const wl_interface& i, std::uint32_t want) {
    return wl_registry_bind(registry_, name, &i, std::min(version, want));
  };
  if (is(wl_seat_interface) && !seat_) {
    seat_ = static_cast<wl_seat*>(bind(wl_seat_interface, 1));
    wl_seat_add_listener(seat_, &kSeatListener, this);
  } else if (is(wl_output_interface) && !output_) {
    // Version 4 adds the output's name; 2 its scale.
    output_ = static_cast<wl_output*>(bind(wl_output_interface, 4));
    wl_output_add_listener(output_, &kOutputListener, this);
  } else if (is(wl_shm_interface) && !shm_) {
    shm_ = static_cast<wl_shm*>(bind(wl_shm_interface, 1));
  } else if (is(zwp_virtual_keyboard_manager_v1_interface) && !keyboard_manager_) {
    keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(bind(zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (is(zwlr_virtual_pointer_manager_v1_interface) && !pointer_manager_) {
    pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(bind(zwlr_virtual_pointer_manager_v1_interface, 2));
  } else if (is(zwlr_screencopy_manager_v1_interface) && !screencopy_manager_) {
    screencopy_version_ = std::min(version, 3u);
    screencopy_manager_ = static_cast<zwlr_screencopy_manager_v1*>(bind(zwlr_screencopy_manager_v1_interface, 3));
  } else if (is(zwlr_foreign_toplevel_manager_v1_interface) && toplevel_name_ == 0) {
    toplevel_name_ = name;
    toplevel_version_ = std::min(version, 3u);
  }
}

zwlr_foreign_toplevel_manager_v1* Connection::bind_toplevel_manager() {
  if (toplevel_name_ == 0) return nullptr;
  return static_cast<zwlr_foreign_toplevel_manager_v1*>(
      wl_registry_bind(registry_, toplevel_name_, &zwlr_foreign_toplevel_manager_v1_interface, toplevel_version_));
}

void Connection::seat_capabilities(std::uint32_t caps) {
  if (!capabilities_known_) initial_capabilities_ = caps;
  capabilities_known_ = true;
  capabilities_ = caps;
}

Result<void> Connection::settle_new_device(std::uint32_t capability) {
  if (initial_capabilities_ & capability) return {};
  // The seat had no such device: our new one makes the compositor announce it to every client
  // (we see the announcement too), and each client answers by asking for its own keyboard or
  // pointer object; input that comes before a client's request is lost for that client. So the
  // first input waits until every other client is at rest (it has read the announcement, handled
  // it, sent its answer and gone back to waiting, and the compositor has read the answer), then
  // for a round trip; and once more, for what the compositor answered them. Where that cannot
  // be seen, the round trips alone; a client that never rests holds this up kClientsReadTimeout
  // at most. A seat that already had the device (any desktop with a real keyboard and mouse)
  // never waits.
  if (auto r = dispatch_until([&] { return (capabilities_ & capability) != 0; }); !r) return r;
  const auto clients = OtherClients::find(wl_display_get_fd(display_));
  for (int pass = 0; pass < 2; ++pass) {
    const auto deadline = std::chrono::steady_clock::now() + kClientsReadTimeout;
    while (clients && std::chrono::steady_clock::now() < deadline) {
      const auto rest = clients->at_rest();
      if (!rest || *rest) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (auto r = sync(); !r) return r;
  }
  return {};
}

void Connection::output_geometry(int x, int y) {
  output_info_.x = x;
  output_info_.y = y;
}
void Connection::output_mode(bool current, int width, int height) {
  if (!current) return;
  output_info_.mode_width = width;
  output_info_.mode_height = height;
}
void Connection::output_scale(int scale) { output_info_.scale = scale > 0 ? scale : 1; }
void Connection::output_name(const char* name) { output_info_.name = name ? name : ""; }

Result<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
  std::unique_ptr<Connection> c(new Connection());
  c->display_ = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
  if (!c->display_) {
    const char* env = std::getenv("WAYLAND_DISPLAY");
    return std::unexpected(unavailable("cannot connect to the Wayland display " +
                                       (display_name.empty() ? std::string(env ? env : "wayland-0") : display_name) +
                                       ": " + std::strerror(errno)));
  }
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &kRegistryListener, c.get());
  // The first round trip announces the globals, the second the output's description.
  for (int i = 0; i < 2; ++i) {
    if (auto r = c->sync(); !r) return std::unexpected(r.error());
  }
  if (auto r = c->finish(); !r) return std::unexpected(r.error());
  return c;
}

Result<std::unique_ptr<Connection>> Connection::adopt(const desktop::WaylandGlobals& read) {
  if (!read.connection) return std::unexpected(unavailable("no connection to the compositor"));
  std::unique_ptr<Connection> c(new Connection());
  c->shared_ = read.connection;
  c->display_ = c->shared_.get();
  // A registry of our own: its numbers for the globals are the compositor's, the same as the
  // ones read, so the binds go out with it. It announces them again; each is bound once.
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &kRegistryListener, c.get());
  for (const auto& g : read.globals) c->announce(g.name, g.interface.c_str(), g.version);
  if (auto r = c->sync(); !r) return std::unexpected(r.error());
  if (auto r = c->finish(); !r) return std::unexpected(r.error());
  return c;
}

Result<void> Connection::finish() {
  if (!seat_) return std::unexpected(unavailable("the compositor offers no seat"));
  if (!output_ || output_info_.mode_width <= 0) return std::unexpected(unavailable("the compositor has no output"));
  auto& o = output_info_;
  o.width = o.mode_width / o.scale;
  o.height = o.mode_height / o.scale;
  return {};
}

Connection::~Connection() {
  if (!display_) return;
  if (keyboard_manager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_manager_));
  if (pointer_manager_) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
  if (screencopy_manager_) zwlr_screencopy_manager_v1_destroy(screencopy_manager_);
  if (shm_) wl_shm_destroy(shm_);
  if (output_) wl_output_destroy(output_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_flush(display_);
  if (!shared_) wl_display_disconnect(display_);  // else when its last owner lets go
}

std::string Connection::failure_text() const {
  int err = wl_display_get_error(display_);
  if (err == EPROTO) {
    const wl_interface* iface = nullptr;
    std::uint32_t id = 0;
    std::uint32_t code = wl_display_get_protocol_error(display_, &iface, &id);
    return std::string("the compositor raised error ") + std::to_string(code) + " on " +
           (iface ? iface->name : "an object");
  }
  return std::string("the Wayland connection failed: ") + std::strerror(err ? err : EPIPE);
}

Result<void> Connection::flush() {
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  while (wl_display_flush(display_) < 0) {
    if (errno != EAGAIN) return std::unexpected(fail(failure_text()));
    pollfd p{wl_display_get_fd(display_), POLLOUT, 0};
    auto ms = left(deadline);
    if (ms.count() == 0) return std::unexpected(fail("the compositor stopped reading its connection"));
    ::poll(&p, 1, static_cast<int>(ms.count()));
  }
  return {};
}

Result<void> Connection::dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (wl_display_dispatch_pending(display_) < 0) return std::unexpected(fail(failure_text()));
    if (done()) return {};
    if (auto r = flush(); !r) return r;
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return std::unexpected(fail(failure_text()));
    }
    if (done()) {
      wl_display_cancel_read(display_);
      return {};
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    auto ms = left(deadline);
    int n = ms.count() > 0 ? ::poll(&p, 1, static_cast<int>(ms.count())) : 0;
    if (n <= 0) {
      wl_display_cancel_read(display_);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return std::unexpected(fail("the compositor did not answer within " +
                                              std::to_string(timeout.count()) + " ms"));
      return std::unexpected(fail(std::string("poll: ") + std::strerror(errno)));
    }
    if (wl_display_read_events(display_) < 0) return std::unexpected(fail(failure_text()));
  }
}

namespace {
void on_sync_done(void* data, wl_callback* cb, uint32_t) {
  *static_cast<bool*>(data) = true;
  wl_callback_destroy(cb);
}
const wl_callback_listener kSyncListener = {on_sync_done};
}  // namespace

Result<void> Connection::sync(std::chrono::milliseconds timeout) {
  // Owned by the heap so that a timed-out callback that fires later writes somewhere valid.
  auto* done = new bool(false);
  wl_callback* cb = wl_display_sync(display_);
  wl_callback_add_listener(cb, &kSyncListener, done);
  auto r = dispatch_until([&] { return *done; }, timeout);
  if (r) delete done;  // else leaked on purpose: the callback may still fire
  return r;
}

}  // namespace kelto::lin_quorl::wlr
