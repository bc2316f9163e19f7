#pragma once
// Whether a Wayland compositor is KDE's KWin, told without a Wayland connection, so that
// lin-quorl knows to hand a KDE session to lin-quorl-bus, which serves it.

#include "desktop/open.hpp"

namespace kelto::lin_quorl::kde {

bool serves(const desktop::WaylandProbe& probe);

}  // namespace kelto::lin_quorl::kde
