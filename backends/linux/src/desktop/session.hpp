#pragma once
// Which kind of session this process is in, from its environment alone: WAYLAND_DISPLAY (or a
// compositor's socket at $XDG_RUNTIME_DIR/wayland-0) means Wayland, DISPLAY alone means X11.
// In a Wayland session a DISPLAY is its XWayland server, which reaches only X11 clients: it is
// noted, never taken for the desktop.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/sys.hpp"

namespace kelto::lin_quorl::desktop {

enum class SessionType { Absent, X11, Wayland };  // not None: Xlib defines that

// "none", "x11", "wayland".
std::string_view type_name(SessionType t);

// The session the environment names, and how it was told.
struct SessionChoice {
  SessionType type = SessionType::Absent;
  // X11: DISPLAY. Wayland: WAYLAND_DISPLAY as set ("wayland-1", or a path), or "wayland-0".
  std::string display;
  // Wayland: the compositor's socket path; empty when it cannot be told (no XDG_RUNTIME_DIR).
  std::string socket;
  // Wayland: the DISPLAY of its XWayland server, if one is set.
  std::optional<std::string> xwayland;
  // What the environment says of the desktop (XDG_CURRENT_DESKTOP, or "sway" from SWAYSOCK),
  // to name a Wayland compositor that cannot be asked; empty when it says nothing.
  std::string desktop_hint;
  // Which variable decided: "WAYLAND_DISPLAY", "DISPLAY", "$XDG_RUNTIME_DIR/wayland-0", or why
  // there is nothing.
  std::string because;
};

// What the picker reads: variables, and where X servers leave their lock files.
struct Environment {
  std::function<std::optional<std::string>(std::string_view)> get;  // a variable, none when unset or empty
  std::string x_lock_dir = "/tmp";
  std::string x_socket_dir = "/tmp/.X11-unix";
  // This process's environment.
  static Environment current();
};

// Picks the session. Reads only variables and the file system (the socket's presence, an X
// server's lock file and /proc): nothing is connected to.
SessionChoice pick_session(const Environment& env);

// The process that listens on a Unix socket (the compositor behind a Wayland socket).
struct Peer {
  pid_t pid = 0;
  std::string name;  // its /proc/PID/comm ("sway", "gnome-shell", "kwin_wayland"); empty when unreadable
};

// Connects to the socket at `path` and asks who serves it; the error says why nobody answers.
// A `path` that starts with '@' names an abstract socket. With `keep`, the connection (non-
// blocking) is handed over there for further use instead of being closed.
std::optional<Peer> socket_peer(const std::string& path, std::string* why = nullptr,
                                support::UniqueFd* keep = nullptr);

// The process name of `pid` (/proc/PID/comm), empty when unreadable.
std::string process_name(pid_t pid);

// The process that serves local X display `display` (":1", ":1.0", "unix:1"): the one that
// listens on its socket (abstract, else in `socket_dir`), else the pid in its lock file (a
// server started with -displayfd leaves none). None for a remote display.
std::optional<pid_t> x_server_pid(const std::string& display, const std::string& lock_dir = "/tmp",
                                  const std::string& socket_dir = "/tmp/.X11-unix");

}  // namespace kelto::lin_quorl::desktop
