#include "check.hpp"
#include "check_parts.hpp"

#include <chrono>
#include <cstdlib>
#include <cstdio>

#include "checks.hpp"
#include "daemon.hpp"
#include "logon_task.hpp"
#include "exec/backend.hpp"
#include "exec/daemon_state.hpp"
#include "exec/drive_channel.hpp"
#include "exec/session_display.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::keltod {

namespace {

constexpr std::chrono::milliseconds kBackendCheckTimeout{20'000};

// The first line of a backend's answer, for a one-line report.
std::string first_line(const std::string& bytes) {
  const std::string text(support::trim_ws(support::decode_lossy(bytes)));
  const auto eol = text.find('\n');
  return eol == std::string::npos ? text : text.substr(0, eol) + " …";
}

}  // namespace

CheckReport check(const Options& options) {
  Report r;
  auto paths = resolve_paths(options);
  if (!paths) {
    r.bad("fleet home", paths.error());
    return r.done();
  }
  const Layout layout(paths->home);
  if (support::is_directory(paths->home)) {
    r.good("fleet home", paths->home);
  } else {
    r.bad("fleet home", paths->home + " is missing; `mkdir -m 700 " + support::sh_quote(paths->home) + "` makes it");
  }

  for (const auto* dir : {&layout.requests, &layout.responses}) {
    const std::string name = dir == &layout.requests ? "drive/requests" : "drive/responses";
    if (!exists(*dir)) {
      r.good(name, *dir + " missing; keltod makes it with mode 0700 when it starts");
    } else if (auto fault = exec::drive_channel::private_dir_fault(*dir)) {
      r.bad(name, *fault);
    } else {
      r.good(name, *dir + " (" + describe_dir(*dir) + ")");
    }
  }

  if (auto untrusted = signers_fault(*paths)) {
    r.bad("allowed signers", *untrusted);
  } else if (auto text = support::read_file(paths->allowed_signers, support::kSmallFileLimit); !text) {
    r.bad("allowed signers", "cannot read " + paths->allowed_signers + ": " + text.error().display() +
                                 "; add each requesting machine's public key there, one line `<node name> <key>`");
  } else if (const auto n = principal_count(*text); n == 0) {
    r.bad("allowed signers", paths->allowed_signers + " names no principal; add a line `<node name> <public key>`");
  } else {
    r.good("allowed signers", paths->allowed_signers + " (" + std::to_string(n) + " principal" + (n == 1 ? "" : "s") +
                                  ")" + (options.allow_unsigned ? "; unsigned requests are allowed too" : ""));
  }

  const auto backend = exec::backend::resolve(exec::backend::Os::current(), exec::backend::PathLocator(),
                                              support::env_var("KELTO_DRIVE_BACKEND"));
  if (!backend) {
    r.bad("backend", backend.error().display());
  } else {
    // Outside any session the backend checks the session that keltod serves: this home's.
    set_home_for_backend(paths->home);
    auto got = support::run_capture(backend->path, {"check"}, std::nullopt, kBackendCheckTimeout);
    if (!got) {
      r.bad("backend", backend->path + " check could not run: " +
                           (got.error().stage == support::CaptureFailure::Stage::Timeout
                                ? std::string("no answer within 20 s")
                                : support::os_error_text(got.error().errnum)));
    } else {
      const int code = support::exit_code_of(got->wait_status, -1);
      const std::string said = first_line(got->out.empty() ? got->err : got->out);
      const std::string detail = backend->path + " check: exit " + std::to_string(code) + (said.empty() ? "" : ", " + said);
      if (code == 0) {
        r.good("backend", detail);
      } else {
        r.bad("backend", detail);
      }
    }
  }

  check_session(r, paths->home);

  // A set-up can be right before keltod starts: whether one serves is only said.
  const auto serving = exec::daemon_state::serving_daemon(paths->home);
  using State = exec::daemon_state::Serving::State;
  r.info("serving", serving.state == State::Serving
                        ? "keltod" + (serving.pid ? " (pid " + std::to_string(*serving.pid) + ")" : std::string()) +
                              " serves this home"
                    : serving.state == State::Unknown ? "cannot tell whether a keltod serves this home: " + serving.why
                                                      : "no keltod serves this home now");

  if (const auto task = logon_task_registered(); task.applies) {
    if (task.ok) {
      r.good("logon task", task.text);
    } else {
      r.bad("logon task", task.text);
    }
  }

  if (auto refused = sleep_refusal(paths->home)) {
    r.bad("sleep policy", "remote_drive refused: " + *refused);
  } else {
    r.good("sleep policy", "remote_drive allowed");
  }
  return r.done();
}

}  // namespace kelto::keltod
