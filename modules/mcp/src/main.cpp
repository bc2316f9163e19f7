// kelto-mcp: serves the MCP messages of standard input until it ends.
#include <csignal>
#include <string>
#include <vector>

#include "app.hpp"

int main(int argc, char** argv) {
  // A client that has gone away shows as a failed write, never as a signal that kills the server.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return kelto::mcp::run_main(args);
}
