#pragma once
// A Wayland session that no registered implementation serves: it names the session and its
// compositor, and answers every command with the reason it cannot do it.

#include <memory>

#include "desktop/desktop.hpp"
#include "desktop/open.hpp"
#include "desktop/session.hpp"

namespace kelto::lin_quorl::desktop {

std::unique_ptr<Desktop> make_unserved(const SessionChoice& choice, WaylandProbe probe);

}  // namespace kelto::lin_quorl::desktop
