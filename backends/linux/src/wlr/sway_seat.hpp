#pragma once
// sway's seat through its IPC socket, where the compositor itself serves SWAYSOCK: the box of
// its outputs and, when the seat has a pointer, sway's own seat commands for move and click.
// It speaks no Wayland, so that lin-quorl serves these without the Wayland libraries.

#include <memory>
#include <optional>
#include <string>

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

  // Whether a run left a button of this seat down (mouse down, not yet up). sway sends no
  // motion of its seat commands to the client that holds the pointer while a button is down,
  // so a move then goes through a virtual pointer. Kept as a mark in the user's runtime folder
  // (private to the user), named by the compositor's pid; none where that folder is not private.
  bool button_held() const;
  void mark_button_held(bool held);

 private:
  SwaySeat(std::unique_ptr<SwayIpc> ipc, long compositor) : ipc_(std::move(ipc)), compositor_(compositor) {}
  std::optional<std::string> mark_path() const;
  std::unique_ptr<SwayIpc> ipc_;
  long compositor_;
  std::optional<SwayIpc::Seat> seat_;
  std::unique_ptr<SwayPointer> pointer_;
};

}  // namespace kelto::lin_quorl::wlr
