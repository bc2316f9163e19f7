#pragma once
// The front end's dispatch: one parsed invocation, one path, one exit status.

#include <string>
#include <vector>

namespace kelto::drive {

// Parses `args`, reads KELTO_DRIVE_BACKEND once, runs the chosen path and returns the exit
// status, 0-255 (a local run replaces the process and does not return).
int run_main(const std::vector<std::string>& args);

}  // namespace kelto::drive
