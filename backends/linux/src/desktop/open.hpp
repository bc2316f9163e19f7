#pragma once
// Making the desktop for the session the environment names: X11 for an X session (and, so
// that its own messages say what is missing, when there is no session at all); for a Wayland
// session, the first registered implementation that can serve its compositor, else one that
// answers every command with the reason.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/globals.hpp"
#include "desktop/session.hpp"

namespace kelto::lin_quorl::desktop {

// What is known of a Wayland compositor before an implementation is chosen.
struct WaylandProbe {
  std::optional<Peer> compositor;  // who listens on the socket; none when nobody answers
  std::string unreachable;         // why nobody answers
  // The compositor's globals (interface names), once a probe reads them; empty until then.
  std::vector<std::string> globals;
  // The same with their numbers and versions, and the connection that read them (null when
  // none): an implementation may take it over, and bind at once.
  WaylandGlobals announced;
  // SWAYSOCK, when the compositor itself serves it (the same process on both sockets): sway,
  // whose globals are then read only when a command needs them. Empty otherwise.
  std::string sway_ipc;
  // The connection to it that the probe made, for the implementation to take over (shared by
  // the copies of the probe; empty once taken).
  std::shared_ptr<support::UniqueFd> sway_ipc_connection;
  // The compositor's name: its process name, else what the environment says, else empty.
  std::string name(const SessionChoice& choice) const;
};

// Who serves a Wayland session's socket, and sway's IPC socket when that same process serves
// it; reads no globals (and needs no Wayland library).
WaylandProbe probe_compositor(const SessionChoice& choice);

// Looks at the compositor behind a Wayland session's socket: probe_compositor(), then, unless it
// is sway, the globals it announces.
WaylandProbe probe_wayland(const SessionChoice& choice);

// One Wayland implementation: whether it can serve a compositor, and how to make it.
struct WaylandBackend {
  std::string_view name;  // its folder: "wlr", "gnome", "kde"
  bool (*serves)(const WaylandProbe& probe);
  std::unique_ptr<Desktop> (*make)(const SessionChoice& choice, const WaylandProbe& probe);
  // Whether serves() tells the compositor by its process alone, before its globals are read:
  // a compositor that makes each new connection cost (KWin reads the client's executable whole
  // to decide what to show it) is then connected to once.
  bool by_process = false;
};

// The registered Wayland implementations, in the order they are asked.
std::span<const WaylandBackend> wayland_backends();

// The desktop for `choice`, not yet connected.
std::unique_ptr<Desktop> open_desktop(const SessionChoice& choice);

}  // namespace kelto::lin_quorl::desktop
