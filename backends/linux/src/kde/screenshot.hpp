#pragma once
// Screenshots through KWin's org.kde.KWin.ScreenShot2 on the session bus: KWin writes the raw
// pixels into a pipe that the caller passes, and answers with their size, stride and format.
// The interface is restricted like fake input (X-KDE-DBUS-Restricted-Interfaces), and exists only
// while KWin composites with OpenGL.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/failure.hpp"
#include "x11/capture.hpp"

namespace kelto::lin_quorl::kde {

inline constexpr const char* kScreenShot = "org.kde.KWin.ScreenShot2";

// How long KWin may take to answer and to write the pixels.
inline constexpr std::chrono::milliseconds kShotTimeout{10000};

// The area `area` of the workspace, in logical pixels.
Result<x11::RgbImage> capture_area(desktop::Rect area, std::chrono::milliseconds timeout = kShotTimeout);

// What KWin's answer says of the pixels, and the pixels as KWin wrote them.
struct RawShot {
  std::string type;
  std::uint32_t width = 0, height = 0, stride = 0, format = 0;
  std::string data;
};
// The pixels as RGB; Fail when the answer does not describe the data (a short pipe, a stride
// smaller than a row, a format not one of QImage's 32-bit ones).
Result<x11::RgbImage> decode(const RawShot& shot);

}  // namespace kelto::lin_quorl::kde
