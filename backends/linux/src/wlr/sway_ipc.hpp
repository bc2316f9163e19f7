#pragma once
// sway's IPC socket (SWAYSOCK), where it is there: what the window list protocol lacks, the
// windows' geometry, process ids and ids that stay valid from one call to the next.

#include <optional>
#include <string>
#include <vector>

#include "wlr/capture.hpp"
#include "wlr/error.hpp"

namespace kelto::lin_quorl::wlr {

// One window of sway's tree.
struct SwayWindow {
  long long id = 0;  // sway's container id: valid until the window closes
  int pid = 0;
  std::string title;
  std::string app_id;
  bool focused = false;
  Rect rect;         // the window's content in layout coordinates
};

// The socket named by SWAYSOCK, if it is set.
std::optional<std::string> sway_socket();

// The windows of sway's tree (those with a surface: views, not workspaces or splits).
Result<std::vector<SwayWindow>> sway_windows(const std::string& socket);

// Focuses the window with sway's id `id`.
Result<void> sway_focus(const std::string& socket, long long id);

// Why window ids are refused when there is no sway IPC socket.
Error ids_need_sway();

}  // namespace kelto::lin_quorl::wlr
