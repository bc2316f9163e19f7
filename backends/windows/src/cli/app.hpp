#pragma once
// win-quorl's command line: the commands, run against the desktop seam.

#include <string>
#include <vector>

namespace kelto::win_quorl::cli {

// Runs one command line (the words after the program name, UTF-8) and returns the exit status.
int run(const std::vector<std::string>& args);

// A command line that could not be read as text (a lone surrogate): its message, status 2.
int refuse_arguments(const std::string& why);

}  // namespace kelto::win_quorl::cli
