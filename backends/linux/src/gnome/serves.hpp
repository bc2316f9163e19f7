#pragma once
// Whether a Wayland compositor is GNOME's (Mutter, in gnome-shell or on its own), told without
// the session bus, so that lin-quorl knows to hand a GNOME session to lin-quorl-bus.

#include "desktop/open.hpp"

namespace kelto::lin_quorl::gnome {

bool serves(const desktop::WaylandProbe& probe);

}  // namespace kelto::lin_quorl::gnome
