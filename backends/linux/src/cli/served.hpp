#pragma once
// The desktop session that keltod serves, for `check` and `about` started outside any session
// (a shell over SSH): keltod records that session under the fleet home, and its lock tells
// whether it still serves.

#include <sys/types.h>

#include <expected>
#include <string>

#include "desktop/session.hpp"
#include "exec/daemon_state.hpp"

namespace kelto::lin_quorl::cli {

// True when this process's environment names no session (see desktop::pick_session).
bool outside_session();

// The session a serving keltod runs in.
struct ServedSession {
  pid_t pid = 0;     // the keltod that holds the lock and wrote the record
  std::string home;  // the fleet home it serves
  exec::daemon_state::SessionRecord record;
  // The session the record names, picked as this process's own environment would be.
  desktop::SessionChoice choice() const;
};

// The session of the keltod serving this user's fleet home; the error says why there is none
// (no fleet home, nobody holds the lock, the record is missing, unreadable or another pid's,
// or the display server it names has ended).
std::expected<ServedSession, std::string> served_session();

// Gives this process the record's session variables (and unsets those it lacks), so that the
// display is reached with its DISPLAY and XAUTHORITY, as keltod's own backend reaches it.
void enter(const ServedSession& served);

}  // namespace kelto::lin_quorl::cli
