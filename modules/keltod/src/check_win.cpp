#include <windows.h>

#include "check_parts.hpp"
#include "exec/daemon_state.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::keltod {

std::string describe_dir(const std::string&) {
  // Who may change it is the trust check's line; a folder that passed it is the user's.
  return "a folder no other account may change";
}

void check_session(Report& r, const std::string& home) {
  DWORD session = 0;
  if (::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session != 0 &&
      ::GetEnvironmentVariableW(L"SSH_CONNECTION", nullptr, 0) == 0) {
    r.good("desktop session", "session " + std::to_string(session) + " (this one)");
    return;
  }
  // Outside the desktop (over SSH, in session 0): the session that the serving keltod runs in.
  const auto served = exec::daemon_state::served_session(home);
  if (!served) {
    r.bad("desktop session", "this shell is outside the user's desktop session, and " + served.error() +
                                 "; keltod must run in that session (`keltod install` starts it at logon)");
    return;
  }
  DWORD theirs = 0;
  const bool known = ::ProcessIdToSessionId(static_cast<DWORD>(served->pid), &theirs);
  r.good("desktop session", (known ? "session " + std::to_string(theirs) + ", " : std::string()) +
                                "the one that keltod (pid " + std::to_string(served->pid) +
                                ") serves (this shell is outside it)");
}

void set_home_for_backend(const std::string& home) {
  ::SetEnvironmentVariableW(L"KELTO_HOME", support::utf16(home).c_str());
}

}  // namespace kelto::keltod
