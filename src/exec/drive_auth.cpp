#include "exec/drive_auth.hpp"

#include <ctime>

namespace kelto::exec::drive_auth {

std::uint64_t now_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace kelto::exec::drive_auth
