#include "desktop/desktop.hpp"

namespace kelto::lin_quorl::desktop {

std::string_view command_name(Command c) {
  switch (c) {
    case Command::Screen: return "screen";
    case Command::Cursor: return "cursor";
    case Command::Move: return "move";
    case Command::Click: return "click";
    case Command::Scroll: return "scroll";
    case Command::Drag: return "drag";
    case Command::Type: return "type";
    case Command::Key: return "key";
    case Command::Windows: return "windows";
    case Command::Apps: return "apps";
    case Command::Focus: return "focus";
    case Command::Wait: return "wait";
    case Command::Screenshot: return "screenshot";
    case Command::WindowIds: return "window ids";
  }
  return "?";
}

std::string SessionInfo::summary() const {
  std::string out = type;
  std::string detail = server;
  if (!vendor.empty()) {
    detail += (detail.empty() ? "" : ": ") + vendor;
    if (release >= 0) detail += " " + std::to_string(release);
  }
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}

}  // namespace kelto::lin_quorl::desktop
