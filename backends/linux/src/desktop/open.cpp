#include "desktop/open.hpp"

#include "cli/extras.hpp"
#include "desktop/globals.hpp"
#include "desktop/unserved.hpp"
#include "x11/desktop.hpp"

namespace kelto::lin_quorl::desktop {

namespace {

// Reads the globals of the compositor `p` found, unless it is sway.
void read_globals(const SessionChoice& choice, WaylandProbe& p) {
  // A compositor that cannot list its globals is one no implementation serves: the commands
  // then say so, with what it is.
  if (p.compositor && p.sway_ipc.empty()) {
    if (auto globals = wayland_globals(choice.socket.empty() ? choice.display : choice.socket)) {
      for (const auto& g : globals->globals) p.globals.push_back(g.interface);
      p.announced = std::move(*globals);
    }
  }
}

}  // namespace

WaylandProbe probe_wayland(const SessionChoice& choice) {
  WaylandProbe p = probe_compositor(choice);
  read_globals(choice, p);
  return p;
}

std::span<const WaylandBackend> wayland_backends() { return cli::extras().wayland; }

std::unique_ptr<Desktop> open_desktop(const SessionChoice& choice) {
  if (choice.type != SessionType::Wayland) return x11::make_desktop(choice);
  WaylandProbe probe = probe_compositor(choice);
  for (const auto& b : wayland_backends()) {
    if (b.by_process && probe.compositor && b.serves(probe)) return b.make(choice, probe);
  }
  read_globals(choice, probe);
  for (const auto& b : wayland_backends()) {
    if (probe.compositor && b.serves(probe)) return b.make(choice, probe);
  }
  return make_unserved(choice, std::move(probe));
}

}  // namespace kelto::lin_quorl::desktop
