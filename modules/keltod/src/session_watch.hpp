#pragma once
// How keltod follows the desktop session it serves: it finds the process of the session's
// display server through the display's socket, and waits on a descriptor of that process
// beside the drive channel, which becomes readable when the server exits. Nothing is polled
// where the system has process descriptors; elsewhere the server is looked at every 2 s.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "exec/daemon_state.hpp"
#include "exec/session_display.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

struct ServedSession;

class SessionWatch {
 public:
  // Finds the display's server and starts to follow it. The error says why the display is not
  // running; a server that answers but cannot be followed gives a watch that never ends, with
  // `unfollowed()` saying why.
  static std::expected<SessionWatch, std::string> follow(exec::session_display::Display display);

  // The descriptor to wait on for reading; -1 when there is none.
  int fd() const { return exit_fd_.get(); }
  // How long a wait may last before look() is due, in milliseconds; -1 for no limit.
  int timeout_ms() const { return polled_ ? static_cast<int>(kLookEvery.count()) : -1; }
  // The server followed, when there is one.
  const std::optional<exec::session_display::Server>& server() const { return server_; }
  // Why the session cannot be followed, when it cannot.
  const std::optional<std::string>& unfollowed() const { return unfollowed_; }

  // Looks whether the session still runs, without waiting: none while it does, else why it ended.
  std::optional<std::string> look() const;

 private:
  friend std::expected<ServedSession, std::string> session_to_serve();
  static constexpr std::chrono::milliseconds kLookEvery{2000};
  SessionWatch() = default;

  exec::session_display::Display display_;
  std::optional<exec::session_display::Server> server_;
  support::UniqueFd exit_fd_;
  bool polled_ = false;  // no process descriptor: the server is looked at every kLookEvery
  std::optional<std::string> unfollowed_;
};

// The session keltod was started in, as it serves it: the record others read, the watch on its
// end when there is one, and what to log about following it (once the lock is keltod's).
struct ServedSession {
  exec::daemon_state::SessionRecord record;
  std::optional<SessionWatch> watch;
  std::optional<std::string> unfollowed;
};

// The session this process runs in. The error is why keltod must not serve from here (a
// display that nobody serves; on Windows, the services' session, which has no desktop).
std::expected<ServedSession, std::string> session_to_serve();

}  // namespace kelto::keltod
