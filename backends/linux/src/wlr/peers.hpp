#pragma once
// What the compositor's other clients are doing: the kernel's count of unread bytes on each end
// of their connections to it (the socket diagnostics of the netlink family), and whether each
// client process is running or waiting. lin-quorl uses it to tell when every client has taken
// in and answered what the compositor announced, rather than guess a time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kelto::lin_quorl::wlr {

// The other clients of the compositor at the far end of one connection, as they are when it is
// made.
class OtherClients {
 public:
  // Finds them; none when that cannot be known (no socket diagnostics here, or the compositor's
  // descriptors are not ours to look at).
  static std::optional<OtherClients> find(int our_fd);
  // Whether every one of them is at rest: it has read all the compositor sent it, handled it
  // and gone back to waiting, and the compositor has read all it answered. None when unknown.
  std::optional<bool> at_rest() const;

 private:
  int our_fd_ = -1;
  std::uint32_t our_inode_ = 0;
  std::unordered_set<std::uint32_t> compositor_;  // the compositor's sockets
  std::vector<pid_t> pids_;                       // the processes at the clients' ends
};

}  // namespace kelto::lin_quorl::wlr
