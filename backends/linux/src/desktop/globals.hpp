#pragma once
// What a Wayland compositor offers: the names of its globals, read once over a connection of
// its own, in bounded time, so that an implementation can say whether it serves the compositor
// before anything else is asked of it.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace kelto::lin_quorl::desktop {

// The interface names of the globals the compositor at `socket` (a path, or a name in
// $XDG_RUNTIME_DIR) announces; the error says why they could not be read.
std::expected<std::vector<std::string>, std::string> wayland_globals(
    const std::string& socket, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace kelto::lin_quorl::desktop
