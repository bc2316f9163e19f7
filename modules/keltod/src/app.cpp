#include "app.hpp"

#include "check.hpp"
#include "daemon.hpp"
#include "logon_task.hpp"
#include "options.hpp"
#include "stop_signal.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

int run(const std::vector<std::string>& args) {
  prepare_process();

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

  if (inv->mode == Invocation::Mode::Install || inv->mode == Invocation::Mode::Uninstall) {
    const auto done = inv->mode == Invocation::Mode::Install ? install_logon_task(inv->serve_args) : uninstall_logon_task();
    if (!done.ok) {
      log_line(done.text);
      return 1;
    }
    support::write_stdout(done.text + "\n");
    return 0;
  }

  auto paths = resolve_paths(inv->options);
  if (!paths) {
    log_line(paths.error());
    return 1;
  }
  auto stop = StopSignal::install();
  if (!stop) {
    log_line(stop.error());
    return 1;
  }
  auto daemon = Daemon::start(inv->options, *paths);
  if (!daemon) {
    log_line(daemon.error());
    return 1;
  }
  return (*daemon)->serve(stop->waitable());
}

}  // namespace kelto::keltod
