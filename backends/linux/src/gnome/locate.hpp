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

// The box of the pixels of a window's cast that are not black: its frame, without the shadow it
// draws around it, which a cast onto a cleared buffer gives as black. None when all are black.
std::optional<desktop::Rect> drawn_box(const x11::RgbImage& cast);

// The part `r` of `image` (which holds it).
x11::RgbImage crop(const x11::RgbImage& image, desktop::Rect r);

// Where the top-left corner of a window's surface is on the screen, from the surface's own
// picture (a cast of the window alone): its frame, less a margin where rounded corners and the
// outline blend with what is behind, found at one place of `screen`. None when it shows nowhere
// whole, or at more than one place.
std::optional<desktop::Point> locate_surface(const x11::RgbImage& screen, const x11::RgbImage& surface);

}  // namespace kelto::lin_quorl::gnome
