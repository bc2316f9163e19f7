#pragma once
// Where KWin shows each window's surface. Its window list gives a window's frame: with
// decorations that KWin draws around the surface, or without the shadow that a client draws
// around its own frame. KWin's scripting knows the surface's place (a window's buffer geometry),
// and tells it to a script of lin-quorl's own, which hands it back in a call to this program.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"

namespace kelto::lin_quorl::kde {

// One window as KWin's scripting sees it: its process, its title, its frame and its surface
// (buffer), in screen coordinates.
struct SurfacePlace {
  long pid = -1;
  std::string caption;
  desktop::Rect frame, surface;
};

// The windows of the script's answer (a JSON array of [pid, caption, frame x, y, width,
// height, surface x, y, width, height]); Fail when it is not that.
Result<std::vector<SurfacePlace>> parse_places(std::string_view answer);

// Asks KWin over the session bus, within `timeout`, where each window's surface lies.
Result<std::vector<SurfacePlace>> surface_places(std::chrono::milliseconds timeout);

// The one window of `places` that is `w` (its process, title and frame); Unavailable, saying
// why, when none or several are.
Result<desktop::Rect> surface_of(const std::vector<SurfacePlace>& places, const desktop::WindowInfo& w);

}  // namespace kelto::lin_quorl::kde
