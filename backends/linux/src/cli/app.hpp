#pragma once
// The lin-quorl command line: one parse, one command, one exit status.

#include <string>
#include <vector>

namespace kelto::lin_quorl::cli {

// Runs the command in `args` (without the program name), writing results to standard output
// and "lin-quorl: …" messages to standard error; returns the exit status.
int run(const std::vector<std::string>& args);

// The help text: one line per command, the command's name first, then its usage and purpose.
std::string help_text();

}  // namespace kelto::lin_quorl::cli
