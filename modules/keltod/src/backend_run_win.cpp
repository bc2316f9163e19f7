#include "backend_run.hpp"
#include "own_files.hpp"

namespace kelto::keltod {

exec::remote::RunnerOptions backend_run_options(const std::string&, std::string&) {
  exec::remote::RunnerOptions run;
  // The backend's output crosses the drive channel as text: a screenshot must go as --base64.
  run.env = {{"KELTO_DRIVE_CHANNEL", "1"}};
  // The runner starts the backend in a job that ends its whole tree when the run ends, at the
  // deadline, and when keltod's handle to the job closes because keltod ended, however.
  run.end_group_at_exit = true;
  return run;
}

void end_left_behind(const std::string& record_path) {
  // Nothing of an earlier run can be left: its job ended it with that keltod. A record there is
  // a POSIX keltod's, from a home shared with one, and means nothing here.
  (void)remove_file(record_path);
}

}  // namespace kelto::keltod
