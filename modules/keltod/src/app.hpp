#pragma once
// The daemon's front end: one parse, one path, one exit status.

#include <string>
#include <vector>

namespace kelto::keltod {

// Runs keltod with the arguments after the program name; returns the exit status. SIGTERM and
// SIGINT end the serving loop after the request in hand.
int run(const std::vector<std::string>& args);

}  // namespace kelto::keltod
