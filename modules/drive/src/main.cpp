// kelto-drive: reads the command line once, takes exactly one path, and ends with a status.
#include <csignal>
#include <string>
#include <vector>

#include "app.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe come back as errors, never as a signal that kills the run.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return kelto::drive::run_main(args);
}
