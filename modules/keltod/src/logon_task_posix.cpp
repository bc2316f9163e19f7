#include "logon_task.hpp"

namespace kelto::keltod {

namespace {

TaskAnswer not_here() {
  return {false, false,
          "a logon task is Windows' way to start keltod; here its systemd user unit starts it with the "
          "session: `systemctl --user enable --now keltod`"};
}

}  // namespace

TaskAnswer install_logon_task(const std::vector<std::string>&) { return not_here(); }
TaskAnswer uninstall_logon_task() { return not_here(); }
TaskAnswer logon_task_registered() { return not_here(); }

}  // namespace kelto::keltod
