#pragma once
// One frame of a PipeWire video stream (a screen-cast stream of Mutter's), read from the
// session's PipeWire (XDG_RUNTIME_DIR) with a deadline, as 8-bit RGB.

#include <chrono>
#include <cstdint>

#include "gnome/remote_desktop.hpp"
#include "x11/capture.hpp"

namespace kelto::lin_quorl::gnome {

// The first complete frame of the stream node `node`; Fail when none comes within `timeout`.
Result<x11::RgbImage> read_frame(std::uint32_t node, std::chrono::milliseconds timeout);

}  // namespace kelto::lin_quorl::gnome
