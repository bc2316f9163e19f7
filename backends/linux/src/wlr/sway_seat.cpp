#include "wlr/sway_seat.hpp"

namespace kelto::lin_quorl::wlr {

std::unique_ptr<SwaySeat> SwaySeat::attach(const desktop::WaylandProbe& probe) {
  if (probe.sway_ipc.empty() || !probe.compositor) return nullptr;
  if (probe.sway_ipc_connection && *probe.sway_ipc_connection) {
    return std::unique_ptr<SwaySeat>(
        new SwaySeat(SwayIpc::adopt(probe.sway_ipc_connection->release(), probe.compositor->pid)));
  }
  auto ipc = SwayIpc::open(probe.sway_ipc);
  if (!ipc || (*ipc)->peer() != probe.compositor->pid) return nullptr;
  return std::unique_ptr<SwaySeat>(new SwaySeat(std::move(*ipc)));
}

Result<SwayIpc::Seat> SwaySeat::seat() {
  if (!seat_) {
    auto s = ipc_->seat();
    if (!s) return std::unexpected(s.error());
    seat_ = *s;
  }
  return *seat_;
}

Result<SwayPointer*> SwaySeat::pointer() {
  if (!pointer_) {
    auto s = seat();
    if (!s) return std::unexpected(s.error());
    if (!s->pointer) return nullptr;
    pointer_ = std::make_unique<SwayPointer>(*ipc_, s->layout);
  }
  return pointer_.get();
}

}  // namespace kelto::lin_quorl::wlr
