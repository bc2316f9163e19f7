#pragma once
// Where a window's own picture (a screen cast of it alone) shows within a picture of the screen:
// the one place at which every pixel of it is the screen's, so that a window that is covered,
// scaled or of a content that repeats is not placed at all rather than placed wrong.

#include <optional>

#include "desktop/desktop.hpp"
#include "x11/capture.hpp"

namespace kelto::lin_quorl::gnome {

// The top-left corner of the only place where `window` equals `screen` pixel for pixel; none
// when it shows nowhere whole, or at more than one place.
std::optional<desktop::Point> locate(const x11::RgbImage& screen, const x11::RgbImage& window);

}  // namespace kelto::lin_quorl::gnome
