#pragma once
// `keltod check`: what a person needs to see before the first remote drive, one line each.

#include <string>

#include "options.hpp"

namespace kelto::keltod {

// The report and its exit status: 0 when every line is good, 4 otherwise.
struct CheckReport {
  std::string text;
  int status = 0;
};

// Looks at the fleet home, the channel's directories, the allowed signers, the backend and
// what its `check` answers, the graphical session and the sleep policy for remote driving.
CheckReport check(const Options& options);

}  // namespace kelto::keltod
