#pragma once
// GNOME's Wayland session behind the desktop seam: input through Mutter's remote-desktop session
// on the session bus (no prompt for a process of the user's own session), absolute pointer
// motion through the screen-cast stream of the monitor tied to it. Built into lin-quorl-bus only.

#include <memory>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/open.hpp"
#include "desktop/session.hpp"

namespace kelto::lin_quorl::gnome {

// The desktop of a GNOME compositor, not yet connected.
std::unique_ptr<desktop::Desktop> make_desktop(const desktop::SessionChoice& choice,
                                               const desktop::WaylandProbe& probe);

// Mutter's release ("43") told from the libmutter-N library mapped by the compositor `pid`
// (libmutter-11 is Mutter 43); empty when it cannot be told. `maps` is /proc/PID/maps's text.
std::string mutter_release(const std::string& maps);

}  // namespace kelto::lin_quorl::gnome
