#pragma once
// The X11 session behind the desktop seam. Every call into the X11 code the command line needs
// goes through x11/desktop.cpp, and no X11 header is included here.

#include <memory>

#include "desktop/desktop.hpp"
#include "desktop/session.hpp"

namespace kelto::lin_quorl::x11 {

// The desktop of the X session `choice` names (its DISPLAY), not yet connected.
std::unique_ptr<desktop::Desktop> make_desktop(const desktop::SessionChoice& choice);

}  // namespace kelto::lin_quorl::x11
