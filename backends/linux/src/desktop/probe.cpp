// Telling the compositor behind a Wayland socket without speaking Wayland: the process that
// serves it, and whether that process serves SWAYSOCK too.
#include <cstdlib>

#include "desktop/open.hpp"

namespace kelto::lin_quorl::desktop {

std::string WaylandProbe::name(const SessionChoice& choice) const {
  if (compositor && !compositor->name.empty()) return compositor->name;
  return choice.desktop_hint;
}

WaylandProbe probe_compositor(const SessionChoice& choice) {
  WaylandProbe p;
  p.compositor = socket_peer(choice.socket, &p.unreachable);
  if (!p.compositor) return p;
  // sway, told by the process behind its IPC socket: the pointer commands need no globals.
  // A stale SWAYSOCK, or one another process serves, is not taken for this session's.
  if (const char* ipc = std::getenv("SWAYSOCK"); ipc && *ipc) {
    support::UniqueFd connection;
    if (const auto peer = socket_peer(ipc, nullptr, &connection); peer && peer->pid == p.compositor->pid) {
      p.sway_ipc = ipc;
      p.sway_ipc_connection = std::make_shared<support::UniqueFd>(std::move(connection));
    }
  }
  return p;
}

}  // namespace kelto::lin_quorl::desktop
