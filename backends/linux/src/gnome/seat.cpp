/*
 * Keeps a Wayland connection of its own to the compositor and follows which devices its seat has.
 * The listener callbacks get the SeatWatch as their data and store the seat, its capability bits
 * and the keymap in it. They run only while one of its methods dispatches events, so this state
 * changes during a round trip or in dispatch_until, on the calling thread. open() must come before
 * the virtual devices appear, because the capabilities it records are what wait_gone later
 * measures against.
 */
#include "gnome/seat.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

namespace kelto::lin_quorl::gnome {

namespace {

// The event carries the seat's whole current set, not a change, so a device that left shows as a
// missing bit.
void seat_capabilities(void* data, wl_seat*, uint32_t caps) { static_cast<SeatWatch*>(data)->set_capabilities(caps); }
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{seat_capabilities, seat_name};

// A keymap is some tens of kilobytes; a larger one is not read.
constexpr std::uint32_t kKeymapLimit = 4 << 20;

// The descriptor belongs to this client once received, so it is closed on every path, a refused
// format or size included. The text is copied by its given size and the ending NUL, which that
// size counts, is cut off afterwards.
void keyboard_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= kKeymapLimit) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      std::string text(static_cast<const char*>(map), size);
      ::munmap(map, size);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      static_cast<SeatWatch*>(data)->set_keymap(text);
    }
  }
  ::close(fd);
}
void keyboard_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void keyboard_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void keyboard_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void keyboard_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
// The null entry is for repeat_info, sent only from seat version 4 on. The bind below stops at 2;
// raising that limit needs a handler here.
const wl_keyboard_listener kKeyboardListener{keyboard_keymap, keyboard_enter, keyboard_leave, keyboard_key,
                                             keyboard_modifiers, nullptr};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* w = static_cast<SeatWatch*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) != 0) return;
  // The first seat only: Mutter has one.
  static_assert(sizeof(uint32_t) <= sizeof(unsigned));
  // A bind may not ask for more than the compositor offers, and the listener knows events up to
  // version 2: an offer of 9 binds 2, an offer of 1 binds 1.
  auto* seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 2 ? version : 2));
  wl_seat_add_listener(seat, &kSeatListener, w);
  w->set_seat(seat);
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{global, global_remove};

}  // namespace

Result<std::unique_ptr<SeatWatch>> SeatWatch::open(const std::string& socket) {
  std::unique_ptr<SeatWatch> w(new SeatWatch());
  w->display_ = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
  if (!w->display_) {
    return std::unexpected(Error{true, "cannot reach the compositor's Wayland socket: " + std::string(std::strerror(errno))});
  }
  w->registry_ = wl_display_get_registry(w->display_);
  wl_registry_add_listener(w->registry_, &kRegistryListener, w.get());
  // Two round trips: the globals, then the seat's first capabilities.
  if (wl_display_roundtrip(w->display_) < 0 || wl_display_roundtrip(w->display_) < 0) {
    return std::unexpected(Error{true, "the compositor's Wayland socket closed"});
  }
  if (!w->seat_) return std::unexpected(Error{true, "the compositor offers no seat"});
  w->initial_caps_ = w->caps_;
  return w;
}

// With `present`, waits until all bits of `want` are set, otherwise until none is. The condition
// is tested before the clock, so one already met succeeds even past the deadline.
Result<void> SeatWatch::dispatch_until(std::chrono::steady_clock::time_point deadline,
                                       unsigned want, bool present) {
  while (present ? (caps_ & want) != want : (caps_ & want) != 0) {
    // The usual reading protocol of a Wayland client, with a deadline on the wait.
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return std::unexpected(Error{false, "the compositor's Wayland connection failed"});
    }
    // Requests still buffered must go out before the sleep, or the compositor could not answer
    // them.
    wl_display_flush(display_);
    // Whole milliseconds, cut down: 0.9 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display_);
      if (!present) return std::unexpected(Error{false, "the compositor kept the session's devices on its seat"});
      return std::unexpected(Error{false, std::string("the compositor did not give its seat the session's ") +
                                              (want == WL_SEAT_CAPABILITY_POINTER ? "pointer" : "keyboard")});
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) {
      if (wl_display_read_events(display_) < 0) return std::unexpected(Error{false, "the compositor's Wayland connection failed"});
    } else {
      // A prepared read must end in a read or a cancel. After a timeout or an interrupted poll the
      // loop goes round, and the check of the time left decides.
      wl_display_cancel_read(display_);
      if (n < 0 && errno != EINTR) return std::unexpected(Error{false, "poll failed: " + std::string(std::strerror(errno))});
    }
    if (wl_display_dispatch_pending(display_) < 0) return std::unexpected(Error{false, "the compositor's Wayland connection failed"});
  }
  return {};
}

// A text that gives no keymap leaves the earlier one in place.
void SeatWatch::set_keymap(const std::string& text) {
  if (auto k = Keymap::from_text(text)) keymap_ = std::move(*k);
}

Result<void> SeatWatch::wait_for(bool pointer, std::chrono::milliseconds timeout) {
  const unsigned want = pointer ? WL_SEAT_CAPABILITY_POINTER : WL_SEAT_CAPABILITY_KEYBOARD;
  if (auto r = dispatch_until(std::chrono::steady_clock::now() + timeout, want, true); !r) return r;
  // The keyboard is asked for only once the seat has one: its keymap arrives in the round trip.
  if (!pointer && !keyboard_) {
    keyboard_ = wl_seat_get_keyboard(seat_);
    wl_keyboard_add_listener(keyboard_, &kKeyboardListener, this);
  }
  if (wl_display_roundtrip(display_) < 0) return std::unexpected(Error{false, "the compositor's Wayland connection failed"});
  return {};
}

Result<void> SeatWatch::wait_gone(std::chrono::milliseconds timeout) {
  // Only bits gained since open() count: with pointer (1) at the start and pointer and keyboard
  // (3) now, it waits for 2 to clear. With nothing gained, the mask is 0 and it returns at once.
  return dispatch_until(std::chrono::steady_clock::now() + timeout, caps_ & ~initial_caps_, false);
}

int SeatWatch::fd() const { return display_ ? wl_display_get_fd(display_) : -1; }

// Proxies go before the connection they belong to; any may be null when open() failed early.
SeatWatch::~SeatWatch() {
  if (keyboard_) wl_keyboard_destroy(keyboard_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

}  // namespace kelto::lin_quorl::gnome
