#pragma once
// GNOME's session pastes by the rules every session's clipboard follows (clip/paste.hpp).

#include "clip/paste.hpp"

namespace kelto::lin_quorl::gnome {

using clip::Clipboard;
using clip::Held;
using clip::paste;
using clip::PasteTimes;
using clip::PasteWitness;
using clip::restore;

}  // namespace kelto::lin_quorl::gnome
