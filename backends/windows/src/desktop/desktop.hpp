#pragma once
// The seam between win-quorl's command line and Windows: what a desktop does for the commands.
// The command line is written against it; win32/ implements it with SendInput, window
// enumeration and GDI.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/failure.hpp"

namespace kelto::win_quorl::desktop {

struct Point {
  int x = 0;
  int y = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

enum class Button { Left, Middle, Right };
enum class Wheel { Up, Down, Left, Right };

// One top-level window as the window list shows it; text already UTF-8 (lossy where the
// window's own text was not valid UTF-16).
struct WindowInfo {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;
  std::string klass;
  std::string app;  // the file name of the program that owns it, when Windows tells
  std::string title;
  Rect frame;
  bool active = false;
};

// How a command names a window: a handle, a title substring or a class (ignoring case).
struct WindowQuery {
  std::optional<std::uint64_t> id;
  std::optional<std::string> title;
  std::optional<std::string> klass;
  bool any() const { return id || title || klass; }
};

// A key of a combination: its virtual-key code and whether it is an extended key.
struct Key {
  std::uint16_t vk = 0;
  bool extended = false;
};

// One line of `check`.
struct Check {
  std::string name;
  std::string status;  // ok, warn or fail
  std::string detail;
};

// Where this process runs: the window station and desktop, the session, DPI awareness.
struct Place {
  std::string station;
  std::string desktop;
  std::uint32_t session = 0;
  bool interactive = false;  // the interactive window station, on the desktop that takes input
  std::string why_not;       // when not interactive: why
  std::string dpi;           // the DPI awareness
  std::string system;        // the Windows version, or Wine's
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Place place() = 0;
  virtual Result<Rect> screen() = 0;
  virtual Result<Point> cursor() = 0;
  virtual Result<void> move(Point p) = 0;
  virtual Result<void> click(std::optional<Point> p, Button b, int count) = 0;
  virtual Result<void> scroll(Wheel w, int steps) = 0;
  virtual Result<void> drag(Point from, Point to) = 0;
  virtual Result<void> type(const std::u32string& text, std::chrono::milliseconds delay) = 0;
  virtual std::optional<Key> key(const std::string& name) = 0;
  virtual Result<void> press(const std::vector<std::vector<Key>>& combos) = 0;
  virtual Result<std::vector<WindowInfo>> windows() = 0;
  // The first window the query names, or why none.
  virtual Result<WindowInfo> find(const WindowQuery& q) = 0;
  virtual Result<void> focus(const WindowInfo& w) = 0;
  // A PNG of the area of the screen, with its size.
  virtual Result<std::string> capture(Rect area) = 0;
};

// What is known without the desktop: the Windows version (or Wine's) and this process's session.
struct Host {
  std::string system;
  std::uint32_t session = 0;
};
Host host();

// The desktop of this process.
std::unique_ptr<Desktop> open_desktop();

}  // namespace kelto::win_quorl::desktop
