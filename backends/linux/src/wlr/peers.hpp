#pragma once
// What the compositor's other clients have read: the kernel's count of unread bytes on each of
// their connections to it (the socket diagnostics of the netlink family), so that lin-quorl can
// tell when every client has taken in what the compositor announced, rather than guess a time.

#include <optional>

namespace kelto::lin_quorl::wlr {

// Whether every other client connected to the compositor at the far end of `our_fd` has read
// all that the compositor sent it. None when that cannot be known (no socket diagnostics here,
// or the compositor's descriptors are not ours to look at).
std::optional<bool> other_clients_have_read(int our_fd);

}  // namespace kelto::lin_quorl::wlr
