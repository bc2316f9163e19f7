// The paths of the daemon's state, as the core library names them, for these tests of the
// Windows seams alone (the rest of exec/daemon_state is not in this test binary).
#include "exec/daemon_state.hpp"

namespace kelto::exec::daemon_state {

std::string state_dir(const std::string& home) { return home + "/drive/keltod"; }
std::string lock_path(const std::string& home) { return state_dir(home) + "/lock"; }

}  // namespace kelto::exec::daemon_state
