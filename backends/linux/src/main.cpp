#include <csignal>
#include <string>
#include <vector>

#include "cli/app.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed reader is an error to report, not a silent death
  return kelto::lin_quorl::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
