#include "gnome/locate.hpp"

#include <cstring>

namespace kelto::lin_quorl::gnome {

namespace {

// No more bytes than this are compared in one search: a window of one colour on a screen of it
// would otherwise cost its area times the screen's, and shows at many places anyway.
constexpr std::size_t kBudget = std::size_t(1) << 28;

bool well_formed(const x11::RgbImage& i) {
  return i.width > 0 && i.height > 0 &&
         i.rgb.size() == static_cast<std::size_t>(i.width) * static_cast<std::size_t>(i.height) * 3;
}

}  // namespace

std::optional<desktop::Point> locate(const x11::RgbImage& screen, const x11::RgbImage& window) {
  if (!well_formed(screen) || !well_formed(window) || window.width > screen.width || window.height > screen.height) {
    return std::nullopt;
  }
  const std::size_t row = static_cast<std::size_t>(window.width) * 3;
  // The two pictures are taken one after the other: a text cursor may blink between them. A
  // few rows may differ (one in fifty), the first never.
  const int allowed = window.height / 50;
  std::size_t spent = 0;
  std::optional<desktop::Point> found;
  for (int y = 0; y + window.height <= screen.height; ++y) {
    for (int x = 0; x + window.width <= screen.width; ++x) {
      auto at = [&](int r) { return screen.rgb.data() + (static_cast<std::size_t>(y + r) * screen.width + x) * 3; };
      spent += 3;
      if (std::memcmp(at(0), window.rgb.data(), 3) != 0) continue;
      spent += row;
      if (std::memcmp(at(0), window.rgb.data(), row) != 0) continue;
      int differing = 0;
      for (int r = 1; r < window.height && differing <= allowed; ++r) {
        spent += row;
        if (std::memcmp(at(r), window.rgb.data() + static_cast<std::size_t>(r) * row, row) != 0) ++differing;
      }
      if (spent > kBudget) return std::nullopt;
      if (differing > allowed) continue;
      if (found) return std::nullopt;  // a second place: which one is the window's cannot be told
      found = desktop::Point{x, y};
    }
  }
  return found;
}

}  // namespace kelto::lin_quorl::gnome
