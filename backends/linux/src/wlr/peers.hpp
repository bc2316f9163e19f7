#pragma once
// What the compositor's other clients are doing: the kernel's count of unread bytes on each end
// of their connections to it (the socket diagnostics of the netlink family), and whether each
// client process is running or waiting. lin-quorl uses it to tell when every client has taken
// in and answered what the compositor announced, rather than guess a time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelto::lin_quorl::wlr {

// The compositor's connections to its other clients, and how much of what it sent each client
// still waits there unread.
class ClientQueues {
 public:
  struct Queue {
    std::uint32_t id = 0;      // the connection (its socket's inode at the compositor's end)
    std::uint32_t unread = 0;  // sent and not read yet, in the kernel's accounting of buffers
    std::uint32_t limit = 0;   // the most that may wait so; the compositor drops a client beyond it
  };
  // Finds them; none when that cannot be known (no socket diagnostics here, or a display
  // socket without an address).
  static std::optional<ClientQueues> find(int our_fd);
  // Each connection as it is now; none when the kernel does not answer.
  std::optional<std::vector<Queue>> read() const;

 private:
  std::uint32_t our_inode_ = 0;
  std::string display_;  // the address of the display's socket
};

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
