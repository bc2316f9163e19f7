#pragma once
// UTF-16 (Windows' own text) to and from UTF-8: the core library's converters, by their names here.

#include "support/wide.hpp"

namespace kelto::win_quorl::win32 {

using support::utf16;
using support::utf8_lossy;
using support::utf8_strict;

}  // namespace kelto::win_quorl::win32
