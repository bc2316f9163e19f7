#pragma once
// How keltod follows the desktop session it serves: a connection to the session's display
// server that it never writes to, waited on beside the drive channel, whose hang-up says that
// the server went away. Nothing is polled: the wait costs nothing until the server closes.

#include <chrono>
#include <optional>
#include <string>

#include "exec/session_display.hpp"

namespace kelto::keltod {

class SessionWatch {
 public:
  // Connects to the display's server; the error says why nobody answers there.
  static std::expected<SessionWatch, std::string> follow(exec::session_display::Display display);

  // The descriptor to wait on for reading; -1 while the watch waits to look again.
  int fd() const { return link_.fd.get(); }
  // How long the wait may last before look() is due, in milliseconds; -1 for no limit.
  int timeout_ms() const;
  // The server followed.
  const exec::session_display::Server& server() const { return server_; }
  const exec::session_display::Display& display() const { return display_; }

  // Looks whether the session still runs, after the wait (or between requests: it never
  // blocks). A server may close a connection that never spoke (an X server does, after a
  // while, when other clients connect): while the server still runs and answers a new
  // connection, the watch goes on through that, looking again at most once a second. None
  // while the session runs, else why it ended.
  std::optional<std::string> look();

 private:
  using Clock = std::chrono::steady_clock;
  SessionWatch(exec::session_display::Display display, exec::session_display::Link link);
  // Whether the server still answers, with a new connection when it does; else why not.
  std::optional<std::string> reconnect();

  exec::session_display::Display display_;
  exec::session_display::Link link_;
  exec::session_display::Server server_;
  Clock::time_point linked_at_;
  std::optional<Clock::time_point> look_again_at_;  // set while there is no connection
};

}  // namespace kelto::keltod
