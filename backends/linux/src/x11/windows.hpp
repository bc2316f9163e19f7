#pragma once
// Top-level windows as the window manager announces them through EWMH hints.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "x11/display.hpp"
#include "x11/failure.hpp"

namespace kelto::lin_quorl::x11 {

// One managed top-level window. Its text fields are valid UTF-8 whatever the client wrote:
// Latin-1 (STRING) and COMPOUND_TEXT are converted, bytes that do not decode become U+FFFD.
struct WindowInfo {
  Window id = None;
  long pid = -1;       // _NET_WM_PID, -1 when the client does not say
  long desktop = -1;   // _NET_WM_DESKTOP, -1 when unknown; 0xFFFFFFFF means all desktops
  std::string instance;  // WM_CLASS, first part
  std::string klass;     // WM_CLASS, second part
  std::string title;     // _NET_WM_NAME, else WM_NAME
  int x = 0, y = 0;      // of the client area, in root coordinates
  int width = 0, height = 0;
  bool active = false;
};

// How a command names a window: an id, a title substring or a class (either WM_CLASS part,
// ignoring case).
struct WindowQuery {
  std::optional<Window> id;
  std::optional<std::string> title;
  std::optional<std::string> klass;
  bool matches(const WindowInfo& w) const;
  // "0x…", "title containing \"…\"", "class \"…\"".
  std::string describe() const;
};

// The window manager's name when one that speaks EWMH is running.
std::optional<std::string> ewmh_manager(const Connection& c);
// Unavailable when no EWMH window manager runs: the window commands need one.
Result<void> require_ewmh(const Connection& c);

// The managed windows in the window manager's order (_NET_CLIENT_LIST).
std::vector<WindowInfo> list_windows(const Connection& c);
// The first match, or Fail naming the query.
Result<WindowInfo> find_window(const Connection& c, const WindowQuery& q);
// Asks the window manager to switch to its desktop, raise and activate the window, and waits
// (up to `timeout`) until it reports the window active.
Result<void> activate(const Connection& c, const WindowInfo& w, std::chrono::milliseconds timeout);
// Polls until a match exists or `timeout` passes (Fail).
Result<WindowInfo> wait_for(const Connection& c, const WindowQuery& q, std::chrono::milliseconds timeout);

}  // namespace kelto::lin_quorl::x11
