#pragma once
// KDE Plasma's Wayland session behind the desktop seam: input through KWin's fake input
// (org_kde_kwin_fake_input), windows through its window list (org_kde_plasma_window_management),
// screenshots through org.kde.KWin.ScreenShot2 on the session bus. KWin offers all three only to
// programs that an installed desktop file names (kde/authorisation.hpp). Built into
// lin-quorl-bus only: the screenshots need GIO.

#include <memory>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/open.hpp"
#include "desktop/session.hpp"

namespace kelto::lin_quorl::kde {

// The desktop of a KWin compositor, not yet connected.
std::unique_ptr<desktop::Desktop> make_desktop(const desktop::SessionChoice& choice, const desktop::WaylandProbe& probe);

// KWin's release ("5.27.5") told from the libkwin library mapped by the compositor; empty when
// it cannot be told. `maps` is /proc/PID/maps's text.
std::string kwin_release(const std::string& maps);

}  // namespace kelto::lin_quorl::kde
