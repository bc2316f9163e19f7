#include "app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.hpp"
#include "daemon.hpp"
#include "options.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

namespace {

// The write end of the pipe that turns SIGTERM and SIGINT into a readable descriptor for the
// serving loop; a signal handler can reach nothing but a global.
int g_stop_pipe = -1;

void on_stop_signal(int) {
  const char b = 1;
  (void)!::write(g_stop_pipe, &b, 1);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the daemon writes (answers, markers, nonces) is its owner's alone.
  ::umask(077);

  auto inv = parse_args(args);
  if (!inv) {
    support::write_stderr("keltod: " + inv.error() + "\n" + usage_text());
    return 2;
  }
  if (inv->mode == Invocation::Mode::Help) {
    support::write_stdout(usage_text());
    return 0;
  }
  if (inv->mode == Invocation::Mode::Check) {
    const auto report = check(inv->options);
    support::write_stdout(report.text);
    return report.status;
  }

  auto paths = resolve_paths(inv->options);
  if (!paths) {
    log_line(paths.error());
    return 1;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_line("cannot make the stop pipe: " + support::os_error_text(errno));
    return 1;
  }
  support::UniqueFd stop_r(fds[0]), stop_w(fds[1]);
  g_stop_pipe = stop_w.get();
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  auto daemon = Daemon::start(inv->options, *paths);
  if (!daemon) {
    log_line(daemon.error());
    return 1;
  }
  return (*daemon)->serve(stop_r.get());
}

}  // namespace kelto::keltod
