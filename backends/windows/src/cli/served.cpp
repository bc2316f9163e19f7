#include "cli/served.hpp"

#include <windows.h>

#include "config/home.hpp"
#include "exec/daemon_state.hpp"

namespace kelto::win_quorl::cli {

std::expected<ServedSession, std::string> served_session() {
  const auto home = config::home::home_base_live();
  if (!home) {
    return std::unexpected(
        std::string("no keltod serves this user: there is no fleet home (KELTO_HOME or %USERPROFILE%\\.kelto)"));
  }
  auto served = exec::daemon_state::served_session(*home);
  if (!served) return std::unexpected(served.error());
  ServedSession out;
  out.pid = static_cast<std::uint32_t>(served->pid);
  out.home = *home;
  DWORD session = 0;
  if (::ProcessIdToSessionId(out.pid, &session)) out.session = session;
  return out;
}

}  // namespace kelto::win_quorl::cli
