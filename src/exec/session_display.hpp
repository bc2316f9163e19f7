#pragma once
// The display server of a desktop session, found by a bare connection to the socket it listens
// on, made and closed without a word of the server's protocol (so it needs no library and no
// XAUTHORITY): who serves the display, and a process descriptor that becomes readable when that
// server exits. keltod waits on one to follow the session it serves; the programs that read its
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

// Who answered at a display's socket.
struct Answer {
  std::string socket;            // the one that took the connection
  std::optional<Server> server;  // none when its process cannot be seen from here (another pid namespace)
};

// Connects to the first of the display's sockets that takes a connection, without waiting,
// asks the socket who serves it, and closes the connection. The error names the display and
// why nobody answers.
std::expected<Answer, std::string> connect(const Display& display);

// A descriptor that becomes readable when `server` exits (a pidfd), checked to be that server
// and not a later process with its pid. The error is errno: ESRCH when it has exited already,
// ENOSYS where the system has no process descriptors.
std::expected<support::UniqueFd, int> exit_watch(const Server& server);

}  // namespace kelto::exec::session_display
