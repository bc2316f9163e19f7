#pragma once
// sway's pointer commands for lin-quorl itself, which loads no Wayland library: screen, move
// and click through sway's IPC socket. Everything else, and a seat without a pointer, goes to
// `elsewhere`, which hands the run to the program that drives the whole session and returns
// only when that could not be done.

#include <memory>

#include "desktop/desktop.hpp"
#include "desktop/open.hpp"

namespace kelto::lin_quorl::wlr {

std::unique_ptr<desktop::Desktop> make_sway_desktop(const desktop::SessionChoice& choice,
                                                    const desktop::WaylandProbe& probe, Failure (*elsewhere)());

}  // namespace kelto::lin_quorl::wlr
