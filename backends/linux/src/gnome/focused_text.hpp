#pragma once
// GNOME's session watches the focused widget as every session does (clip/focused_text.hpp).

#include "clip/focused_text.hpp"

namespace kelto::lin_quorl::gnome {

using clip::focused_text;

}  // namespace kelto::lin_quorl::gnome
