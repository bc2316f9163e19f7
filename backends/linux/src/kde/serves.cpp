#include "kde/serves.hpp"

namespace kelto::lin_quorl::kde {

bool serves(const desktop::WaylandProbe& probe) {
  if (!probe.compositor) return false;
  // kwin_wayland, or Plasma's kwin_wayland_wrapper, which opens the socket and hands it to
  // kwin_wayland (its name cut to 15 characters in /proc).
  return probe.compositor->name.starts_with("kwin_wayland");
}

}  // namespace kelto::lin_quorl::kde
