#pragma once
// The error of GNOME's session code: why something could not be done, and whether that is the
// session's absence (unavailable) or a failure of one command.

#include <expected>
#include <string>

namespace kelto::lin_quorl::gnome {

struct Error {
  bool unavailable = false;
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace kelto::lin_quorl::gnome
