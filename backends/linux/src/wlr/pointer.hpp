#pragma once
// The pointer through a virtual pointer (zwlr_virtual_pointer_v1): absolute motion in the
// output layout, buttons, discrete scroll steps and drags.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "wlr/connection.hpp"
#include "wlr/input.hpp"
#include "wlr/sway_ipc.hpp"

struct zwlr_virtual_pointer_v1;

namespace kelto::lin_quorl::wlr {

// A virtual pointer of the seat. A button it pressed is released before any call returns and
// when it is dropped (a press without its release leaves the compositor's pointer deaf for
// every client); the signals that end a process wait until then.
class VirtualPointer {
 public:
  // Creates the pointer; fails when the compositor lacks the protocol.
  static Result<std::unique_ptr<VirtualPointer>> create(Connection& connection);
  ~VirtualPointer();
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;

  // Moves to (x, y) in layout coordinates; fails outside the output.
  Result<void> move(int x, int y);
  // Presses or releases `button` where the pointer is.
  Result<void> press(Button button);
  Result<void> release(Button button);
  // Moves to (x, y), then presses and releases `button` `count` times.
  Result<void> click(int x, int y, Button button, int count = 1);
  // Scrolls `steps` wheel steps at (x, y): positive down (or right), negative up (or left).
  Result<void> scroll(int x, int y, int steps, bool horizontal = false);
  // The same where the pointer is now.
  Result<void> scroll_here(int steps, bool horizontal = false);
  // Presses the left button at (x1, y1), moves in steps to (x2, y2) (waiting `pause` after
  // each), releases there. A signal that ends the process stops it early, button released.
  Result<void> drag(int x1, int y1, int x2, int y2, std::chrono::milliseconds pause = {});

 private:
  VirtualPointer(Connection& connection, zwlr_virtual_pointer_v1* pointer);
  Result<void> check(int x, int y) const;
  void motion(int x, int y);
  void button(Button b, bool down);
  void release_all();
  Result<void> first_motion(int x, int y);
  // Queues the motion to (x, y) without waiting for the compositor.
  Result<void> queue_move(int x, int y);

  Connection& connection_;
  zwlr_virtual_pointer_v1* pointer_;
  std::set<std::uint32_t> down_;
  bool moved_ = false;
  // Whether the seat had no pointer before this one (a headless session): the first input then
  // waits for the clients to take the new device up.
  bool bare_seat_ = false;
};

}  // namespace kelto::lin_quorl::wlr
