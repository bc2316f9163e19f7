#pragma once
// KWin keeps a key of its fake input down after the client that pressed it has gone (its fake
// device goes, the key stays down for the whole session). A held key is therefore guarded by a
// process of its own, which releases it through a connection of its own should the run end
// without saying that it released it (a signal, SIGKILL included).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/failure.hpp"

namespace kelto::lin_quorl::kde {

class ReleaseGuard {
 public:
  // Starts the guard of `keys` (evdev codes, released in reverse) for KWin at `socket`; `own_fd`
  // is this process's connection, which the guard closes. Returns once the guard runs.
  static Result<ReleaseGuard> start(const std::string& socket, int own_fd, std::vector<std::uint32_t> keys);
  ReleaseGuard(ReleaseGuard&& o) noexcept;
  ReleaseGuard& operator=(ReleaseGuard&&) = delete;
  // Tells the guard that the keys were released, and reaps it.
  ~ReleaseGuard();

 private:
  ReleaseGuard(pid_t pid, int told) : pid_(pid), told_(told) {}
  pid_t pid_;
  int told_;
};

}  // namespace kelto::lin_quorl::kde
