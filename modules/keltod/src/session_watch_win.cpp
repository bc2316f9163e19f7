// On Windows keltod serves the interactive session it runs in, which it does not follow: when
// the user logs off, the session's processes end, keltod with them, and the backend's job with
// keltod. What it refuses is the services' session (session 0), which has no desktop to drive.

#include <windows.h>

#include "session_watch.hpp"
#include "support/win32.hpp"

namespace kelto::keltod {

std::expected<SessionWatch, std::string> SessionWatch::follow(exec::session_display::Display) {
  return std::unexpected(std::string("Windows sessions are not followed through a display"));
}

std::optional<std::string> SessionWatch::look() const { return std::nullopt; }

std::expected<ServedSession, std::string> session_to_serve() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
    return std::unexpected("cannot tell which session keltod runs in: " +
                           support::os_error_text(support::win32::last_errno()));
  }
  if (session == 0) {
    return std::unexpected(std::string(
        "refusing to serve: keltod runs in session 0, the services' session, which has no desktop to drive; "
        "start it in the user's own session (`keltod install` starts it at logon)"));
  }
  ServedSession out;
  out.record = exec::daemon_state::current_session();
  return out;
}

}  // namespace kelto::keltod
