#include "desktop/open.hpp"

#include <array>

#include "desktop/unserved.hpp"
#include "x11/desktop.hpp"

namespace kelto::lin_quorl::desktop {

namespace {

// A Wayland implementation is added here, one line each, with its folder: {"wlr", wlr::serves, wlr::make}.
constexpr std::array<WaylandBackend, 0> kWaylandBackends{};

}  // namespace

std::string WaylandProbe::name(const SessionChoice& choice) const {
  if (compositor && !compositor->name.empty()) return compositor->name;
  return choice.desktop_hint;
}

WaylandProbe probe_wayland(const SessionChoice& choice) {
  WaylandProbe p;
  p.compositor = socket_peer(choice.socket, &p.unreachable);
  return p;
}

std::span<const WaylandBackend> wayland_backends() { return kWaylandBackends; }

std::unique_ptr<Desktop> open_desktop(const SessionChoice& choice) {
  if (choice.type != SessionType::Wayland) return x11::make_desktop(choice);
  WaylandProbe probe = probe_wayland(choice);
  for (const auto& b : wayland_backends()) {
    if (probe.compositor && b.serves(probe)) return b.make(choice, probe);
  }
  return make_unserved(choice, std::move(probe));
}

}  // namespace kelto::lin_quorl::desktop
