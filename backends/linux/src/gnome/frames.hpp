#pragma once
// The top-level windows of a GNOME session as the accessibility bus shows them: GNOME Shell
// keeps its own window list to allow-listed callers, so the applications' frames on the bus
// stand in (an application that is not on the bus, such as foot, is missing). The listing has a
// deadline, so that an application that hangs cannot hang a command.

#include <chrono>
#include <string>
#include <vector>

#include "gnome/remote_desktop.hpp"

namespace kelto::lin_quorl::gnome {

// One frame: its application's name and pid, its title, its place when the application says.
struct Frame {
  std::string app;
  long pid = -1;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  bool active = false;
  // Its application is a terminal by name ("gnome-terminal-server", "kgx", "Console"): a guess
  // that saves walking the application's elements.
  bool terminal = false;
};

// The frames of every application on the accessibility bus, within `deadline` all told: an
// application that does not answer in time fails the listing, named.
Result<std::vector<Frame>> list_frames(std::chrono::milliseconds deadline);

}  // namespace kelto::lin_quorl::gnome
