#pragma once
// The error of GNOME's session code: why something could not be done, and whether that is the
// session's absence (unavailable) or a failure of one command. The same as its clipboard's,
// which it serves through the shared paste rules.

#include "clip/error.hpp"

namespace kelto::lin_quorl::gnome {

using Error = clip::Error;

template <class T>
using Result = clip::Result<T>;

}  // namespace kelto::lin_quorl::gnome
