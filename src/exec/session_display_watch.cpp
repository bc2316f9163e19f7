// Following a display server's exit through a process descriptor (Linux's pidfd).

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "exec/session_display.hpp"

namespace kelto::exec::session_display {

std::expected<support::UniqueFd, int> exit_watch(const Server& server) {
  support::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, server.pid, 0)));
  if (!fd) return std::unexpected(errno);
  // Opened by pid: only once it is open does the pid stay with the process it names.
  if (!runs(server)) return std::unexpected(ESRCH);
  return fd;
}

}  // namespace kelto::exec::session_display
