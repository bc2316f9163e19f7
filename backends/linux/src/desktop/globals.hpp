#pragma once
// What a Wayland compositor offers: the names of its globals, read once over a connection of
// its own, in bounded time, so that an implementation can say whether it serves the compositor
// before anything else is asked of it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

struct wl_display;

namespace kelto::lin_quorl::desktop {

// One global as the compositor announced it.
struct WaylandGlobal {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

// The globals read, and the connection that read them, still open: the implementation that
// serves the compositor may go on with it rather than connect and ask again.
struct WaylandGlobals {
  std::shared_ptr<wl_display> connection;
  std::vector<WaylandGlobal> globals;
};

// The globals the compositor at `socket` (a path, or a name in $XDG_RUNTIME_DIR) announces;
// the error says why they could not be read.
std::expected<WaylandGlobals, std::string> wayland_globals(
    const std::string& socket, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace kelto::lin_quorl::desktop
