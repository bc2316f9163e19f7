// Windows has no display server to follow: a session is its logon, which keltod follows itself.

#include <cerrno>

#include "exec/session_display.hpp"

namespace kelto::exec::session_display {

std::expected<support::UniqueFd, int> exit_watch(const Server&) { return std::unexpected(ENOSYS); }

}  // namespace kelto::exec::session_display
