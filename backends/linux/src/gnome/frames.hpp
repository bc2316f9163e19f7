#pragma once
// The top-level windows of a GNOME session as the accessibility bus shows them: GNOME Shell
// keeps its own window list to allow-listed callers, so the applications' frames on the bus
// stand in (an application that is not on the bus, such as foot, is missing). Each application
// has a deadline, so that one that hangs cannot hang a command.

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

// The frames of every application on the accessibility bus, each application within `deadline`:
// one that does not answer in time is left out, and named in `left_out` when given ("python3
// (pid 12), which did not answer within 3 s"; empty when none was).
Result<std::vector<Frame>> list_frames(std::chrono::milliseconds deadline, std::string* left_out = nullptr);

}  // namespace kelto::lin_quorl::gnome
