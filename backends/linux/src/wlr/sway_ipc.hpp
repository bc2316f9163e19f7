#pragma once
// sway's IPC socket (SWAYSOCK), where it is there: what the window list protocol lacks, the
// windows' geometry, process ids and ids that stay valid from one call to the next; and sway's
// own seat commands for the pointer. It speaks no Wayland.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wlr/capture.hpp"
#include "wlr/error.hpp"
#include "wlr/input.hpp"

namespace kelto::lin_quorl::wlr {

// One window of sway's tree.
struct SwayWindow {
  long long id = 0;  // sway's container id: valid until the window closes
  int pid = 0;
  std::string title;
  std::string app_id;
  bool focused = false;
  Rect rect;         // the window's content in layout coordinates
};

// The socket named by SWAYSOCK, if it is set.
std::optional<std::string> sway_socket();

// The windows of sway's tree (those with a surface: views, not workspaces or splits).
Result<std::vector<SwayWindow>> sway_windows(const std::string& socket);

// Focuses the window with sway's id `id`.
Result<void> sway_focus(const std::string& socket, long long id);

// One connection to sway's IPC socket for several requests, and the process that serves it.
class SwayIpc {
 public:
  // Connects to `socket`; Unavailable when nobody serves it.
  static Result<std::unique_ptr<SwayIpc>> open(const std::string& socket);
  // Takes over (and will close) `fd`, a connection made already (non-blocking) to a socket that
  // `peer` serves.
  static std::unique_ptr<SwayIpc> adopt(int fd, pid_t peer);
  ~SwayIpc();
  SwayIpc(const SwayIpc&) = delete;
  SwayIpc& operator=(const SwayIpc&) = delete;

  // The process at the other end (SO_PEERCRED); 0 when it cannot be told.
  pid_t peer() const { return peer_; }

  // What the pointer commands need to know of the seat: whether it has a pointer, and the
  // layout's box (the active outputs together). One round trip.
  struct Seat {
    bool pointer = false;
    Rect layout;
  };
  Result<Seat> seat();

  // Runs `commands` as one message: sway runs them in order and stops at the first that fails.
  struct Ran {
    std::size_t succeeded = 0;  // how many, from the first
    std::string error;          // sway's reason for the one that failed; empty when all ran
  };
  Result<Ran> run(const std::vector<std::string>& commands);

 private:
  SwayIpc(int fd, pid_t peer) : fd_(fd), peer_(peer) {}
  int fd_;
  pid_t peer_;
};

// The pointer through sway's own seat commands on its IPC socket ("seat - cursor set X Y",
// "press button1", …), for a seat that has a pointer already: one round trip on a connection
// lin-quorl has anyway, and no device to create. A click's commands go in one message, which
// sway runs whole; a press whose release sway did not run is released before any call returns.
class SwayPointer {
 public:
  // `layout` is the box of the active outputs, where `set` is taken from.
  SwayPointer(SwayIpc& ipc, Rect layout) : ipc_(ipc), layout_(layout) {}

  // Moves to (x, y) in layout coordinates; fails outside the outputs.
  Result<void> move(int x, int y);
  // Presses and releases `button` `count` times, at (x, y) when given, else where the pointer is.
  Result<void> click(std::optional<std::pair<int, int>> at, Button button, int count = 1);
  // Presses (`down`) or releases `button`, at (x, y) when given, and leaves it so: sway's seat
  // keeps it down after the run, until a release.
  Result<void> button(std::optional<std::pair<int, int>> at, Button button, bool down);

  // sway's command that sets the pointer to (x, y) of the layout.
  std::string set_command(int x, int y) const;

 private:
  Result<void> check(int x, int y) const;
  SwayIpc& ipc_;
  Rect layout_;
};

// Why window ids are refused when there is no sway IPC socket.
Error ids_need_sway();

}  // namespace kelto::lin_quorl::wlr
