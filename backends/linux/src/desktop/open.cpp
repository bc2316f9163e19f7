#include "desktop/open.hpp"

#include <array>
#include <cstdlib>

#include "cli/extras.hpp"
#include "desktop/globals.hpp"
#include "desktop/unserved.hpp"
#include "wlr/desktop.hpp"
#include "x11/desktop.hpp"

namespace kelto::lin_quorl::desktop {

namespace {

// A Wayland implementation is added here, one line each, with its folder.
constexpr std::array kWaylandBackends{
    WaylandBackend{"wlr", wlr::serves, wlr::make_desktop},
};

}  // namespace

std::string WaylandProbe::name(const SessionChoice& choice) const {
  if (compositor && !compositor->name.empty()) return compositor->name;
  return choice.desktop_hint;
}

WaylandProbe probe_wayland(const SessionChoice& choice) {
  WaylandProbe p;
  p.compositor = socket_peer(choice.socket, &p.unreachable);
  if (p.compositor) {
    // sway, told by the process behind its IPC socket: the pointer commands need no globals.
    // A stale SWAYSOCK, or one another process serves, is not taken for this session's.
    if (const char* ipc = std::getenv("SWAYSOCK"); ipc && *ipc) {
      support::UniqueFd connection;
      if (const auto peer = socket_peer(ipc, nullptr, &connection); peer && peer->pid == p.compositor->pid) {
        p.sway_ipc = ipc;
        p.sway_ipc_connection = std::make_shared<support::UniqueFd>(std::move(connection));
        return p;
      }
    }
    // A compositor that cannot list its globals is one no implementation serves: the commands
    // then say so, with what it is.
    if (auto globals = wayland_globals(choice.socket.empty() ? choice.display : choice.socket)) {
      for (const auto& g : globals->globals) p.globals.push_back(g.interface);
      p.announced = std::move(*globals);
    }
  }
  return p;
}

std::span<const WaylandBackend> wayland_backends() { return kWaylandBackends; }

std::unique_ptr<Desktop> open_desktop(const SessionChoice& choice) {
  if (choice.type != SessionType::Wayland) return x11::make_desktop(choice);
  WaylandProbe probe = probe_wayland(choice);
  for (const auto& b : wayland_backends()) {
    if (probe.compositor && b.serves(probe)) return b.make(choice, probe);
  }
  for (const auto& b : cli::extras().wayland) {
    if (probe.compositor && b.serves(probe)) return b.make(choice, probe);
  }
  return make_unserved(choice, std::move(probe));
}

}  // namespace kelto::lin_quorl::desktop
