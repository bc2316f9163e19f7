#pragma once
// kelto-mcp as a program: the command line checked against the peers file, kelto-drive found,
// then messages served from standard input until it ends.

#include <string>
#include <vector>

namespace kelto::mcp {

// Runs the program with `args` (without its name); the exit status (0 once standard input has
// ended and every call has been answered, 2 for a usage error or nothing allowed).
int run_main(const std::vector<std::string>& args);

// The kelto-drive beside this executable, else the first on PATH; empty when there is none.
std::string find_drive();

}  // namespace kelto::mcp
