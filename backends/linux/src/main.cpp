#include <X11/Xlib.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/app.hpp"

namespace {

// Xlib ends the process after this handler returns; say why, with the "not available" status.
int lost_display(Display*) {
  static const char kMsg[] = "lin-quorl: lost the connection to the X server\n";
  (void)!write(2, kMsg, sizeof kMsg - 1);
  _exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed reader is an error to report, not a silent death
  XSetIOErrorHandler(lost_display);
  return kelto::lin_quorl::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
