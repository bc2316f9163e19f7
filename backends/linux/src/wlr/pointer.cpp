#include "wlr/pointer.hpp"

#include <wayland-client.h>

#include <thread>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace kelto::lin_quorl::wlr {

Result<std::unique_ptr<VirtualPointer>> VirtualPointer::create(Connection& connection) {
  if (!connection.pointer_manager())
    return std::unexpected(unavailable("the compositor offers no virtual pointer (zwlr_virtual_pointer_manager_v1)"));
  auto* p = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(connection.pointer_manager(), connection.seat());
  std::unique_ptr<VirtualPointer> vp(new VirtualPointer(connection, p));
  // The compositor handles requests in order, so events sent after this one come from the new
  // device without a round trip. Only a seat that had no pointer needs one (see the .hpp).
  if (auto r = connection.settle_new_device(WL_SEAT_CAPABILITY_POINTER); !r) return std::unexpected(r.error());
  return vp;
}

VirtualPointer::VirtualPointer(Connection& connection, zwlr_virtual_pointer_v1* pointer)
    : connection_(connection),
      pointer_(pointer),
      bare_seat_((connection.initial_capabilities() & WL_SEAT_CAPABILITY_POINTER) == 0) {}

VirtualPointer::~VirtualPointer() {
  HoldSignals hold;
  release_all();
  // Nothing is down now: the device may go with the connection, unread or not.
  zwlr_virtual_pointer_v1_destroy(pointer_);
  (void)connection_.flush();
}

Result<void> VirtualPointer::check(int x, int y) const {
  const auto& o = connection_.output_info();
  if (x < o.x || y < o.y || x >= o.x + o.width || y >= o.y + o.height)
    return std::unexpected(usage("(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the output (" +
                                 std::to_string(o.width) + "x" + std::to_string(o.height) + ")"));
  return {};
}

void VirtualPointer::motion(int x, int y) {
  const auto& o = connection_.output_info();
  // Absolute motion maps [0, extent) onto the layout's box; one output here, at o.x, o.y.
  zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), static_cast<std::uint32_t>(x - o.x),
                                          static_cast<std::uint32_t>(y - o.y), static_cast<std::uint32_t>(o.width),
                                          static_cast<std::uint32_t>(o.height));
  zwlr_virtual_pointer_v1_frame(pointer_);
}

void VirtualPointer::button(Button b, bool down) {
  auto code = static_cast<std::uint32_t>(b);
  zwlr_virtual_pointer_v1_button(pointer_, now_ms(), code,
                                 down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
  if (down) down_.insert(code);
  else down_.erase(code);
}

void VirtualPointer::release_all() {
  if (down_.empty()) return;
  for (auto code : std::set<std::uint32_t>(down_)) button(static_cast<Button>(code), false);
  // A round trip, not just a flush: a compositor that sees the connection close drops what it
  // has not read yet, and a release it never reads leaves the device down for every client.
  (void)connection_.sync();
}

Result<void> VirtualPointer::first_motion(int x, int y) {
  moved_ = true;
  if (!bare_seat_) {
    // The seat's pointer is where it was and its focus up to date: one motion, only queued,
    // which the compositor handles before anything sent after it.
    motion(x, y);
    return {};
  }
  // A seat that gained its first pointer just now gives no surface the pointer focus until the
  // pointer moves, and its clients are only now taking the pointer up: the first motion lands
  // next to the point, then on it, so that the pointer really moves even where the cursor
  // already was, each handled by the compositor before going on.
  const auto& o = connection_.output_info();
  int nx = x + 1 < o.x + o.width ? x + 1 : x - 1;
  motion(nx, y);
  if (auto r = connection_.sync(); !r) return r;
  motion(x, y);
  return connection_.sync();
}

Result<void> VirtualPointer::queue_move(int x, int y) {
  if (auto r = check(x, y); !r) return r;
  if (!moved_) return first_motion(x, y);
  motion(x, y);
  return {};
}

Result<void> VirtualPointer::move(int x, int y) {
  if (auto r = queue_move(x, y); !r) return r;
  return connection_.sync();
}

Result<void> VirtualPointer::press(Button b) {
  HoldSignals hold;
  button(b, true);
  return connection_.sync();
}

Result<void> VirtualPointer::release(Button b) {
  HoldSignals hold;
  button(b, false);
  return connection_.sync();
}

Result<void> VirtualPointer::click(int x, int y, Button b, int count) {
  // One round trip for the whole click: the motion and the buttons go in order.
  if (auto r = queue_move(x, y); !r) return r;
  HoldSignals hold;
  for (int i = 0; i < count; ++i) {
    button(b, true);
    button(b, false);
  }
  return connection_.sync();
}

Result<void> VirtualPointer::scroll(int x, int y, int steps, bool horizontal) {
  if (auto r = queue_move(x, y); !r) return r;
  return scroll_here(steps, horizontal);
}

Result<void> VirtualPointer::scroll_here(int steps, bool horizontal) {
  auto axis = horizontal ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
  int dir = steps < 0 ? -1 : 1;
  for (int i = 0; i < steps * dir; ++i) {
    // One wheel step per frame, as a wheel reports it: 15 units of motion, one discrete step.
    zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(pointer_, now_ms(), axis, wl_fixed_from_int(15 * dir), dir);
    zwlr_virtual_pointer_v1_frame(pointer_);
  }
  return connection_.sync();
}

Result<void> VirtualPointer::drag(int x1, int y1, int x2, int y2, std::chrono::milliseconds pause) {
  if (auto r = check(x2, y2); !r) return r;
  if (auto r = move(x1, y1); !r) return r;
  HoldSignals hold;
  button(Button::Left, true);
  auto result = connection_.sync();
  constexpr int kSteps = 10;
  for (int i = 1; result && i <= kSteps; ++i) {
    if (hold.pending()) {
      result = std::unexpected(fail("interrupted by a signal"));
      break;
    }
    motion(x1 + (x2 - x1) * i / kSteps, y1 + (y2 - y1) * i / kSteps);
    result = connection_.sync();
    if (result && pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  release_all();
  if (result) result = connection_.sync();
  return result;
}

}  // namespace kelto::lin_quorl::wlr
