#pragma once
// Top-level windows through zwlr_foreign_toplevel_manager_v1: title, app id, whether active,
// and activation. The protocol gives no geometry and no id that outlives the connection.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wlr/connection.hpp"

namespace kelto::lin_quorl::wlr {

// One top-level window as the compositor describes it.
struct Toplevel {
  std::string title;
  std::string app_id;
  bool active = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};

// Which windows a request means: all of those whose title contains `title` and whose app id
// equals `app_id`, each when given.
struct WindowMatch {
  std::optional<std::string> title;
  std::optional<std::string> app_id;
  bool matches(const Toplevel& t) const;
};

// The windows there are now, in the order the compositor announced them.
Result<std::vector<Toplevel>> list_toplevels(Connection& connection);

// Activates (focuses) the one window that `match` selects and waits until the compositor
// reports it active. Fails when none or more than one matches.
Result<Toplevel> activate_toplevel(Connection& connection, const WindowMatch& match,
                                   std::chrono::milliseconds timeout = kAnswerTimeout);

// Waits until a window that `match` selects exists (and, with `active`, is active).
Result<Toplevel> wait_toplevel(Connection& connection, const WindowMatch& match, bool active,
                               std::chrono::milliseconds timeout);

}  // namespace kelto::lin_quorl::wlr
