#pragma once
// The display server of a desktop session, reached by a bare connection to the socket it
// listens on, which never speaks the server's protocol (so it needs no library and no
// XAUTHORITY): who serves the display, and a descriptor whose hang-up says that the server
// went away. keltod holds one to follow the session it serves; the programs that read its
// record of that session ask whether the server recorded there still runs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sys.hpp"

namespace kelto::exec::session_display {

// A session variable's value, or none when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The display that a session's variables name, taken as the backend takes it: WAYLAND_DISPLAY
// when it is set and not empty, else DISPLAY.
struct Display {
  std::string variable;              // "WAYLAND_DISPLAY" or "DISPLAY"
  std::string value;                 // its value
  std::vector<std::string> sockets;  // where its server listens, in the order tried; "@" starts an abstract name
  // "WAYLAND_DISPLAY=wayland-1", quoted where the value needs it, for messages.
  std::string label() const;
};

// The display named by `get`; none when neither variable names one. The error says why a
// named display has no socket here to reach (a remote X display, a Wayland display without
// XDG_RUNTIME_DIR).
std::expected<std::optional<Display>, std::string> display_of(const Lookup& get);

// A process that serves a display: its pid and start time, which together tell it from a
// later process given the same pid, and its command name.
struct Server {
  pid_t pid = 0;
  std::uint64_t start = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat
  std::string name;         // /proc/<pid>/comm, for messages; may be empty
  // "sway, pid 812", for messages.
  std::string label() const;
};

// The start time of the process `pid`, or none when no such process runs (a zombie has ended).
std::optional<std::uint64_t> process_start(pid_t pid);

// Whether `server` still runs: a process with its pid and its start time.
bool runs(const Server& server);

// A connection to a display's server that is never written to.
struct Link {
  support::UniqueFd fd;
  Server server;
  std::string socket;  // the one that answered
};

// Connects to the first of the display's sockets that takes a connection, without waiting,
// and asks the socket who serves it. The error names the display and why nobody answers.
std::expected<Link, std::string> connect(const Display& display);

// Reads and drops what the server sent on `fd`, a bounded amount per call; true when the
// connection has closed (or failed), false while it is open.
bool hung_up(int fd);

}  // namespace kelto::exec::session_display
