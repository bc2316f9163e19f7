#pragma once
// A session that this program does not serve (a Wayland compositor no implementation serves,
// or one whose program could not be started): it names the session and its compositor, and
// answers every command with the reason it cannot do it.

#include <memory>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/open.hpp"
#include "desktop/session.hpp"

namespace kelto::lin_quorl::desktop {

// `reason`, when given, is why every command fails; else that no implementation serves it.
std::unique_ptr<Desktop> make_unserved(const SessionChoice& choice, WaylandProbe probe, std::string reason = {});

}  // namespace kelto::lin_quorl::desktop
