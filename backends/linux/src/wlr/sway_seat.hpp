#pragma once
// sway's seat through its IPC socket, where the compositor itself serves SWAYSOCK: the box of
// its outputs and, when the seat has a pointer, sway's own seat commands for move and click.
// It speaks no Wayland, so that lin-quorl serves these without the Wayland libraries.

#include <memory>
#include <optional>

#include "desktop/open.hpp"
#include "wlr/sway_ipc.hpp"

namespace kelto::lin_quorl::wlr {

class SwaySeat {
 public:
  // sway's seat through the connection the probe made and checked, else a new one checked
  // again; none when the probe found no sway, or its socket now answers from another process.
  static std::unique_ptr<SwaySeat> attach(const desktop::WaylandProbe& probe);

  // What sway says of its seat, asked once.
  Result<SwayIpc::Seat> seat();
  // sway's seat commands when the seat has a pointer; null otherwise: a seat without one gives
  // no client the pointer, which then needs a device of its own (the virtual pointer).
  Result<SwayPointer*> pointer();

 private:
  explicit SwaySeat(std::unique_ptr<SwayIpc> ipc) : ipc_(std::move(ipc)) {}
  std::unique_ptr<SwayIpc> ipc_;
  std::optional<SwayIpc::Seat> seat_;
  std::unique_ptr<SwayPointer> pointer_;
};

}  // namespace kelto::lin_quorl::wlr
