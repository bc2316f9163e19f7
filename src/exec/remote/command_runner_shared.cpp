// The parts of exec/remote/command_runner.hpp that are the same on every system.

#include "exec/remote/command_runner.hpp"

namespace kelto::exec::remote {

std::uint64_t whole_millis(Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

}  // namespace kelto::exec::remote
