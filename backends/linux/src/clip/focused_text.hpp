#pragma once
// The focused editable widget of the active window, read from the accessibility bus before a
// paste, so that what it shows afterwards tells whether the window took the pasted text.

#include <chrono>
#include <memory>

#include "clip/paste.hpp"

namespace kelto::lin_quorl::clip {

// A witness of the focused editable widget of the active frame on the accessibility bus (a text
// field, a password field, a text view); none when there is none, or it cannot be read within
// `deadline` (an application not on the bus, such as most terminals).
std::unique_ptr<PasteWitness> focused_text(std::chrono::milliseconds deadline);

}  // namespace kelto::lin_quorl::clip
