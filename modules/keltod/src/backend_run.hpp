#pragma once
// How keltod holds a run of the backend so that nothing of it outlives keltod. On POSIX the run
// is a process group of its own that dies with keltod's serving thread, recorded in <state>/backend
// before the backend starts, so that a keltod killed outright leaves the next keltod a record
// of what to end. On Windows the runner puts the run in a job that ends its whole tree when
// keltod's handle to it closes, however keltod ends: there is nothing to record.

#include <string>

#include "exec/remote/command_runner.hpp"

namespace kelto::keltod {

// The runner's options for one run of the backend, with the drive channel named in its
// environment. `unrecorded` receives why the run could not be recorded, when it could not (the
// backend then never runs). `record_path` is <state>/backend.
exec::remote::RunnerOptions backend_run_options(const std::string& record_path, std::string& unrecorded);

// Ends what the last run of the backend left behind, when the keltod before stopped without
// ending it, so that a new run never drives the desktop beside an old one; logs what it did.
void end_left_behind(const std::string& record_path);

}  // namespace kelto::keltod
