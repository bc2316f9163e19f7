#include "gnome/locate.hpp"

#include <algorithm>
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

std::optional<desktop::Rect> drawn_box(const x11::RgbImage& cast) {
  if (!well_formed(cast)) return std::nullopt;
  int x0 = cast.width, y0 = cast.height, x1 = -1, y1 = -1;
  for (int y = 0; y < cast.height; ++y) {
    const auto* row = cast.rgb.data() + static_cast<std::size_t>(y) * cast.width * 3;
    for (int x = 0; x < cast.width; ++x) {
      if ((row[x * 3] | row[x * 3 + 1] | row[x * 3 + 2]) == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return std::nullopt;
  return desktop::Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

x11::RgbImage crop(const x11::RgbImage& image, desktop::Rect r) {
  x11::RgbImage out{r.width, r.height, {}};
  out.rgb.reserve(static_cast<std::size_t>(r.width) * r.height * 3);
  for (int y = r.y; y < r.y + r.height; ++y) {
    const auto row = image.rgb.begin() + (static_cast<std::ptrdiff_t>(y) * image.width + r.x) * 3;
    out.rgb.insert(out.rgb.end(), row, row + static_cast<std::ptrdiff_t>(r.width) * 3);
  }
  return out;
}

std::optional<desktop::Point> locate_surface(const x11::RgbImage& screen, const x11::RgbImage& surface) {
  // GTK's rounded corners and outline are a few pixels; the part matched keeps clear of them.
  constexpr int kMargin = 8, kLeast = 16;
  const auto frame = drawn_box(surface);
  if (!frame || frame->width < 2 * kMargin + kLeast || frame->height < 2 * kMargin + kLeast) return std::nullopt;
  const desktop::Rect part{frame->x + kMargin, frame->y + kMargin, frame->width - 2 * kMargin,
                           frame->height - 2 * kMargin};
  const auto at = locate(screen, crop(surface, part));
  if (!at) return std::nullopt;
  return desktop::Point{at->x - part.x, at->y - part.y};
}

}  // namespace kelto::lin_quorl::gnome
