#pragma once
// The wlroots session behind the desktop seam: the virtual keyboard and pointer, screen copy
// and the window list of a wlroots compositor (sway and its kin), with sway's IPC socket, where
// SWAYSOCK names one, for window ids and geometry. Each protocol the compositor lacks takes
// away the commands that need it, with the reason; the others work.

#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/open.hpp"
#include "desktop/session.hpp"

namespace kelto::lin_quorl::wlr {

// The globals each group of commands needs.
inline constexpr const char* kVirtualKeyboard = "zwp_virtual_keyboard_manager_v1";
inline constexpr const char* kVirtualPointer = "zwlr_virtual_pointer_manager_v1";
inline constexpr const char* kScreencopy = "zwlr_screencopy_manager_v1";
inline constexpr const char* kToplevels = "zwlr_foreign_toplevel_manager_v1";

// Whether the compositor offers any of those globals.
bool serves(const desktop::WaylandProbe& probe);

// The desktop of that compositor, not yet connected.
std::unique_ptr<desktop::Desktop> make_desktop(const desktop::SessionChoice& choice,
                                               const desktop::WaylandProbe& probe);

// Whether `cmd` can be served by a compositor with `globals`, with sway's IPC socket or not;
// Unavailable with the reason when not.
lin_quorl::Result<void> can_serve(desktop::Command cmd, const std::vector<std::string>& globals, bool sway_ipc);

}  // namespace kelto::lin_quorl::wlr
