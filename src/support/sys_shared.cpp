// The parts of support/sys.hpp that are the same on every system.

#include "support/sys.hpp"

namespace kelto::support {

std::string ReadError::display() const {
  switch (kind) {
    case Kind::NotRegular:
      return "not a regular file";
    case Kind::TooLarge:
      if (limit % (std::size_t{1} << 20) == 0) return "larger than the " + std::to_string(limit >> 20) + " MiB limit";
      return "larger than the " + std::to_string(limit) + " byte limit";
    case Kind::Os:
      break;
  }
  return os_error_text(errnum);
}

}  // namespace kelto::support
