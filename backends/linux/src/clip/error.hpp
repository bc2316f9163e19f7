#pragma once
// The error of a session's clipboard: why it could not be read or offered, and whether that is
// the session's absence (unavailable) or a failure of one command.

#include <expected>
#include <string>

namespace kelto::lin_quorl::clip {

struct Error {
  bool unavailable = false;
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace kelto::lin_quorl::clip
